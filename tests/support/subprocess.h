#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// How a child process ended and what it wrote.
struct Outcome {
  std::string out;
  std::string err;
  int exit_status = -1;  // when it exited
  int signal = 0;        // when a signal ended it
  bool timed_out = false;
};

struct RunOptions {
  std::vector<std::string> argv;                          // argv[0] is the program's path
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
  std::chrono::milliseconds timeout{30000};               // then SIGKILL
  std::vector<int> ignored_signals;                       // set to SIG_IGN in the child
  bool close_stdout_early = false;                        // stdout's reading end is closed at once
  std::vector<int> closed_fds;                            // of 0, 1, 2: closed in the child
  // Called with the child's pid once it runs (for sending signals).
  std::function<void(int pid)> on_start;
};

// Runs a program to its end, capturing standard output and standard error.
Outcome Run(const RunOptions& options);

// The probe binary under test.
std::string ProbePath();
std::string SourceDir();

}  // namespace testing_support
