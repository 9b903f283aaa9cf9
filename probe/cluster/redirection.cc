/*
 * Splits a redirection error's text at its first and last blank, so whatever lies between them
 * must be a slot number as a whole.
 */
#include "probe/cluster/redirection.h"

#include <charconv>

#include "probe/cluster/key_slot.h"

namespace cluster {

std::optional<Redirection> Redirection::Of(const base::Error& e) {
  if (!e.IsRedirection()) return std::nullopt;
  const std::string_view text = e.text();
  Redirection r;
  r.kind = text.starts_with("ASK ") ? Kind::kAsk : Kind::kMoved;
  const std::size_t first = text.find(' ');
  const std::size_t last = text.rfind(' ');
  r.address = text.substr(last + 1);
  if (last > first) {
    const std::string_view digits = text.substr(first + 1, last - first - 1);
    int64_t slot = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), slot);
    // "3999" is taken; "3999x" stops before the end and 16384 is past the last slot, so both leave
    // -1.
    if (ec == std::errc() && end == digits.data() + digits.size() && slot >= 0 &&
        slot < kSlotCount) {
      r.slot = slot;
    }
  }
  return r;
}

}  // namespace cluster
