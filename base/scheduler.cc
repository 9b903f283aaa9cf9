#include "base/scheduler.h"

#include <system_error>

namespace base {

ThreadScheduler::ThreadScheduler() {
  try {
    timer_thread_ = std::thread([this] { TimerLoop(); });
  } catch (const std::system_error&) {
    // No timer: After refuses its tasks.
  }
}

ThreadScheduler::~ThreadScheduler() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    timers_.clear();
  }
  cv_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
  // No new worker can start now; wait for the running ones to end.
  Workers workers;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return running_.empty(); });
    workers.swap(finished_);
  }
  for (auto& t : workers) t.join();
}

bool ThreadScheduler::Spawn(std::function<void()> task) {
  Workers done;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    done.swap(finished_);
    auto it = running_.emplace(running_.end());
    try {
      *it = std::thread([this, it, task = std::move(task)]() mutable {
        task();
        task = nullptr;  // what it holds goes before the scheduler may
        std::lock_guard lock(mu_);
        finished_.splice(finished_.end(), running_, it);
        if (stopping_) cv_.notify_all();
      });
      started = true;
    } catch (const std::system_error&) {
      running_.erase(it);
    }
  }
  // Already ended or about to: each join returns at once.
  for (auto& t : done) t.join();
  return started;
}

bool ThreadScheduler::After(Duration delay, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || !timer_thread_.joinable()) return false;
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  cv_.notify_all();
  return true;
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
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace base
