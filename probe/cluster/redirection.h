#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace cluster {

// A MOVED or ASK reply, read once: "<kind> <slot> <address>".
struct Redirection {
  enum class Kind : unsigned char { kMoved, kAsk };

  // The redirection an error names; none for any other error. The address is
  // the text after the last blank, unchanged; the slot is -1 when the text
  // between the blanks is no slot number. Views into the error's text.
  static std::optional<Redirection> Of(const base::Error& e);

  Kind kind = Kind::kMoved;
  int64_t slot = -1;
  std::string_view address;
};

}  // namespace cluster
