// Drives the reply reader with hostile bytes. The first eight input bytes are
// the plan: four chunk sizes for the source, then four bytes of reading steps
// (two per byte); the rest is the stream. Two plan bits pick a small budget
// for built replies, so that its end is reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "probe/cluster/reply_reader.h"

namespace {

constexpr std::size_t kPlanSize = 8;

// Small sizes most of the time, now and then one past the input buffer.
std::size_t ChunkSize(uint8_t b) {
  return b < 192 ? 1 + b % 16 : 1 + (b - 192) * 80;
}

class FuzzSource final : public cluster::ByteSource {
 public:
  FuzzSource(const uint8_t* data, std::size_t size, const uint8_t* plan, bool timeout)
      : data_(data), size_(size), plan_(plan), timeout_(timeout) {}

  base::Result<std::size_t> ReadSome(char* into, std::size_t size) override {
    if (at_ == size_) {
      if (timeout_) return base::Error::Socket("read tcp a->b", "i/o timeout");
      return base::Error::Eof();
    }
    std::size_t n = ChunkSize(plan_[chunk_++ % 4]);
    if (n > size) n = size;
    if (n > size_ - at_) n = size_ - at_;
    std::memcpy(into, data_ + at_, n);
    at_ += n;
    return n;
  }

  bool done() const { return at_ == size_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  const uint8_t* plan_;
  bool timeout_;
  std::size_t at_ = 0;
  std::size_t chunk_ = 0;
};

// Walks a reply tree so every field is touched.
std::size_t Weigh(const cluster::Reply& r, int depth) {
  if (depth > cluster::ReplyReader::kMaxDepth + 1) std::abort();
  std::size_t n = r.text.size() + 1;
  for (const cluster::Reply& e : r.elements) n += Weigh(e, depth + 1);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < kPlanSize) return 0;
  const uint8_t* plan = data;
  FuzzSource source(data + kPlanSize, size - kPlanSize, plan, (plan[4] & 0x80) != 0);
  cluster::ReplyBudget budget = cluster::ReplyReader::kReplyBudget;
  if (plan[5] & 0x80) budget.elements = 1 + plan[0] % 32;
  if (plan[6] & 0x80) budget.bytes = 1 + plan[1] * 8u;
  cluster::ReplyReader reader(source, budget);
  // Every step that does not fail on the source consumes at least one byte,
  // so this many steps always reach the end of the stream.
  const std::size_t max_steps = size + 2;
  for (std::size_t i = 0; i < max_steps; ++i) {
    const uint8_t b = plan[4 + (i / 2) % 4];
    const int step = (i % 2 == 0 ? b : b >> 4) % 8;
    base::ErrorKind kind = base::ErrorKind::kOther;
    bool failed = false;
    // A whole reply read from its start leaves none of it owed.
    const bool at_start = !reader.MidReply();
    switch (step) {
      case 0: {
        auto r = reader.ReadText();
        if (!r.ok()) failed = true, kind = r.error().kind();
        break;
      }
      case 1: {
        auto r = reader.ReadInteger();
        if (!r.ok()) failed = true, kind = r.error().kind();
        break;
      }
      case 2: {
        auto r = reader.ReadArrayLength();
        if (!r.ok()) failed = true, kind = r.error().kind();
        break;
      }
      case 3:
      case 4: {
        auto r = reader.ReadAny();
        if (r.ok()) {
          Weigh(r.value(), 1);
          if (at_start && reader.MidReply()) std::abort();
        } else {
          failed = true, kind = r.error().kind();
        }
        break;
      }
      case 5: {
        auto s = reader.Skip();
        if (!s.ok()) failed = true, kind = s.error().kind();
        if (s.ok() && at_start && reader.MidReply()) std::abort();
        break;
      }
      case 6: {
        auto s = reader.SkipRest();
        if (!s.ok()) failed = true, kind = s.error().kind();
        if (s.ok() && reader.MidReply()) std::abort();
        break;
      }
      default:
        if (reader.Buffered() >
            cluster::ReplyReader::kMaxLineLength + cluster::ReplyReader::kBufferSize) {
          std::abort();
        }
        if (i % 3 == 0) reader.Reset();
        continue;
    }
    (void)failed;
    if (kind == base::ErrorKind::kEof || kind == base::ErrorKind::kUnexpectedEof ||
        kind == base::ErrorKind::kSocket) {
      if (!source.done()) std::abort();  // the source only fails at its end
      break;
    }
  }
  return 0;
}
