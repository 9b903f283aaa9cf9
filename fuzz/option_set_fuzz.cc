// Arguments are the input split at NUL bytes, the program name first.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "probe/option_set.h"
#include "probe/option_table.h"
#include "probe/usage_text.h"

namespace {

// The constructor body runs once both members exist, so registration gets a built set and built
// holders. Each input makes a new pair.
struct ProbeOptions {
  ProbeOptions() { probe::RegisterOptions(set, holders); }
  probe::OptionSet set;
  probe::OptionHolders holders;
};

// Exact match only. `--help` is absent because its fault is the bool one, checked separately.
bool TakesValue(std::string_view shown) {
  for (std::string_view name :
       {"-s", "-p", "-a", "-m", "-i", "-x", "--host", "--port", "--password", "--message-count",
        "--min-backoff", "--max-backoff"}) {
    if (shown == name) return true;
  }
  return false;
}

// `after` strips a matched head from the local view, so the next test sees just the tail: "missing
// parameter for -p" leaves "-p" for TakesValue.
bool IsOneOfTheFaults(std::string_view message) {
  const auto after = [&message](std::string_view head) {
    if (!message.starts_with(head)) return false;
    message.remove_prefix(head.size());
    return true;
  };
  if (after("unknown option: ")) return message.starts_with("-");
  if (after("missing parameter for ")) return TakesValue(message);
  if (after("invalid value for bool --help: ")) {
    // The size test stops a lone quote from counting as both the opening and the closing one.
    return message.size() >= 2 && message.starts_with('"') && message.ends_with('"');
  }
  return after("not a valid number: ") || after("value out of range: ");
}

// The usage text less its first line, which holds the program name.
std::vector<std::string> OptionLines(const probe::OptionSet& set) {
  std::vector<std::string> lines = probe::UsageLines(set);
  if (lines.empty() || !lines.front().starts_with("Usage: ")) std::abort();
  for (const std::string& line : lines) {
    if (line.empty() || line.back() != '\n') std::abort();
  }
  lines.erase(lines.begin());
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once, from a set that has parsed nothing.
  static const std::vector<std::string> kReference = OptionLines(ProbeOptions().set);

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  if (!input.empty()) {
    // "a\0" gives "a" and "", while empty input gives no arguments at all, not even a program
    // name. On the last piece `end` is npos and substr clamps the length; the break must precede
    // `end + 1`, which would wrap to 0 and restart the split.
    for (std::size_t start = 0;;) {
      const auto end = input.find('\0', start);
      args.push_back(input.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  ProbeOptions options;
  const base::Status status = options.set.Parse(args);
  if (!status.ok() && !IsOneOfTheFaults(status.error().text())) std::abort();
  // Whatever was parsed, the text shows the registered defaults.
  if (OptionLines(options.set) != kReference) std::abort();
  return 0;
}
