#include "base/error.h"

namespace base {

namespace {
constexpr std::string_view kTimeout = "i/o timeout";
}

Error Error::Socket(std::string_view prefix, std::string_view cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.size());
  text.append(prefix).append(": ").append(cause);
  Error e(ErrorKind::kSocket, std::move(text));
  e.cause_at_ = prefix.size() + 2;
  return e;
}

Error Error::Unwrapped() const {
  if (cause_at_ == 0) return *this;
  return {kind_, text_.substr(cause_at_)};
}

bool Error::IsTimeout() const {
  return kind_ == ErrorKind::kSocket && std::string_view(text_).ends_with(kTimeout) &&
         (text_.size() == kTimeout.size() || text_.size() - kTimeout.size() == cause_at_);
}

}  // namespace base
