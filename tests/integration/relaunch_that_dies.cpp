// The relaunch program, as the product builds it, but ended (SIGKILL) as
// soon as it has done the step of a put-back named by
// SABROOK_RELAUNCH_DIES_AFTER ("verdict", "put-back" or "report"): what a
// logout or a crash leaves at that point, for the next start to find.
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <string_view>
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
    const char* at = std::getenv("SABROOK_RELAUNCH_DIES_AFTER");
    const std::string dies_after = at ? at : "";
    plan->at_step = [dies_after](std::string_view step) {
        if (step == dies_after) ::raise(SIGKILL);
    };
    if (auto r = update::relaunch_main(*plan); !r) {
        diag::line("update install: " + r.error());
        return 1;
    }
    return 0;
}
