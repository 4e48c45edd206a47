#include "gui/update_install.h"

#include <string>
#include <vector>

#include "gui/shell.h"

namespace app {

namespace {

// The arguments as the program was started, saved before QApplication runs.
std::vector<std::string>& launch_args() {
    static std::vector<std::string> args;
    return args;
}

}  // namespace

void save_launch_args(int argc, char** argv) {
    auto& args = launch_args();
    args.assign(argv, argv + argc);
}

void restart_to_update() {
    auto st = state();
    if (!st) return;
    auto staged = st->staged_update.take();
    if (!staged) return;
    // The install itself lands with the update loop; nothing stages before it.
}

}  // namespace app
