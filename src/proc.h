// Runs a program as a child process: argv only, never through a shell, both
// pipes drained while it runs, and a time limit after which it is killed.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "result.h"

namespace proc {

struct Command {
    std::string program;  // a path, or a bare name looked up on PATH
    std::vector<std::string> args;
    std::optional<std::string> stdin_data;  // none: stdin is /dev/null
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

struct Output {
    int exit_code = -1;      // -1 when killed by a signal
    int signal = 0;          // the signal that ended it, or 0
    bool timed_out = false;  // killed because the time limit ran out
    std::string out;
    std::string err;
    bool success() const { return exit_code == 0 && !timed_out; }
};

// Fails only when the program cannot be started (the error is the system's
// text, e.g. "No such file or directory"), or when the program path or an
// argument holds a NUL byte (it would be cut short there). A stop request
// kills the child.
Result<Output> run(const Command& cmd, std::stop_token st = {});

// Starts a program and does not wait for it: it runs in a session of its own,
// is never the caller's child (so it is never left as a zombie), and keeps
// the standard streams. Fails only when it cannot be started (the system's
// text), or on a NUL byte as run() does; its exit status is never known.
Result<> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Finds `name` on PATH (a name with a "/" is returned as it is).
std::optional<std::string> which(const std::string& name);

}  // namespace proc
