#pragma once

#include <string>
#include <vector>

#include "probe/option_set.h"

namespace probe {

// The usage text of the set's options and program name, one line a string,
// each ending in "\n", so that each goes out in one write.
std::vector<std::string> UsageLines(const OptionSet& options);

}  // namespace probe
