// sabrook-relaunch: started by a copy that has just swapped in an update, as
// that copy ends (or by the first start of the new copy, when the watch of
// its install ended early). It starts the new copy and keeps the previous
// one until the new one confirms, with its own pid, that it runs; otherwise
// it puts the previous copy back and starts it again. Everything it acts on
// comes from argv.
#include <string>
#include <vector>

#include "diag.h"
#include "update_install.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto plan = update::parse_relaunch_args(args);
    if (!plan) {
        diag::line("update install: " + plan.error());
        return 2;
    }
    if (auto r = update::relaunch_main(*plan); !r) {
        diag::line("update install: " + r.error());
        return 1;
    }
    return 0;
}
