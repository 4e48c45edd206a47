#include "support/fake_mac_tools.h"

#include <stdlib.h>

namespace testsupport {

namespace {

// Arguments are logged with 0x1F after each and 0x1E after each run, so
// texts with line breaks survive. Runs may overlap (the relay's self-test
// probe beside a send): each run's record is written whole under a lock on
// the log, never interleaved with another's. The lock goes before the
// program does whatever it was told, so a hanging run holds nothing.
constexpr const char* kLogArgs = R"SH(dir=$(dirname "$0")
exec 9>> "$dir/$(basename "$0").log"
flock 9
{ for a in "$@"; do printf '%s\037' "$a"; done; printf '\036'; } >&9
exec 9>&-
)SH";

constexpr const char* kOsascript = R"SH(
mode=$(cat "$dir/osascript.mode" 2>/dev/null)
arg=$(cat "$dir/osascript.arg" 2>/dev/null)
last=""
for a in "$@"; do last=$a; done
case "$mode" in
  denied)
    echo "execution error: Not authorized to send Apple events to Messages. (-1743)" >&2
    exit 1 ;;
  notfound)
    if [ "$last" != "$arg" ]; then
      echo "execution error: Messages got an error: Can’t get chat id \"$last\". (-1728)" >&2
      exit 1
    fi ;;
  fail)
    printf '%s\n' "$arg" >&2
    exit 1 ;;
  silent)
    exit 1 ;;
  hang)
    exec sleep "${arg:-30}" ;;
  slow)
    sleep "$arg" ;;
esac
printf '  ok \n'
)SH";

constexpr const char* kCaffeinate = R"SH(
exec sleep 600
)SH";

std::vector<std::vector<std::string>> parse_log(const std::filesystem::path& p) {
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> args;
    std::string cur;
    for (char c : read_file(p)) {
        if (c == '\x1f') {
            args.push_back(cur);
            cur.clear();
        } else if (c == '\x1e') {
            runs.push_back(args);
            args.clear();
        } else {
            cur.push_back(c);
        }
    }
    return runs;
}

}  // namespace

FakeMacTools::FakeMacTools() : bin_(dir_.path() / "bin") {
    for (auto [name, body] : {std::pair{"osascript", kOsascript}, {"caffeinate", kCaffeinate}}) {
        const auto p = bin_ / name;
        write_file(p, std::string("#!/bin/sh\n") + kLogArgs + body);
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    osascript("ok");
    if (const char* old = getenv("PATH")) {
        had_path_ = true;
        old_path_ = old;
    }
    setenv("PATH", (bin_.string() + (had_path_ ? ":" + old_path_ : "")).c_str(), 1);
}

FakeMacTools::~FakeMacTools() {
    if (had_path_)
        setenv("PATH", old_path_.c_str(), 1);
    else
        unsetenv("PATH");
}

void FakeMacTools::osascript(const std::string& mode, const std::string& arg) {
    write_file(bin_ / "osascript.mode", mode);
    write_file(bin_ / "osascript.arg", arg);
}

std::vector<std::vector<std::string>> FakeMacTools::osascript_runs() const {
    return parse_log(bin_ / "osascript.log");
}

std::vector<std::vector<std::string>> FakeMacTools::caffeinate_runs() const {
    return parse_log(bin_ / "caffeinate.log");
}

void FakeMacTools::remove(const std::string& program) {
    std::filesystem::remove(bin_ / program);
}

}  // namespace testsupport
