#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "probe/cluster/result.h"

namespace cluster {

// Where a reader's bytes come from: a socket under its deadlines, or canned
// bytes in tests and fuzzing.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one and at most `size` bytes into `into`. End of stream is
  // Error::Eof(); a socket failure or expired deadline is a socket error.
  virtual Result<std::size_t> ReadSome(char* into, std::size_t size) = 0;
};

// One reply of any shape, as the "any reply" step reads it.
struct Reply {
  enum class Type : unsigned char { kStatus, kInteger, kBulk, kArray };
  Type type = Type::kStatus;
  std::string text;  // status and bulk data; an integer's digits
  int64_t integer = 0;
  std::vector<Reply> elements;
};

// Reads RESP2 replies from a ByteSource through a 4096-byte input buffer.
// Each step reads exactly one reply (an array step reads only the header; its
// elements are read by further steps). An error reply ("-...") is the result
// of every step, as Error::Server. Limits guard against hostile peers: no
// length or count the peer sends is allocated for ahead of its bytes.
class ReplyReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  static constexpr int64_t kMaxBulkLength = 512 * 1024 * 1024;
  static constexpr int64_t kMaxArrayLength = 1024 * 1024;
  static constexpr int kMaxDepth = 64;

  explicit ReplyReader(ByteSource& source);
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // The text step: a bulk string's data, a status line's text or an
  // integer's digits. The view lives until the next call on this reader.
  Result<std::string_view> ReadText();
  // The integer step.
  Result<int64_t> ReadInteger();
  // The array step: the element count of an array reply.
  Result<int64_t> ReadArrayLength();
  // The any-reply step: a whole reply, nested arrays included.
  Result<Reply> ReadAny();
  // Reads one whole reply of any shape and drops it.
  Status Skip();

  // Bytes received but not read yet.
  std::size_t Buffered() const;
  // Drops buffered bytes, for a reader put to use on a fresh stream.
  void Reset();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cluster
