// The answers a page command gives one call, collected from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "result.h"

namespace testsupport {

struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Result<std::string>> got;

    // The callback to put in a CommandCall.
    std::function<void(Result<std::string>)> sink();
    std::size_t count();
    // The first answer, waiting for it at most a minute.
    std::optional<Result<std::string>> first();
};

// Runs one command and waits for its answer; fails the current test when the
// name is not handled, no answer comes, or more than one does.
Result<std::string> call_command(const std::shared_ptr<app::AppState>& state,
                                 const std::string& name, const std::string& args = "{}");

}  // namespace testsupport
