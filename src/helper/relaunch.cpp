// sabrook-relaunch: started by a copy that has just swapped in an update, as
// that copy ends. It starts the new copy and keeps the previous one until
// the new one holds the one-instance lock; otherwise it puts the previous
// copy back and starts it again. Everything it acts on comes from argv.
#include <cstdio>
#include <string>
#include <vector>

#include "update_install.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto plan = update::parse_relaunch_args(args);
    if (!plan) {
        std::fprintf(stderr, "update install: %s\n", plan.error().c_str());
        return 2;
    }
    if (auto r = update::relaunch_main(*plan); !r) {
        std::fprintf(stderr, "update install: %s\n", r.error().c_str());
        return 1;
    }
    return 0;
}
