#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// What a socket error names when a deadline or the dial time-out ran out.
inline constexpr std::string_view kTimeoutCause = "i/o timeout";

// What produced an error. The kind decides whether a try is repeated and
// whether the connection it came on may be reused; the text is what users see.
enum class ErrorKind : unsigned char {
  kServer,         // an error reply: the line after its "-"
  kNil,            // "redis: nil"
  kMalformed,      // a reply of the wrong shape, or unreadable digits
  kEof,            // "EOF": the peer ended the stream between replies
  kUnexpectedEof,  // "unexpected EOF": the stream ended inside a bulk reply
  kSocket,         // a failed or timed-out dial, lookup, read or write
  kPoolTimeout,    // "redis: connection pool timeout"
  kClosed,         // "redis: client is closed"
  kOther,          // any other error of the client's own
};

class Error {
 public:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) { Classify(); }

  // A socket error: "<op> <net> <addresses>: <cause>" wrapping <cause>.
  static Error Socket(std::string_view prefix, std::string_view cause);
  static Error Server(std::string_view line) { return {ErrorKind::kServer, std::string(line)}; }
  static Error Nil() { return {ErrorKind::kNil, "redis: nil"}; }
  static Error Eof() { return {ErrorKind::kEof, "EOF"}; }
  static Error UnexpectedEof() { return {ErrorKind::kUnexpectedEof, "unexpected EOF"}; }
  static Error Malformed(std::string text) { return {ErrorKind::kMalformed, std::move(text)}; }
  static Error PoolTimeout() { return {ErrorKind::kPoolTimeout, "redis: connection pool timeout"}; }
  static Error Closed() { return {ErrorKind::kClosed, "redis: client is closed"}; }

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // The error one layer down: a socket error becomes its bare cause (still a
  // socket error, so it is retried alike); any other error is itself.
  Error Unwrapped() const;

  // The facts the client decides on, read from the text once, when the error
  // is made.
  // A socket error whose cause is an expired deadline.
  bool IsTimeout() const { return Has(kTimeoutFact); }
  // A "READONLY " reply: the node no longer takes writes.
  bool IsReadOnly() const { return Has(kReadOnlyFact); }
  // A "MOVED " or "ASK " reply: the slot is served elsewhere.
  bool IsRedirection() const { return Has(kRedirectionFact); }
  // A spoiled stream, a failed socket, or a reply that says the node is
  // busy, loading, read-only or without a cluster for now.
  bool IsRetryable() const { return Has(kRetryableFact); }

  bool operator==(const Error&) const = default;

 private:
  enum Fact : unsigned char {
    kTimeoutFact = 1,
    kReadOnlyFact = 2,
    kRedirectionFact = 4,
    kRetryableFact = 8,
  };
  bool Has(Fact f) const { return (facts_ & f) != 0; }
  void Classify();

  ErrorKind kind_;
  std::string text_;
  // Where the wrapped cause starts in text_; 0 when nothing is wrapped.
  std::size_t cause_at_ = 0;
  unsigned char facts_ = 0;
};

}  // namespace base
