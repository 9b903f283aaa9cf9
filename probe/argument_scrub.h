#pragma once

#include <string_view>

#include "probe/option_set.h"

namespace probe {

// Overwrites with 'x', in the process's own argument vector, every value that
// a successful scan of it gave the named option (its last occurrence and the
// earlier ones), so that the process list no longer shows them. Only the
// value's bytes change: "-a", "--password=" and the other arguments stay, and
// the scan reads the scrubbed vector as before, the value aside.
void ScrubOptionValues(const OptionSet& options, std::string_view long_name, int argc, char** argv);

}  // namespace probe
