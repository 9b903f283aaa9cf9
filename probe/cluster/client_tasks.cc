/*
 * Runs a client's background work behind a gate that, once shut, stays shut. The first call that
 * needs the scheduler sets it up along with the dial service, and later calls reuse both. Spawn
 * and After wrap their task so that it runs only between Enter and Leave.
 */
#include "probe/cluster/client_tasks.h"

namespace cluster {

bool ClientTasks::Gate::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++running_;
  return true;
}

void ClientTasks::Gate::Leave() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) cv_.notify_all();
}

// Both steps share the mutex with Enter, so a task is either counted and waited for or turned
// away. A gated task must not call this: it would wait for its own Leave.
void ClientTasks::Gate::CloseAndWait() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.wait(lock, [this] { return running_ == 0; });
}

base::Scheduler& ClientTasks::Scheduler() {
  std::call_once(once_, [this] {
    base::Scheduler* scheduler = external_;
    if (scheduler == nullptr) {
      owned_ = std::make_unique<base::ThreadScheduler>();
      scheduler = owned_.get();
    }
    dials_ = std::make_shared<ScheduledDials>(*scheduler);
    if (external_ == nullptr) {
      dial_loop_ = std::make_shared<DialLoop>(dials_);  // names still go to the scheduler
      dials_ = dial_loop_;
    }
  });
  return external_ != nullptr ? *external_ : *owned_;
}

const std::shared_ptr<DialService>& ClientTasks::Dials() {
  (void)Scheduler();
  return dials_;
}

std::function<void()> ClientTasks::Gated(std::function<void()> task) {
  return [gate = gate_, task = std::move(task)] {
    if (!gate->Enter()) return;
    task();
    gate->Leave();
  };
}

bool ClientTasks::Spawn(std::function<void()> task) {
  return Scheduler().Spawn(Gated(std::move(task)));
}

bool ClientTasks::After(base::Duration delay, std::function<void()> task) {
  return Scheduler().After(delay, Gated(std::move(task)));
}

void ClientTasks::Stop() {
  // The dial loop first: its dials' ends may use the scheduler.
  if (dial_loop_ != nullptr) dial_loop_->Stop();
  owned_.reset();  // joins the background tasks
}

}  // namespace cluster
