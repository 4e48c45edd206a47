// Threads stand in for async tasks: each long-lived task is a std::jthread,
// and every wait below can be cut short by the task's stop token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "diag.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace rt {

using Clock = std::chrono::steady_clock;

// Sleeps for `d` or until a stop is requested. Returns false when stopped.
inline bool sleep_for(std::stop_token st, Clock::duration d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, st, d, [] { return false; }) && !st.stop_requested();
}

// A count of changes that any number of loops watch beside their own sleep:
// advance() moves it on and wakes them all. A loop passes the count it last
// acted on, so a change between its look and its wait is never lost (a
// single-permit Wake serves one waiter only).
class Changes {
  public:
    Changes() = default;
    Changes(const Changes&) = delete;
    Changes& operator=(const Changes&) = delete;

    std::uint64_t count() const {
        std::lock_guard lock(m_);
        return count_;
    }
    void advance() {
        {
            std::lock_guard lock(m_);
            ++count_;
        }
        cv_.notify_all();
    }
    // Waits until the count differs from `seen`, `d` has passed, or a stop.
    // True when the count moved.
    bool wait_for(std::stop_token st, Clock::duration d, std::uint64_t seen) const {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, st, d, [&] { return count_ != seen; });
    }

  private:
    mutable std::mutex m_;
    mutable std::condition_variable_any cv_;
    std::uint64_t count_ = 0;
};

// Sleeps for `d`, cut short when `changes` moves past `seen`. False when
// stopped.
inline bool sleep_or_change(std::stop_token st, Clock::duration d, const Changes& changes,
                            std::uint64_t seen) {
    changes.wait_for(st, d, seen);
    return !st.stop_requested();
}

// The monotonic clock and the stop-aware sleep of a loop; tests drive a
// fake one.
class LoopClock {
  public:
    virtual ~LoopClock() = default;
    virtual Clock::time_point now() = 0;
    // False when stopped.
    virtual bool sleep_for(std::stop_token st, Clock::duration d) = 0;
    // As sleep_for, cut short when `changes` moves past `seen`. A test's
    // clock that moves time by itself keeps the plain sleep.
    virtual bool sleep_or_change(std::stop_token st, Clock::duration d, const Changes& changes,
                                 std::uint64_t seen) {
        (void)changes;
        (void)seen;
        return sleep_for(st, d);
    }
};

// The steady clock and the sleeps above.
inline LoopClock& steady_clock() {
    struct Steady final : LoopClock {
        Clock::time_point now() override { return Clock::now(); }
        bool sleep_for(std::stop_token st, Clock::duration d) override {
            return rt::sleep_for(st, d);
        }
        bool sleep_or_change(std::stop_token st, Clock::duration d, const Changes& changes,
                             std::uint64_t seen) override {
            return rt::sleep_or_change(st, d, changes, seen);
        }
    };
    static Steady clock;
    return clock;
}

// A single-permit wake-up: notify() stores at most one permit; wait() takes
// it, or blocks until one arrives, the timeout runs out, or a stop.
class Wake {
  public:
    void notify() {
        {
            std::lock_guard lock(m_);
            permit_ = true;
        }
        cv_.notify_one();
    }
    // True when a permit was taken, false on timeout or stop.
    bool wait_for(std::stop_token st, Clock::duration d) {
        std::unique_lock lock(m_);
        bool got = cv_.wait_for(lock, st, d, [this] { return permit_; });
        if (got) permit_ = false;
        return got;
    }

  private:
    std::mutex m_;
    std::condition_variable_any cv_;
    bool permit_ = false;
};

// A latest-value channel: every send() replaces the value and counts as a
// change, even when the new value equals the old one.
template <class T>
class Latest {
  public:
    explicit Latest(T initial) : value_(std::move(initial)) {}

    void send(T v) {
        {
            std::lock_guard lock(m_);
            value_ = std::move(v);
            ++version_;
        }
        cv_.notify_all();
    }
    // The current value and its version.
    std::pair<T, std::uint64_t> get() const {
        std::lock_guard lock(m_);
        return {value_, version_};
    }
    // Blocks until the version differs from `seen` (returns the new value and
    // version) or a stop is requested (returns nothing).
    std::optional<std::pair<T, std::uint64_t>> changed(std::stop_token st, std::uint64_t seen) {
        std::unique_lock lock(m_);
        if (!cv_.wait(lock, st, [&] { return version_ != seen; })) return std::nullopt;
        return std::pair<T, std::uint64_t>{value_, version_};
    }

  private:
    mutable std::mutex m_;
    std::condition_variable_any cv_;
    T value_;
    std::uint64_t version_ = 0;
};

// A lock that is granted in arrival order and may be held across long waits
// (downloads, installers): callers queue by ticket.
class FifoMutex {
  public:
    void lock() {
        std::unique_lock l(m_);
        std::uint64_t ticket = next_++;
        cv_.wait(l, [&] { return serving_ == ticket; });
    }
    void unlock() {
        {
            std::lock_guard l(m_);
            ++serving_;
        }
        cv_.notify_all();
    }
    // How many callers hold or wait for the lock (for tests that need to
    // know a caller has queued).
    std::uint64_t queued() {
        std::lock_guard l(m_);
        return next_ - serving_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

// Runs a task's body; when an exception leaves it, says so on standard error
// ("<task>: stopped by an error: <what>; starting it again") and runs it
// again after a pause, until the stop. No exception ends the process, and a
// task that met one input it could not handle goes on with the next.
template <class F>
void keep_running(const char* task, std::stop_token st, F&& body) noexcept {
    while (!st.stop_requested()) {
        std::string what;
        try {
            body(st);
            return;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown exception";
        }
        diag::line(std::string(task) + ": stopped by an error: " + what + "; starting it again");
        if (!sleep_for(st, std::chrono::seconds(1))) return;
    }
}

// Blocks of 128 KiB and more (a hub reply, a request body, an upload's chunk)
// are mapped for themselves and given back to the system when freed. glibc
// otherwise raises that threshold after each such free and then keeps those
// blocks in its arenas: a burst of large replies stayed resident long after
// it was over. Called once, at start.
inline void give_back_large_blocks() {
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace rt
