#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/scheduler.h"
#include "probe/cluster/dialer.h"

namespace cluster {

// A client's background machinery, made at its first use: the caller's
// scheduler, which runs each dial as a task of its own, or threads of the
// client's own with every address dial on one loop. Tasks run only while the
// gate is open.
class ClientTasks {
 public:
  explicit ClientTasks(base::Scheduler* external) : external_(external) {}
  ~ClientTasks() { Stop(); }
  ClientTasks(const ClientTasks&) = delete;
  ClientTasks& operator=(const ClientTasks&) = delete;

  base::Scheduler& Scheduler();
  const std::shared_ptr<DialService>& Dials();

  // Run `task` on the scheduler while the gate is open; false when it cannot
  // be started.
  bool Spawn(std::function<void()> task);
  bool After(base::Duration delay, std::function<void()> task);

  // Closes the gate and waits for the tasks inside to leave.
  void CloseGate() { gate_->CloseAndWait(); }
  // Ends the dial loop, then joins the client's own threads.
  void Stop();

 private:
  class Gate {
   public:
    bool Enter();
    void Leave();
    void CloseAndWait();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
    int running_ = 0;
  };
  std::function<void()> Gated(std::function<void()> task);

  base::Scheduler* const external_;
  std::once_flag once_;
  std::unique_ptr<base::ThreadScheduler> owned_;
  std::shared_ptr<DialService> dials_;
  std::shared_ptr<DialLoop> dial_loop_;
  // Shared with the tasks, which may be queued past the client's end.
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace cluster
