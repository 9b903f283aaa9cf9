/*
 * Parses Redis protocol replies from a byte source through one fixed buffer, where the bytes from
 * start_ to end_ have arrived but are not yet consumed. Apart from a shortcut for "+OK", the
 * readers take a header line through ReadLine, which charges it to the budget, and then switch on
 * its type byte. pending_ counts the elements still owed by arrays whose headers were read, which
 * is what skipping works from. Lines and bulk data come back as views into the buffer, long_line_
 * or long_bulk_, so they must be used before the next read.
 */
#include "probe/cluster/reply_reader.h"

#include <algorithm>
#include <cstring>

#include "base/quote.h"

namespace cluster {

namespace {

constexpr std::size_t kQuotedPrefix = 100;
constexpr std::string_view kNilBulk = "$-1\r\n";
constexpr std::string_view kNilArray = "*-1\r\n";
constexpr std::string_view kOk = "+OK\r\n";

// The line without its CR LF, as the type-mismatch messages quote it.
std::string_view Content(std::string_view line) {
  return line.substr(0, line.size() - 2);
}
// After the type byte, before CR LF.
std::string_view Body(std::string_view line) {
  // Relies on ReadLine having refused lines under three bytes, else the count would wrap.
  // ":42\r\n" has five bytes and yields the two of "42".
  return line.substr(1, line.size() - 3);
}

base::Error Mismatch(std::string_view before, std::string_view line, std::string_view after = {}) {
  std::string text(before);
  text += base::QuotePrefix(Content(line), kQuotedPrefix);
  text += after;
  return base::Error::Malformed(std::move(text));
}

base::Error NumberError(std::string_view digits, std::string_view why) {
  std::string text = "redis: can't parse number ";
  text += base::Quote(digits);
  text += ": ";
  text += why;
  return base::Error::Malformed(std::move(text));
}

// Signed 64-bit decimal: an optional sign, then digits only.
base::Result<int64_t> ParseNumber(std::string_view digits) {
  std::string_view s = digits;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumberError(digits, "invalid syntax");
  // Magnitude up to 2^63, checked before each step so it cannot wrap.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return NumberError(digits, "invalid syntax");
    // This is n * 10 + digit > 2^63, rearranged. With n = 922337203685477580, a digit 8 gives
    // exactly 2^63 and passes, while 9 is refused.
    if (n > (kLimit - static_cast<uint64_t>(c - '0')) / 10) {
      return NumberError(digits, "value out of range");
    }
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!negative && n == kLimit) return NumberError(digits, "value out of range");
  // Negating while still unsigned lets a magnitude of 2^63 become the smallest int64_t without
  // signed overflow.
  return negative ? static_cast<int64_t>(-n) : static_cast<int64_t>(n);
}

// A bulk length or array count: -1 is nil, the rest must lie in [0, limit].
base::Result<int64_t> ParseLength(std::string_view line, int64_t limit, std::string_view what) {
  base::Result<int64_t> n = ParseNumber(Body(line));
  if (!n.ok()) return n;
  // ReadLine already turns the plain nil lines into this error; other spellings of -1, such as
  // "$-01", are caught here.
  if (n.value() == -1) return base::Error::Nil();
  if (n.value() < -1 || n.value() > limit) {
    std::string text = "redis: ";
    text += what;
    text += " out of range: ";
    text += base::Quote(Body(line));
    return base::Error::Malformed(std::move(text));
  }
  return n;
}

// A stream that ends after a bulk header has cut a value short, so the plain end-of-file error is
// replaced; other errors pass through.
base::Error InsideBulk(base::Error e) {
  return e.kind() == base::ErrorKind::kEof ? base::Error::UnexpectedEof() : std::move(e);
}

}  // namespace

// Only the outermost scope sets the counts, and only it lifts them again, so a scope opened inside
// another draws on what is left of the same budget.
ReplyReader::BudgetScope::BudgetScope(ReplyReader& reader)
    : reader_(reader), outermost_(!reader.budgeted_) {
  if (!outermost_) return;
  reader_.budgeted_ = true;
  reader_.elements_left_ = reader_.budget_.elements;
  reader_.bytes_left_ = reader_.budget_.bytes;
}

ReplyReader::BudgetScope::~BudgetScope() {
  if (!outermost_) return;
  reader_.budgeted_ = false;
  reader_.elements_left_ = kUnlimited;
  reader_.bytes_left_ = kUnlimited;
}

// Drops unconsumed bytes, a half-gathered line and all owed elements, so nothing of the old stream
// is taken for part of the next reply. The budget is not touched.
void ReplyReader::Reset() {
  start_ = end_ = 0;
  pending_ = 0;
  partial_line_.clear();
}

