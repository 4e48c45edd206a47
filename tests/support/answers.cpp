/*
 * Turns a command's callback into something a test can wait on. The callback stores answers under
 * a mutex and wakes the waiter, which takes the first; the count then shows whether more had come
 * by that time.
 */
#include "support/answers.h"

#include <gtest/gtest.h>

namespace testsupport {

std::function<void(Result<std::string>)> Answers::sink() {
    return [this](Result<std::string> r) {
        {
            std::lock_guard lock(m);
            got.push_back(std::move(r));
        }
        cv.notify_all();
    };
}

std::size_t Answers::count() {
    std::lock_guard lock(m);
    return got.size();
}

std::optional<Result<std::string>> Answers::first() {
    std::unique_lock lock(m);
    // The predicate also covers an answer that arrived before the wait began.
    if (!cv.wait_for(lock, std::chrono::minutes(1), [&] { return !got.empty(); }))
        return std::nullopt;
    return got.front();
}

Result<std::string> call_command(const std::shared_ptr<app::AppState>& state,
                                 const std::string& name, const std::string& args) {
    // Shared with the callback: a late second answer must not outlive it.
    auto answers = std::make_shared<Answers>();
    // The sink holds only a bare this pointer, so the callback below captures answers beside it to
    // keep the object alive.
    auto sink = answers->sink();
    EXPECT_TRUE(app::handle_command(
        state, {name, args, [answers, sink](Result<std::string> r) { sink(std::move(r)); }}))
        << name;
    auto r = answers->first();
    if (!r) {
        ADD_FAILURE() << name << " gave no answer";
        return fail("no answer");
    }
    EXPECT_EQ(answers->count(), 1u) << name;
    return *r;
}

}  // namespace testsupport
