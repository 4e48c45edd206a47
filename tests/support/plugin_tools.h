// Stand-ins for the programs the plugin installers run (osascript, ditto,
// defaults, Adobe's installer agent): shell scripts in a temporary folder,
// reached through a plugins::Tools table. Each records its arguments and
// exits as scripted; osascript accepts only the administrator-script form,
// undoes its escaping and runs the script with /bin/sh; ditto copies a
// folder's contents like the real one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "plugins/installers.h"
#include "support/paths.h"

namespace testsupport {

class PluginTools {
  public:
    PluginTools();

    // The table pointing at the fakes, with short time limits.
    plugins::Tools tools() const;

    // What `name` ("osascript", "ditto", "defaults", "agent") does from now
    // on: exit with `code` after writing `err` and `out`; code 0 also does
    // the tool's work.
    void script(const std::string& name, int code, const std::string& err = "",
                const std::string& out = "");
    // The next runs of `name` wait until release() (bounded by the tool's
    // own time limit).
    void block(const std::string& name);
    void release(const std::string& name);
    // Deletes the fake, as on a machine without it.
    void remove(const std::string& name);

    struct Call {
        std::string tool;
        std::vector<std::string> args;
    };
    // Every run so far, oldest first.
    std::vector<Call> calls() const;
    std::vector<Call> calls(const std::string& tool) const;

    std::filesystem::path path(const std::string& name) const { return dir_.path() / name; }

  private:
    TempDir dir_;
};

// Runs a shell command line (for building fixtures with zip and python3);
// fails the current test when it does not exit 0.
void sh(const std::string& command_line);

}  // namespace testsupport