base::Status ReplyReader::Charge(std::size_t bytes) {
  // Compared before subtracting, so the count cannot fall below zero; a charge equal to what is
  // left still passes.
  if (bytes > bytes_left_) {
    return base::Error::Malformed("redis: reply has more than " + std::to_string(budget_.bytes) +
                                  " bytes");
  }
  bytes_left_ -= bytes;
  return base::Status::Ok();
}

base::Result<int64_t> ReplyReader::ArrayHeader(std::string_view line) {
  base::Result<int64_t> count = ParseLength(line, kMaxArrayLength, "array length");
  // ReadLine has already taken the header itself off the count, so a "*2" met with 3 elements owed
  // moves pending_ from 3 to 2 and then to 4. A nil or bad length adds nothing.
  if (count.ok()) pending_ += static_cast<uint64_t>(count.value());
  return count;
}

// Callers must leave end_ below kBufferSize, since a request for zero bytes could pass for the end
// of the stream.
base::Status ReplyReader::Fill() {
  base::Result<std::size_t> n = source_.ReadSome(buffer_.data() + end_, kBufferSize - end_);
  if (!n.ok()) return std::move(n).error();
  // A source that reads nothing would loop us forever; treat it as the end.
  if (n.value() == 0) return base::Error::Eof();
  // Clamped so that a source reporting more than was asked for cannot push end_ past the buffer.
  end_ += std::min(n.value(), kBufferSize - end_);
  return base::Status::Ok();
}

