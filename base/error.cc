#include "base/error.h"

namespace base {

namespace {

// Error replies after which the same command may succeed on a later try.
bool RetryableReply(std::string_view t) {
  return t == "ERR max number of clients reached" || t.starts_with("LOADING ") ||
         t.starts_with("READONLY ") || t.starts_with("CLUSTERDOWN ") || t.starts_with("TRYAGAIN ");
}

}  // namespace

Error Error::Socket(std::string_view prefix, std::string_view cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.size());
  text.append(prefix).append(": ").append(cause);
  Error e(ErrorKind::kSocket, std::move(text));
  e.cause_at_ = prefix.size() + 2;
  e.Classify();
  return e;
}

Error Error::Unwrapped() const {
  if (cause_at_ == 0) return *this;
  return {kind_, text_.substr(cause_at_)};
}

void Error::Classify() {
  const std::string_view t = text_;
  facts_ = 0;
  switch (kind_) {
    case ErrorKind::kSocket:
      facts_ |= kRetryableFact;
      if (t.substr(cause_at_) == kTimeoutCause) facts_ |= kTimeoutFact;
      break;
    case ErrorKind::kEof:
    case ErrorKind::kUnexpectedEof:
      facts_ |= kRetryableFact;
      break;
    case ErrorKind::kServer:
      if (RetryableReply(t)) facts_ |= kRetryableFact;
      if (t.starts_with("READONLY ")) facts_ |= kReadOnlyFact;
      if (t.starts_with("MOVED ") || t.starts_with("ASK ")) facts_ |= kRedirectionFact;
      break;
    default:
      break;
  }
}

}  // namespace base
