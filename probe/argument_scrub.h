#pragma once

#include <string_view>

#include "probe/option_set.h"

namespace probe {

// Overwrites with 'x', in the process's own argument vector, every value that
// the last scan of it read for the named option (its last occurrence and the
// earlier ones, also when the scan failed later on), so that the process
// list no longer shows them. Only the value's bytes change: "-a",
// "--password=" and the other arguments stay.
void ScrubOptionValues(const OptionSet& options, std::string_view long_name, int argc, char** argv);

}  // namespace probe
