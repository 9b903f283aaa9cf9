/*
 * Walks argv a second time, following the option scan's rules, and overwrites the chosen option's
 * values in place. Each option met is looked up in the registered set, which tells whether it
 * takes a value and whether it is the one to hide. The walk must step over values just as the scan
 * does, or a value could be read as an option.
 */
#include "probe/argument_scrub.h"

#include <cstring>

namespace probe {
namespace {

const Option* ByLetter(const OptionSet& options, char letter) {
  for (const Option& o : options.options())
    if (o.letter == letter) return &o;
  return nullptr;
}

const Option* ByLong(const OptionSet& options, std::string_view name) {
  for (const Option& o : options.options())
    if (o.long_name == name) return &o;
  if (name.size() == 1) return ByLetter(options, name[0]);
  return nullptr;
}

void Scrub(char* from) {
  std::memset(from, 'x', std::strlen(from));
}

}  // namespace

// Walks the arguments as the scan reads them; after a scan without fault every
// option met is registered and every group letter is ASCII.
void ScrubOptionValues(const OptionSet& options, std::string_view long_name, int argc,
                       char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.empty() || arg[0] != '-' || arg == "-" || arg == "--") return;

    if (arg.starts_with("--")) {
      const std::string_view body = arg.substr(2);
      const auto equals = body.find('=');
      const Option* option = ByLong(options, body.substr(0, equals));
      if (option == nullptr) return;
      const bool secret = option->long_name == long_name;
      if (equals != std::string_view::npos) {
        // Skips the two dashes, the name and the equals sign: in "--password=abc" equals is 8, so
        // writing starts at offset 11.
        if (secret) Scrub(argv[i] + 2 + equals + 1);
      } else if (option->kind != OptionKind::kSwitch && i + 1 < argc) {
        ++i;
        if (secret) Scrub(argv[i]);
      }
      continue;
    }

    // Letters may be grouped; the first that takes a value ends the group, its value being the
    // rest of the argument or else the next one.
    for (std::size_t at = 1; at < arg.size(); ++at) {
      const Option* option = ByLetter(options, arg[at]);
      if (option == nullptr) return;
      if (option->kind == OptionKind::kSwitch) continue;
      const bool secret = option->long_name == long_name;
      if (at + 1 < arg.size()) {
        if (secret) Scrub(argv[i] + at + 1);
      } else if (i + 1 < argc) {
        ++i;
        if (secret) Scrub(argv[i]);
      }
      break;
    }
  }
}

}  // namespace probe