base::Result<std::string_view> ReplyReader::ReadRawLine() {
  // Marks how far the search for LF has come, so a line arriving in pieces is not searched again
  // from its start.
  std::size_t scanned = start_;
  for (;;) {
    const char* base = buffer_.data();
    if (const void* lf = std::memchr(base + scanned, '\n', end_ - scanned)) {
      std::size_t stop = static_cast<const char*>(lf) - base + 1;
      std::size_t size = stop - start_;
      if (partial_line_.empty()) {
        std::string_view line(base + start_, size);
        start_ = stop;
        return line;
      }
      if (partial_line_.size() + size > kMaxLineLength) break;
      partial_line_.append(base + start_, size);
      start_ = stop;
      // The line moves to long_line_, where the returned view stays good while partial_line_ is
      // emptied for the next one.
      long_line_.swap(partial_line_);
      partial_line_.clear();
      return std::string_view(long_line_);
    }
    // The LF is still missing, so exactly kMaxLineLength bytes are already too many here, whereas
    // a finished line gathered above may reach that length.
    if (partial_line_.size() + (end_ - start_) >= kMaxLineLength) break;
    // Makes room for Fill: an empty buffer starts over, a full one without an LF is moved to
    // partial_line_, and otherwise the unread tail slides to the front.
    if (start_ == end_) {
      start_ = end_ = 0;
    } else if (end_ == kBufferSize && start_ == 0) {
      partial_line_.append(base, end_);
      start_ = end_ = 0;
    } else if (start_ > 0) {
      std::memmove(buffer_.data(), base + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    scanned = end_;
    // On failure the bytes gathered so far stay in place, and a later call carries on with the
    // same line.
    if (base::Status s = Fill(); !s.ok()) return std::move(s).error();
  }
  return base::Error::Malformed("redis: reply line longer than " + std::to_string(kMaxLineLength) +
                                " bytes");
}

base::Result<std::string_view> ReplyReader::ReadLine() {
  base::Result<std::string_view> read = ReadRawLine();
  if (!read.ok()) return read;
  std::string_view line = read.value();
  // Counted before the line is judged, so a nil is also one element fewer owed. With nothing owed,
  // the line begins a top-level reply.
  if (pending_ > 0) --pending_;
  if (elements_left_ == 0) {
    return base::Error::Malformed("redis: reply has more than " + std::to_string(budget_.elements) +
                                  " elements");
  }
  --elements_left_;
  if (base::Status s = Charge(line.size()); !s.ok()) return std::move(s).error();
  // The shortest line is a type byte with CR LF; callers rely on this when they look at line[0] or
  // call Body.
  if (line.size() < 3 || line[line.size() - 2] != '\r') {
    return base::Error::Malformed("redis: invalid reply: " + base::Quote(line));
  }
  if (line == kNilBulk || line == kNilArray) return base::Error::Nil();
  return line;
}

base::Result<std::string_view> ReplyReader::ReadBulk(std::string_view line) {
  base::Result<int64_t> length = ParseLength(line, kMaxBulkLength, "bulk length");
  if (!length.ok()) return std::move(length).error();
  const auto size = static_cast<std::size_t>(length.value());
  // The data and the two bytes after it, which are taken without a look.
  const std::size_t need = size + 2;
  if (base::Status s = Charge(need); !s.ok()) return std::move(s).error();
  if (need <= kBufferSize) {
    // `line` may view the very bytes this move overwrites, so the length is taken from it
    // beforehand and it is not used afterwards.
    if (kBufferSize - start_ < need) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // Fill has room on each pass, because end_ - start_ < need <= kBufferSize - start_.
    while (end_ - start_ < need) {
      if (base::Status s = Fill(); !s.ok()) return InsideBulk(std::move(s).error());
    }
    std::string_view data(buffer_.data() + start_, size);
    start_ += need;
    return data;
  }
  // Larger than the buffer: grow with the bytes that come, not with the
  // length the peer claims.
  std::size_t filled = std::min(end_ - start_, need);
  long_bulk_.assign(buffer_.data() + start_, filled);
  start_ += filled;
  while (filled < need) {
    if (filled == long_bulk_.size()) {
      // Doubles, but by at least kBufferSize and not past `need`. Were kBufferSize 4096, with 1000
      // bytes filled and 10000 needed, the size would go to 5096 and then to 10000.
      long_bulk_.resize(filled + std::min(need - filled, std::max(kBufferSize, filled)));
    }
    base::Result<std::size_t> n =
        source_.ReadSome(long_bulk_.data() + filled, long_bulk_.size() - filled);
    if (!n.ok()) return InsideBulk(std::move(n).error());
    if (n.value() == 0) return base::Error::UnexpectedEof();
    filled += std::min(n.value(), long_bulk_.size() - filled);
  }
  // Cuts off the two bytes after the data, which were read only to bring the stream to the next
  // reply.
  long_bulk_.resize(size);
  return std::string_view(long_bulk_);
}

base::Status ReplyReader::DiscardBulk(std::string_view line) {
  base::Result<int64_t> length = ParseLength(line, kMaxBulkLength, "bulk length");
  if (!length.ok()) return std::move(length).error();
  std::size_t left = static_cast<std::size_t>(length.value()) + 2;
  if (base::Status s = Charge(left); !s.ok()) return s;
  for (;;) {
    std::size_t take = std::min(left, end_ - start_);
    start_ += take;
    left -= take;
    if (left == 0) return base::Status::Ok();
    // What the buffer held is used up, so Fill gets all of it again and a value of any permitted
    // length is dropped without being stored.
    start_ = end_ = 0;
    if (base::Status s = Fill(); !s.ok()) return InsideBulk(std::move(s).error());
  }
}

base::Result<std::string_view> ReplyReader::ReadText() {
  // Nearly every reply is "+OK\r\n" alone, read in one piece: taken here at
  // a glance, with the bookkeeping ReadLine would do. Outside a budget the
  // budget's counts need not fall.
  if (partial_line_.empty() && !budgeted_) {
    if (start_ == end_) {
      start_ = end_ = 0;
      if (base::Status s = Fill(); !s.ok()) return std::move(s).error();
    }
    // A shorter piece or a different reply is left unconsumed, and ReadLine below starts on the
    // same bytes.
    if (end_ - start_ >= kOk.size() &&
        std::memcmp(buffer_.data() + start_, kOk.data(), kOk.size()) == 0) {
      if (pending_ > 0) --pending_;
      std::string_view text(buffer_.data() + start_ + 1, 2);
      start_ += kOk.size();
      return text;
    }
  }
  base::Result<std::string_view> read = ReadLine();
  if (!read.ok()) return read;
  std::string_view line = read.value();
  switch (line[0]) {
    case '-':
      return base::Error::Server(Body(line));
    case '+':
    case ':':
      return Body(line);
    case '$':
      return ReadBulk(line);
    default:
      return Mismatch("redis: can't parse reply=", line, " reading string");
  }
}

base::Result<int64_t> ReplyReader::ReadInteger() {
  base::Result<std::string_view> read = ReadLine();
  if (!read.ok()) return std::move(read).error();
  std::string_view line = read.value();
  switch (line[0]) {
    case '-':
      return base::Error::Server(Body(line));
    case ':':
      return ParseNumber(Body(line));
    default:
      return Mismatch("redis: can't parse int reply: ", line);
  }
}

// Consumes the header alone. The elements are then owed in pending_, and the caller has to read or
// skip them before the next reply.
base::Result<int64_t> ReplyReader::ReadArrayLength() {
  base::Result<std::string_view> read = ReadLine();
  if (!read.ok()) return std::move(read).error();
  std::string_view line = read.value();
  switch (line[0]) {
    case '-':
      return base::Error::Server(Body(line));
    case '*':
      return ArrayHeader(line);
    default:
      return Mismatch("redis: can't parse array reply: ", line);
  }
}

base::Result<Reply> ReplyReader::ReadAny() {
  // One budget covers the whole tree, since the recursion stays inside this scope.
  BudgetScope budget(*this);
  return ReadAnyAt(1);
}

base::Result<Reply> ReplyReader::ReadAnyAt(int depth) {
  base::Result<std::string_view> read = ReadLine();
  if (!read.ok()) return std::move(read).error();
  std::string_view line = read.value();
  Reply reply;
  switch (line[0]) {
    case '-':
      return base::Error::Server(Body(line));
    case '+':
      reply.type = Reply::Type::kStatus;
      reply.text = Body(line);
      return reply;
    case ':': {
      base::Result<int64_t> n = ParseNumber(Body(line));
      if (!n.ok()) return std::move(n).error();
      reply.type = Reply::Type::kInteger;
      reply.integer = n.value();
      reply.text = Body(line);
      return reply;
    }
    case '$': {
      base::Result<std::string_view> data = ReadBulk(line);
      if (!data.ok()) return std::move(data).error();
      reply.type = Reply::Type::kBulk;
      reply.text = data.value();
      return reply;
    }
    case '*':
      break;
    default:
      return Mismatch("redis: can't parse ", line);
  }
  base::Result<int64_t> count = ArrayHeader(line);
  if (!count.ok()) return std::move(count).error();
  // Tested before any element is read, which bounds the recursion. The outermost array has depth
  // 1, so kMaxDepth nested arrays pass, and the innermost may still hold plain values.
  if (depth > kMaxDepth) {
    return base::Error::Malformed("redis: reply nested more than " + std::to_string(kMaxDepth) +
                                  " arrays deep");
  }
  reply.type = Reply::Type::kArray;
  // The count is the peer's claim: reserve a little, grow with what arrives.
  reply.elements.reserve(std::min<std::size_t>(count.value(), 16));
  for (int64_t i = 0; i < count.value(); ++i) {
    base::Result<Reply> element = ReadAnyAt(depth + 1);
    if (element.ok()) {
      reply.elements.push_back(std::move(element).value());
      continue;
    }
    base::Error e = std::move(element).error();
    // A nil or an error reply as an element leaves the stream in step, so it fills its slot and
    // the loop goes on. Any other error abandons the whole array.
    Reply& slot = reply.elements.emplace_back();
    if (e.kind() == base::ErrorKind::kNil) {
      slot.type = Reply::Type::kNil;
    } else if (e.kind() == base::ErrorKind::kServer) {
      slot.type = Reply::Type::kError;
      slot.text = e.text();
    } else {
      return e;
    }
  }
  return reply;
}

base::Status ReplyReader::Skip() {
  // With elements owed, the next reply is one of them and its nil or error is passed over;
  // otherwise it is a top-level reply, whose nil or error is returned.
  return SkipReplies(1, pending_ > 0);
}

base::Status ReplyReader::SkipElements(int64_t count) {
  return count > 0 ? SkipReplies(static_cast<uint64_t>(count), true) : base::Status::Ok();
}

base::Status ReplyReader::SkipReplies(uint64_t count, bool as_elements) {
  // Owed elements are a count, not a stack, so nesting costs nothing; the
  // replies are read once the count is down to what it was without them. A
  // top-level reply, or elements of an array read elsewhere, are owed here.
  pending_ = std::max(pending_, count);
  // Having read "*3", a skip of 2 runs until 1 is owed. If the first element is "*2", the count
  // goes 3, 2, 4, so its two elements are consumed before the second one brings it down to 1.
  const uint64_t done = pending_ - count;
  // True only for the first line of a top-level reply; all lines after it are elements.
  bool top = !as_elements;
  while (pending_ > done) {
    const bool nested = !top;
    top = false;
    base::Result<std::string_view> read = ReadLine();
    if (!read.ok()) {
      if (nested && read.error().kind() == base::ErrorKind::kNil) continue;
      return std::move(read).error();
    }
    std::string_view line = read.value();
    base::Status status;
    switch (line[0]) {
      case '-':
        if (nested) continue;
        return base::Error::Server(Body(line));
      case '+':
        continue;
      case ':':
        // Parsed only so that a malformed integer fails the skip; the value is dropped.
        status = ParseNumber(Body(line)).status();
        break;
      case '$':
        status = DiscardBulk(line);
        break;
      case '*':
        status = ArrayHeader(line).status();
        break;
      default:
        return Mismatch("redis: can't parse ", line);
    }
    if (!status.ok()) {
      // Reached by nil lengths that ReadLine does not recognise by their exact text; such an
      // element is already counted, so the loop just goes on.
      if (nested && status.error().kind() == base::ErrorKind::kNil) continue;
      return status;
    }
  }
  return base::Status::Ok();
}

}  // namespace cluster
