#include "tests/support/probe_run.h"

#include <regex>

namespace testing_support {

std::string ProbePath() {
  return PROBE_BINARY;
}
std::string SourceDir() {
  return PROJECT_SOURCE_DIR;
}

RunOptions ProbeOptions(const std::vector<std::string>& args, RunOptions options) {
  options.argv = {ProbePath()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return options;
}

bool IsReadTimeoutLine(std::string_view line) {
  static const std::regex kLine(R"((read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: )?i/o timeout)");
  return std::regex_match(line.begin(), line.end(), kLine);
}

WithoutReadTimeouts::WithoutReadTimeouts(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const std::string_view whole = end == std::string_view::npos ? text : text.substr(0, end + 1);
    if (end != std::string_view::npos && IsReadTimeoutLine(line)) {
      ++read_timeouts;
    } else {
      rest.append(whole);
    }
    text.remove_prefix(whole.size());
  }
}

}  // namespace testing_support
