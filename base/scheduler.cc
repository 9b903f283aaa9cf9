/*
 * Runs tasks on threads of their own and delayed tasks on one timer thread, with a single mutex
 * guarding the worker list, the timer map and the stop flag. Finished workers are joined at the
 * next spawn, the rest by the destructor.
 */
#include "base/scheduler.h"

namespace base {

ThreadScheduler::ThreadScheduler() : timer_thread_([this] { TimerLoop(); }) {}

ThreadScheduler::~ThreadScheduler() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    timers_.clear();
  }
  cv_.notify_all();
  timer_thread_.join();
  // No new worker can start now; join the ones that still run.
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // Joined without mu_, since a worker takes it to set done before it ends.
  for (auto& w : workers) w.thread.join();
}

void ThreadScheduler::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();  // already finished: returns at once
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadScheduler::Spawn(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  ReapLocked();
  auto& w = workers_.emplace_back();
  // The list keeps w at a fixed address, and mu_ is held until w.thread is assigned, so done
  // cannot be set before that.
  w.thread = std::thread([this, &w, task = std::move(task)] {
    task();
    std::lock_guard lock(mu_);
    w.done = true;
  });
}

void ThreadScheduler::After(Duration delay, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  cv_.notify_all();
}

void ThreadScheduler::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    // A copy: the destructor may clear the timers while this waits.
    const MonoTime due = first->first;
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    auto task = std::move(first->second);
    timers_.erase(first);
    // Unlocked so the task may call Spawn or After, which take mu_; while it runs, other due
    // timers wait.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace base
