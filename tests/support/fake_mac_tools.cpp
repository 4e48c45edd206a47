#include "support/fake_mac_tools.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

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

// The folder on PATH for the whole process: a link to the live instance's
// programs. PATH is set once, before any program thread runs, and never
// again: a relay thread whose result was dropped may still look a program
// up while a test ends, and reading the environment while it is written is
// a race.
const std::filesystem::path& link_on_path() {
    // Never destroyed: the clean-up at exit still needs it.
    static const auto* link = [] {
        auto dir = std::filesystem::temp_directory_path() /
                   ("sabrook-fake-mac-tools-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(link_on_path().parent_path(), ec);
        });
        auto* path = new std::filesystem::path(dir / "bin");
        const char* old = getenv("PATH");
        setenv("PATH", (path->string() + (old ? std::string(":") + old : "")).c_str(), 1);
        return path;
    }();
    return *link;
}

// Points the link on PATH at `to` in one step.
void point_link(const std::filesystem::path& to) {
    const auto& link = link_on_path();
    auto next = link.parent_path() / "bin.next";
    std::filesystem::remove(next);
    std::filesystem::create_directory_symlink(to, next);
    std::filesystem::rename(next, link);
}

}  // namespace

FakeMacTools::FakeMacTools() : bin_(dir_.path() / "bin") {
    for (auto [name, body] : {std::pair{"osascript", kOsascript}, {"caffeinate", kCaffeinate}}) {
        const auto p = bin_ / name;
        write_file(p, std::string("#!/bin/sh\n") + kLogArgs + body);
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    osascript("ok");
    point_link(bin_);
}

FakeMacTools::~FakeMacTools() {
    // Nothing there: the programs are missing again.
    point_link(link_on_path().parent_path() / "none");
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
