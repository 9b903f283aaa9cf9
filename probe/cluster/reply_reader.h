#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cluster {

// Where a reader's bytes come from: a socket under its deadlines, or canned
// bytes in tests and fuzzing.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one and at most `size` bytes into `into`. End of stream is
  // Error::Eof(); a socket failure or expired deadline is a socket error.
  virtual base::Result<std::size_t> ReadSome(char* into, std::size_t size) = 0;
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

// What one reply built into memory may take: its lines (one per element,
// array headers included) and its bytes (lines and bulk data).
struct ReplyBudget {
  uint64_t elements;
  uint64_t bytes;
};

// Reads RESP2 replies from a ByteSource through a 4096-byte input buffer.
// Each step reads exactly one reply (an array step reads only the header; its
// elements are read by further steps). An error reply ("-...") is the result
// of every step, as Error::Server. Limits guard against hostile peers: no
// length or count the peer sends is allocated for ahead of its bytes, and a
// reply built into memory stops at its budget.
class ReplyReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  // A reply line, CR LF included, may be this long; a longer one is malformed.
  static constexpr std::size_t kMaxLineLength = 64 * 1024;
  static constexpr int64_t kMaxBulkLength = 512 * 1024 * 1024;
  static constexpr int64_t kMaxArrayLength = 1024 * 1024;
  static constexpr int kMaxDepth = 64;
  // A Redis 7.0 COMMAND reply is 90 KB in under 15,000 lines; CLUSTER SLOTS
  // for 16,384 ranges, each with a master and three replicas, ~6 MB in
  // ~380,000. This leaves room above both, and keeps what a peer can make one
  // exchange build in memory to a few hundred MB at the very worst.
  static constexpr ReplyBudget kReplyBudget{1 << 20, 64 << 20};

  explicit ReplyReader(ByteSource& source, ReplyBudget budget = kReplyBudget)
      : source_(source), budget_(budget) {}
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // The text step: a bulk string's data, a status line's text or an
  // integer's digits. The view lives until the next call on this reader.
  base::Result<std::string_view> ReadText();
  // The integer step.
  base::Result<int64_t> ReadInteger();
  // The array step: the element count of an array reply.
  base::Result<int64_t> ReadArrayLength();
  // The any-reply step: a whole reply, nested arrays included, within the
  // budget.
  base::Result<Reply> ReadAny();
  // Reads one whole reply of any shape and drops it, with the result ReadAny
  // would give (so a top-level nil or error reply is still reported). Nesting
  // is not limited here, and nothing is allocated per element, so no budget
  // applies.
  base::Status Skip();
  // Reads and drops `count` whole replies that are elements of an array whose
  // header was read: a nil or error reply among them is an element like any
  // other, not a failure.
  base::Status SkipElements(int64_t count);

  // Whether the reply being read still owes elements: a caller that stops
  // early leaves them on the wire, where the next command would take them
  // for its own reply.
  bool MidReply() const { return pending_ > 0; }
  // Reads and drops those elements, nil and error ones included.
  base::Status SkipRest() { return SkipElements(static_cast<int64_t>(pending_)); }

  // Bytes received but not read yet.
  std::size_t Buffered() const { return end_ - start_ + partial_line_.size(); }
  // Drops buffered bytes, for a reader put to use on a fresh stream.
  void Reset();

  // While one lives, every line and bulk read counts against the reader's
  // budget; a step past it fails as a malformed reply. For callers that build
  // a reply into memory. Only the outermost of nested scopes counts.
  class BudgetScope {
   public:
    explicit BudgetScope(ReplyReader& reader);
    ~BudgetScope();
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

   private:
    ReplyReader& reader_;
    bool outermost_;
  };

 private:
  static constexpr uint64_t kUnlimited = UINT64_MAX;

  // The next line, LF included, however long (up to kMaxLineLength).
  base::Result<std::string_view> ReadRawLine();
  // The next line checked for its CR LF; a nil line is Error::Nil().
  base::Result<std::string_view> ReadLine();
  // One read from the source into the free end of the buffer.
  base::Status Fill();
  // Takes a line or bulk of `bytes` off the budget.
  base::Status Charge(std::size_t bytes);
  // An array header line's count; its elements are then owed.
  base::Result<int64_t> ArrayHeader(std::string_view line);
  // A bulk string's data after its header line.
  base::Result<std::string_view> ReadBulk(std::string_view line);
  base::Status DiscardBulk(std::string_view line);
  // Skip and SkipElements: `count` replies, each nested when `as_elements`.
  base::Status SkipReplies(uint64_t count, bool as_elements);
  base::Result<Reply> ReadAnyAt(int depth);

  ByteSource& source_;
  const ReplyBudget budget_;
  // What is left of the budget; kUnlimited outside a scope, where the counts
  // still fall but cannot reach zero in any connection's lifetime.
  uint64_t elements_left_ = kUnlimited;
  uint64_t bytes_left_ = kUnlimited;
  bool budgeted_ = false;
  // Elements that the arrays read so far still owe the current reply.
  uint64_t pending_ = 0;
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
