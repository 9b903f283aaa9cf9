#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

// One reply of any shape, as the "any reply" step reads it. Nil and error
// replies appear as elements only inside an array; at the top level they are
// the step's error.
struct Reply {
  enum class Type : unsigned char { kStatus, kInteger, kBulk, kArray, kNil, kError };
  Type type = Type::kStatus;
  std::string text;  // status and bulk data; an integer's digits; an error's line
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
  // A reply line, CR LF included, may be this long; a longer one is malformed.
  static constexpr std::size_t kMaxLineLength = 64 * 1024;
  static constexpr int64_t kMaxBulkLength = 512 * 1024 * 1024;
  static constexpr int64_t kMaxArrayLength = 1024 * 1024;
  static constexpr int kMaxDepth = 64;

  explicit ReplyReader(ByteSource& source) : source_(source) {}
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
  // Reads one whole reply of any shape and drops it, with the result ReadAny
  // would give (so a top-level nil or error reply is still reported). Nesting
  // is not limited here, and nothing is allocated per element.
  Status Skip();
  // Reads and drops `count` whole replies that are elements of an array whose
  // header was read: a nil or error reply among them is an element like any
  // other, not a failure.
  Status SkipElements(int64_t count);

  // Bytes received but not read yet.
  std::size_t Buffered() const { return end_ - start_ + partial_line_.size(); }
  // Drops buffered bytes, for a reader put to use on a fresh stream.
  void Reset();

 private:
  // The next line, LF included, however long (up to kMaxLineLength).
  Result<std::string_view> ReadRawLine();
  // The next line checked for its CR LF; a nil line is Error::Nil().
  Result<std::string_view> ReadLine();
  // One read from the source into the free end of the buffer.
  Status Fill();
  // A bulk string's data after its header line.
  Result<std::string_view> ReadBulk(std::string_view line);
  Status DiscardBulk(std::string_view line);
  // Skip and SkipElements: `count` replies, each nested when `as_elements`.
  Status SkipReplies(uint64_t count, bool as_elements);
  Result<Reply> ReadAnyAt(int depth);

  ByteSource& source_;
  std::size_t start_ = 0;  // first unread byte in buffer_
  std::size_t end_ = 0;    // end of received bytes in buffer_
  // A line outgrowing the buffer: its start, while the rest is awaited.
  std::string partial_line_;
  // Where the last long line and the last bulk larger than the buffer live.
  std::string long_line_;
  std::string long_bulk_;
  std::array<char, kBufferSize> buffer_;
};

}  // namespace cluster
