#pragma once

// The probe binary under test, run with the shared runner, and what its
// output may hold on a shared machine.

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/subprocess.h"

namespace testing_support {

// The probe binary under test.
std::string ProbePath();
std::string SourceDir();

// Options that run the probe with these arguments.
RunOptions ProbeOptions(const std::vector<std::string>& args, RunOptions options = {});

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

}  // namespace testing_support
