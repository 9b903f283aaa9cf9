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
// so slow dials proceed side by side) and tasks that run after a delay.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs task on a new thread at once.
  virtual void Spawn(std::function<void()> task) = 0;
  // Runs task once delay has passed.
  virtual void After(Duration delay, std::function<void()> task) = 0;
};

// Real threads and a real timer. Destruction cancels pending timers and joins
// every thread it started, so tasks must end on their own within bounded time.
class ThreadScheduler final : public Scheduler {
 public:
  ThreadScheduler();
  ~ThreadScheduler() override;
  ThreadScheduler(const ThreadScheduler&) = delete;
  ThreadScheduler& operator=(const ThreadScheduler&) = delete;

  void Spawn(std::function<void()> task) override;
  void After(Duration delay, std::function<void()> task) override;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void TimerLoop();
  void ReapLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::list<Worker> workers_;
  std::multimap<MonoTime, std::function<void()>> timers_;
  std::thread timer_thread_;
};

}  // namespace base
