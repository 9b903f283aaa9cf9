#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "probe/option_set.h"

namespace probe {

// The usage text of the set's options and program name, one line a string,
// each ending in "\n", so that each goes out in one write.
std::vector<std::string> UsageLines(const OptionSet& options);

// Writes the usage text on fd, one write a line; a failed write is dropped.
void WriteUsage(int fd, const OptionSet& options);

// The end of a run that shows the usage text: writes it on standard error,
// after the message line of a malformed command line where there is one, and
// ends the process at once with status 1.
[[noreturn]] void ExitWithUsage(const OptionSet& options);
[[noreturn]] void ExitWithUsage(const OptionSet& options, std::string_view message);

}  // namespace probe
