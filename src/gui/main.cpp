// The program's entry: everything happens in app::run.
#include "gui/shell.h"

int main(int argc, char** argv) {
    return app::run(argc, argv);
}
