#include "probe/argument_scrub.h"

#include <cstring>

namespace probe {

void ScrubOptionValues(const OptionSet& options, std::string_view long_name, int argc,
                       char** argv) {
  for (const ValueSource& source : options.value_sources()) {
    if (options.options()[source.option].long_name != long_name) continue;
    if (source.argument >= static_cast<std::size_t>(argc) || argv[source.argument] == nullptr)
      continue;
    char* arg = argv[source.argument];
    // The vector is the one the scan read, unless the caller passes another.
    if (source.offset + source.length > std::strlen(arg)) continue;
    std::memset(arg + source.offset, 'x', source.length);
  }
}

}  // namespace probe
