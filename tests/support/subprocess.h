#pragma once

// A child process with its standard output and standard error drained as
// they come, on a thread of its own, line by line with the time of arrival:
// a child blocked on a full pipe would stretch the very stalls a test
// measures. In the foreground:
//
//   Outcome o = Run({.argv = {"/usr/bin/date", "+%z"}, .timeout = 20s});
//
// or in the background while the test acts on what the child talks to:
//
//   Subprocess probe(ProbeOptions({"-s", "127.0.0.1", "-p", "18020"}));
//   ... kill a node, watch probe.OutLines() ...
//   Outcome o = probe.Wait(90s);
//
// The destructor kills (SIGKILL) and reaps a child that still runs, so a
// failed assertion leaves no process behind. Needs no test framework, so
// the benchmarks run their children with it too.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// How a child process ended and what it wrote.
struct Outcome {
  std::string out;
  std::string err;       // or why the child could not be started
  int exit_status = -1;  // when it exited
  int signal = 0;        // when a signal ended it
  bool timed_out = false;
  std::chrono::steady_clock::duration elapsed{};  // from the fork to the reaping
  rusage usage{};                                 // as the reaping reported it
};

struct RunOptions {
  std::vector<std::string> argv{};  // argv[0] is what the child sees as its name
  std::string program{};            // the file run; empty: argv[0], looked up in PATH
  // Run in the forked child instead of a program; the child then exits 0.
  std::function<void()> body{};
  std::map<std::string, std::optional<std::string>> env{};  // nullopt unsets
  std::string netns{};                       // a network namespace file (/run/netns/NAME) to run in
  std::chrono::milliseconds timeout{30000};  // Run's; then SIGKILL
  std::vector<int> ignored_signals{};        // set to SIG_IGN in the child
  bool close_stdout_early = false;           // stdout's reading end is closed at once
  std::vector<int> closed_fds{};             // of 0, 1, 2: closed in the child
  // Run's: called with the child's pid once it runs (for sending signals),
  // while its output is drained.
  std::function<void(int pid)> on_start{};
};

struct TimedLine {
  std::chrono::steady_clock::time_point at;  // when the reader got its line end
  std::string text;                          // without the line end
};

class Subprocess {
 public:
  // Starts the child (signals at their defaults and unblocked, standard
  // input from /dev/null); see started().
  explicit Subprocess(const RunOptions& options);
  ~Subprocess();
  Subprocess(Subprocess&&) noexcept;
  Subprocess& operator=(Subprocess&&) noexcept;

  bool started() const;
  bool ended() const;  // and reaped
  pid_t pid() const;
  // Sends `signal` to the child unless it has ended.
  void Signal(int signal) const;
  std::chrono::steady_clock::time_point start_time() const;

  // Waits, at most `timeout` (then SIGKILL and timed_out), for the child's
  // end and the end of both its streams; the outcome with all it wrote.
  Outcome Wait(std::chrono::milliseconds timeout);

  // Complete lines so far, in order of arrival.
  std::vector<TimedLine> OutLines() const;
  std::vector<TimedLine> ErrLines() const;

  // The child's /proc/<pid>/cmdline while it runs, NUL bytes as blanks;
  // empty once it has ended.
  std::string Cmdline() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs a child to its end: starts it, calls on_start, waits `timeout`.
Outcome Run(const RunOptions& options);

}  // namespace testing_support
