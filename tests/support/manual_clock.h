#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/scheduler.h"

namespace testing_support {

// Clocks that move only when a test moves them. Wall seconds and monotonic
// time advance together.
class ManualClock final : public base::Clock {
 public:
  explicit ManualClock(int64_t wall_seconds = 1'700'000'000)
      : wall_ns_(wall_seconds * 1'000'000'000) {}

  base::MonoTime Now() const override { return base::MonoTime(base::Duration(mono_ns_.load())); }
  int64_t WallSeconds() const override { return wall_ns_.load() / 1'000'000'000; }

  void Advance(base::Duration d) {
    mono_ns_ += d.count();
    wall_ns_ += d.count();
  }
  // Moves the wall clock alone, as a clock change would.
  void JumpWall(base::Duration d) { wall_ns_ += d.count(); }

 private:
  std::atomic<int64_t> mono_ns_{1'000'000'000'000};
  std::atomic<int64_t> wall_ns_;
};

// Delayed tasks wait for the test to advance the clock past their time.
class ManualTimers : public base::Scheduler {
 public:
  explicit ManualTimers(ManualClock& clock) : clock_(clock) {}

  bool After(base::Duration delay, std::function<void()> task) override {
    std::lock_guard lock(mu_);
    timers_.emplace(clock_.Now() + delay, std::move(task));
    return true;
  }

  // Moves the clock and runs, on the caller's thread, each task now due.
  void Advance(base::Duration d) {
    clock_.Advance(d);
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (timers_.empty() || timers_.begin()->first > clock_.Now()) return;
        task = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
      }
      task();
    }
  }
  std::size_t timers() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

 protected:
  std::mutex mu_;

 private:
  ManualClock& clock_;
  std::multimap<base::MonoTime, std::function<void()>> timers_;
};

// Spawned tasks run at once on real threads, or are refused while the test
// says no thread is to be had (as under a pid or memory limit).
class ManualScheduler final : public ManualTimers {
 public:
  using ManualTimers::ManualTimers;
  bool Spawn(std::function<void()> task) override {
    if (refusing_.load()) {
      refused_.fetch_add(1);
      return false;
    }
    return threads_.Spawn(std::move(task));
  }
  void RefuseSpawns(bool refuse) { refusing_.store(refuse); }
  int refused() const { return refused_.load(); }

 private:
  std::atomic<bool> refusing_{false};
  std::atomic<int> refused_{0};
  base::ThreadScheduler threads_;
};

// Spawned tasks are held until the test runs them on its own thread, so
// background work happens exactly when a test says.
class HeldScheduler final : public ManualTimers {
 public:
  using ManualTimers::ManualTimers;
  bool Spawn(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    spawned_.push_back(std::move(task));
    return true;
  }

  // Runs held tasks, those they start included, until none is left.
  int RunSpawned() {
    int ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (spawned_.empty()) return ran;
        task = std::move(spawned_.front());
        spawned_.pop_front();
      }
      task();
      ++ran;
    }
  }
  std::size_t held() {
    std::lock_guard lock(mu_);
    return spawned_.size();
  }

 private:
  std::deque<std::function<void()>> spawned_;
};

}  // namespace testing_support
