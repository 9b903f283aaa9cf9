#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace base {

// Where background work runs: tasks started now (each on a thread of its own,
// so slow work proceeds side by side) and tasks that run after a delay. A task
// that cannot be started is refused (false) and never runs; the caller decides
// what that costs.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs task on a new thread at once.
  virtual bool Spawn(std::function<void()> task) = 0;
  // Runs task once delay has passed.
  virtual bool After(Duration delay, std::function<void()> task) = 0;
};

// Real threads and a real timer. Destruction cancels pending timers and joins
// every thread it started, so tasks must end on their own within bounded time.
class ThreadScheduler final : public Scheduler {
 public:
  ThreadScheduler();
  ~ThreadScheduler() override;
  ThreadScheduler(const ThreadScheduler&) = delete;
  ThreadScheduler& operator=(const ThreadScheduler&) = delete;

  // False when the system gives no thread (a pid or memory limit).
  bool Spawn(std::function<void()> task) override;
  // False when the timer thread could not be started.
  bool After(Duration delay, std::function<void()> task) override;

 private:
  using Workers = std::list<std::thread>;
  void TimerLoop();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Workers running_;
  // Workers whose task has ended, joined at the next spawn: each is joined
  // once, so a spawn costs O(1) amortised however many run.
  Workers finished_;
  std::multimap<MonoTime, std::function<void()>> timers_;
  std::thread timer_thread_;
};

}  // namespace base
