// A loop's clock for tests: time moves only when the loop sleeps (by what it
// asked for) or the test moves it, and the run ends at the `cycles`th sleep.
#pragma once

#include <stop_token>
#include <vector>

#include "runtime.h"

namespace testsupport {

class StepClock final : public rt::LoopClock {
  public:
    explicit StepClock(int cycles) : left_(cycles) {}
    rt::Clock::time_point now() override { return t_; }
    bool sleep_for(std::stop_token, rt::Clock::duration d) override {
        sleeps.push_back(d);
        t_ += d;
        return --left_ > 0;
    }
    void advance(rt::Clock::duration d) { t_ += d; }
    std::vector<rt::Clock::duration> sleeps;

  private:
    rt::Clock::time_point t_{std::chrono::hours(1000)};
    int left_;
};

}  // namespace testsupport
