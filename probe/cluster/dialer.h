#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/scheduler.h"
#include "probe/cluster/connection.h"

namespace cluster {

struct DialSettings {
  // Bounds the whole dial, name resolution included.
  base::Duration dial_timeout = std::chrono::seconds(2);
  // Handed to each connection for its exchanges.
  base::Duration read_timeout = std::chrono::milliseconds(4);
  base::Duration write_timeout = std::chrono::milliseconds(4);
};

using Dialled = base::Result<std::unique_ptr<Connection>>;

// Opens connections to a node: over TCP for "host:port", over a Unix-domain
// socket when the address begins with "/" (the whole text is the path).
// Resolves the host at every dial; sends nothing. Safe to use from several
// threads at once.
class Dialer {
 public:
  // `clock` stamps each connection's last use; it must outlive them.
  Dialer(const base::Clock& clock, DialSettings settings) : clock_(clock), settings_(settings) {}

  // Blocks until the dial ends, at the latest at the dial time-out.
  Dialled Dial(std::string_view address) const;

  // Whether a dial of `address` asks the system resolver, which blocks.
  static bool NeedsLookup(std::string_view address);

  // One dial as non-blocking steps, for a loop that waits on many at once.
  class Attempt;

 private:
  const base::Clock& clock_;
  DialSettings settings_;
};

// A dial to be made in the background.
struct DialJob {
  const Dialer* dialer = nullptr;  // outlives the job
  std::string address;
  // Asked just before the dial is made; false drops the job undialled (it has
  // seen to its own end).
  std::function<bool()> begin;
  // The dial's outcome, on the service's thread.
  std::function<void(Dialled)> done;
};

// The error of a background dial that no thread could be had for.
base::Error DialNotStarted(std::string_view address);

// Where background dials run.
class DialService {
 public:
  virtual ~DialService() = default;
  // False when the job cannot be started; it then never runs.
  virtual bool Start(DialJob job) = 0;
};

// Each dial a blocking task of its own on a scheduler.
class ScheduledDials final : public DialService {
 public:
  explicit ScheduledDials(base::Scheduler& scheduler) : scheduler_(scheduler) {}
  bool Start(DialJob job) override;

 private:
  base::Scheduler& scheduler_;
};

// Every dial on one thread: non-blocking connects under one poll, each with
// its own deadline, so a node that never answers holds up no other. A dial
// that needs the resolver goes to `lookups` instead. The thread starts with
// the first dial; a bounded number of connects is under way at once, the
// rest wait their turn.
class DialLoop final : public DialService {
 public:
  explicit DialLoop(std::shared_ptr<DialService> lookups);
  ~DialLoop() override;
  DialLoop(const DialLoop&) = delete;
  DialLoop& operator=(const DialLoop&) = delete;

  bool Start(DialJob job) override;
  // Ends the thread. Dials under way or waiting are dropped without their
  // outcome; later ones are refused.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace cluster
