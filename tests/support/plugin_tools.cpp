/*
 * Writes the fake programs and steers them through small files next to the scripts. A script
 * records its arguments under calls/, waits while NAME.block exists, then follows NAME.exit,
 * NAME.stderr and NAME.stdout; calls() reads the records back. The files are read afresh on each
 * run, so a test can change a tool's behaviour between runs. A nonzero code exits in the common
 * head, before the tool's own part.
 */
#include "support/plugin_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "proc.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Common head: record argv (NUL-separated, one file per run, numbered),
// then behave as scripted.
const char* kHead = R"SH(#!/bin/sh
d=$(dirname "$0")
name=$(basename "$0")
mkdir -p "$d/calls"
n=$(ls "$d/calls" | wc -l)
f=$(printf '%s/calls/%06d-%s' "$d" "$n" "$name")
for a in "$@"; do printf '%s\0' "$a"; done > "$f"
i=0
while [ -e "$d/$name.block" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
code=0
[ -e "$d/$name.exit" ] && code=$(cat "$d/$name.exit")
[ -e "$d/$name.stderr" ] && cat "$d/$name.stderr" >&2
[ -e "$d/$name.stdout" ] && cat "$d/$name.stdout"
if [ "$code" -ne 0 ]; then exit "$code"; fi
)SH";

// The "/." copies the contents of SRC into DST, not the folder SRC itself.
const char* kDitto = R"SH(
[ $# -eq 2 ] || { echo "fake ditto: want SRC DST" >&2; exit 64; }
mkdir -p "$2" && cp -R "$1/." "$2/"
)SH";

// perl reads the whole argument at once and matches it from start to end, then takes one backslash
// off each escaped character: do shell script "echo \"hi\"" with administrator privileges runs
// echo "hi". Other forms exit with 65. Through exec, the script's status becomes the tool's.
const char* kOsascript = R"SH(
[ $# -eq 2 ] && [ "$1" = "-e" ] || { echo "fake osascript: want -e SCRIPT" >&2; exit 64; }
script=$(printf '%s' "$2" | perl -0777 -ne 'if (/\Ado shell script "((?:[^"\\]|\\.)*)" with administrator privileges\z/s) { my $s = $1; $s =~ s/\\(.)/$1/gs; print $s; } else { exit 3; }') || { echo "fake osascript: not an administrator script" >&2; exit 65; }
exec /bin/sh -c "$script"
)SH";

void write_exec(const fs::path& p, const std::string& text) {
    write_file(p, text);
    ::chmod(p.c_str(), 0755);
}

}  // namespace

PluginTools::PluginTools() {
    // The file name matters: the script takes it from $0 to find its control files and to label
    // its records.
    write_exec(path("osascript"), std::string(kHead) + kOsascript);
    write_exec(path("ditto"), std::string(kHead) + kDitto);
    write_exec(path("defaults"), std::string(kHead));
    write_exec(path("agent"), std::string(kHead));
}

plugins::Tools PluginTools::tools() const {
    plugins::Tools t;
    t.osascript = path("osascript").string();
    t.ditto = path("ditto").string();
    t.defaults = path("defaults").string();
    t.upia_agent = path("agent").string();
    // A blocked fake gives up by itself after 600 sleeps of 0.05 s, also about 30 s.
    t.timeout = std::chrono::seconds(30);
    t.admin_timeout = std::chrono::seconds(30);
    return t;
}

void PluginTools::script(const std::string& name, int code, const std::string& err,
                         const std::string& out) {
    // The three files are written together, so nothing of an earlier script() is left. They are
    // read after the wait, so a run that is still blocked follows the new values.
    write_file(dir_.path() / (name + ".exit"), std::to_string(code));
    write_file(dir_.path() / (name + ".stderr"), err);
    write_file(dir_.path() / (name + ".stdout"), out);
}

void PluginTools::block(const std::string& name) {
    write_file(dir_.path() / (name + ".block"), "");
}

void PluginTools::release(const std::string& name) {
    // Removing a file that is not there is no error, so releasing a tool that was not blocked does
    // nothing.
    fs::remove(dir_.path() / (name + ".block"));
}

void PluginTools::remove(const std::string& name) {
    fs::remove(path(name));
}

std::vector<PluginTools::Call> PluginTools::calls() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // The folder appears with the first run; before that, ec takes the error and the list stays
    // empty.
    for (const auto& e : fs::directory_iterator(dir_.path() / "calls", ec))
        files.push_back(e.path());
    // Directory order is unspecified, but the six-digit number in front makes name order the order
    // of runs.
    std::sort(files.begin(), files.end());
    std::vector<Call> out;
    for (const auto& f : files) {
        Call c;
        std::string name = f.filename().string();
        // Cuts at the first hyphen: "000003-ditto" gives "ditto".
        c.tool = name.substr(name.find('-') + 1);
        std::string data = read_file(f);
        std::size_t start = 0;
        // Each argument ends with a NUL, so empty ones survive: a, NUL, NUL, b, NUL gives "a", ""
        // and "b".
        for (std::size_t i = 0; i < data.size(); ++i)
            if (data[i] == '\0') {
                c.args.push_back(data.substr(start, i - start));
                start = i + 1;
            }
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<PluginTools::Call> PluginTools::calls(const std::string& tool) const {
    auto all = calls();
    std::vector<Call> out;
    for (auto& c : all)
        if (c.tool == tool) out.push_back(std::move(c));
    return out;
}

void sh(const std::string& command_line) {
    proc::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", command_line};
    cmd.timeout = std::chrono::seconds(60);
    auto out = proc::run(cmd);
    // A failed ASSERT returns from this function only; the caller carries on.
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->success()) << command_line << "\n" << out->err << out->out;
}

}  // namespace testsupport
