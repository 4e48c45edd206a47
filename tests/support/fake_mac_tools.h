// Stand-ins for the macOS programs the relay runs by name (`osascript`,
// `caffeinate`): shell scripts in a temporary folder, reached first on PATH
// for the life of the object. Each logs its arguments; `osascript` answers as
// told.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/paths.h"

namespace testsupport {

class FakeMacTools {
  public:
    FakeMacTools();
    ~FakeMacTools();
    FakeMacTools(const FakeMacTools&) = delete;
    FakeMacTools& operator=(const FakeMacTools&) = delete;

    // How `osascript` answers from now on:
    //   "ok"        exit 0, stdout "  ok \n"
    //   "denied"    exit 1, the Automation refusal (-1743) on stderr
    //   "notfound"  exit 1, Messages' chat-not-found error (-1728), unless the
    //               last argument equals `arg`, then as "ok"
    //   "fail"      exit 1, stderr `arg`
    //   "silent"    exit 1, nothing on stderr
    //   "hang"      never answers (sleeps `arg` seconds, default 30)
    //   "slow"      sleeps `arg` seconds, then as "ok"
    void osascript(const std::string& mode, const std::string& arg = "");

    // The argument lists of every run so far, oldest first.
    std::vector<std::vector<std::string>> osascript_runs() const;
    std::vector<std::vector<std::string>> caffeinate_runs() const;

    // Removes a program, so running it fails as on a machine without it.
    void remove(const std::string& program);

    const std::filesystem::path& bin() const { return bin_; }

  private:
    TempDir dir_;
    std::filesystem::path bin_;
};

}  // namespace testsupport
