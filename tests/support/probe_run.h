#pragma once

// The probe binary running in the background while a test acts on the
// cluster. Its output is drained as it comes, line by line with the time of
// arrival: a probe blocked on a full pipe would stretch the very stalls it
// measures.
//
//   ProbeRun probe({"-s", "127.0.0.1", "-p", "18020", "-m", "40000"});
//   ... kill a node, watch the cluster ...
//   Outcome o = probe.Wait(90s);
//
// The destructor kills (SIGKILL) and reaps a probe that is still running, so
// a failed assertion leaves no process behind.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/subprocess.h"

namespace testing_support {

struct TimedLine {
  std::chrono::steady_clock::time_point at;  // when the reader got its line end
  std::string text;                          // without the line end
};

// On a shared machine a reply now and then misses the 4 ms read deadline on
// every try of a write, so a healthy run may still show a few failed writes.
// Tests that are not about the deadline let up to this many through, only
// with the read time-out's exact text, and count them in their figures.
inline constexpr int kRareReadTimeouts = 3;

// "read tcp 127.0.0.1:<port>->127.0.0.1:<port>: i/o timeout", or the bare
// "i/o timeout" of a try whose new connection timed out on AUTH.
bool IsReadTimeoutLine(std::string_view line);

// What the probe wrote less its read-time-out lines, and how many there were.
struct WithoutReadTimeouts {
  explicit WithoutReadTimeouts(std::string_view text);
  std::string rest;
  int read_timeouts = 0;
};

class ProbeRun {
 public:
  // Starts ProbePath() with these arguments; see started().
  explicit ProbeRun(const std::vector<std::string>& args);
  ~ProbeRun();

  ProbeRun(const ProbeRun&) = delete;
  ProbeRun& operator=(const ProbeRun&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point start_time() const { return start_; }

  // Waits for the probe's end, at most `timeout` (then SIGKILL and
  // timed_out); the outcome with all that it wrote. Once only.
  Outcome Wait(std::chrono::milliseconds timeout);

  // Complete lines so far, in order of arrival.
  std::vector<TimedLine> OutLines() const;
  std::vector<TimedLine> ErrLines() const;

  // The probe's /proc/<pid>/cmdline while it runs, NUL bytes as blanks;
  // empty once it has ended.
  std::string Cmdline() const;

 private:
  struct Stream {
    int fd = -1;
    std::string all;
    std::string partial;
    std::vector<TimedLine> lines;
  };
  void Drain();
  void Reap(bool kill_first);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex mutex_;
  Stream out_;
  Stream err_;
  std::thread reader_;
};

}  // namespace testing_support
