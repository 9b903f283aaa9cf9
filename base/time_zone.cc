#include "base/time_zone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace base {
namespace {

// Real zone files are a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxZoneFile = 1 << 20;

// A big-endian cursor whose reads do not check for the end: callers must ask Has about the whole
// stretch before reading or skipping it.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // Subtracting keeps a huge n from overflowing a sum; it relies on pos_ never passing the end.
  bool Has(uint64_t n) const { return n <= data_.size() - pos_; }
  std::string_view Bytes(std::size_t n) {
    std::string_view s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  uint8_t U8() { return static_cast<uint8_t>(data_[pos_++]); }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | U8();
    return v;
  }
  int64_t I64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | U8();
    return static_cast<int64_t>(v);
  }
  void Skip(uint64_t n) { pos_ += n; }
  std::string_view Rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

struct Header {
  char version;
  uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;

  // Bytes that follow the header, in 64-bit arithmetic because the counts come from the file. With
  // 8-byte times, 2 transitions, 1 type, 4 designation characters and nothing else it is 16 + 2 +
  // 6 + 4 = 28.
  uint64_t BodySize(int time_size) const {
    return uint64_t{timecnt} * time_size + timecnt + uint64_t{typecnt} * 6 + charcnt +
           uint64_t{leapcnt} * (time_size + 4) + isstdcnt + isutcnt;
  }
};

std::optional<Header> ReadHeader(Reader& in) {
  if (!in.Has(44)) return std::nullopt;
  if (in.Bytes(4) != "TZif") return std::nullopt;
  Header h{};
  h.version = static_cast<char>(in.U8());
  if (h.version != '\0' && h.version != '2' && h.version != '3' && h.version != '4')
    return std::nullopt;
  in.Skip(15);
  h.isutcnt = in.U32();
  h.isstdcnt = in.U32();
  h.leapcnt = in.U32();
  h.timecnt = in.U32();
  h.typecnt = in.U32();
  h.charcnt = in.U32();
  if (h.typecnt == 0 || h.typecnt > 256 || h.charcnt == 0) return std::nullopt;
  if ((h.isstdcnt != 0 && h.isstdcnt != h.typecnt) || (h.isutcnt != 0 && h.isutcnt != h.typecnt))
    return std::nullopt;
  return h;
}

}  // namespace

std::optional<TimeZone> TimeZone::FromTzif(std::string_view data) {
  Reader in(data);
  std::optional<Header> h = ReadHeader(in);
  if (!h) return std::nullopt;
  int time_size = 4;
  if (h->version != '\0') {
    // The 32-bit block first, then the same data with 64-bit times.
    if (!in.Has(h->BodySize(4))) return std::nullopt;
    in.Skip(h->BodySize(4));
    h = ReadHeader(in);
    if (!h) return std::nullopt;
    time_size = 8;
  }
  if (!in.Has(h->BodySize(time_size))) return std::nullopt;

  TimeZone zone;
  zone.transitions_.reserve(h->timecnt);
  for (uint32_t i = 0; i < h->timecnt; ++i) {
    // The cast restores the sign of 32-bit times before 1970: 0xffffffff is -1.
    int64_t t = time_size == 8 ? in.I64() : static_cast<int32_t>(in.U32());
    // OffsetAt searches by bisection, which needs ascending times.
    if (i > 0 && t <= zone.transitions_.back()) return std::nullopt;
    zone.transitions_.push_back(t);
  }
  zone.transition_types_.reserve(h->timecnt);
  for (uint32_t i = 0; i < h->timecnt; ++i) {
    uint8_t type = in.U8();
    if (type >= h->typecnt) return std::nullopt;
    zone.transition_types_.push_back(type);
  }
  zone.offsets_.clear();
  for (uint32_t i = 0; i < h->typecnt; ++i) {
    int32_t utoff = static_cast<int32_t>(in.U32());
    uint8_t isdst = in.U8();
    uint8_t desigidx = in.U8();
    if (utoff == INT32_MIN || isdst > 1 || desigidx >= h->charcnt) return std::nullopt;
    zone.offsets_.push_back(utoff);
  }
  // Designations, leap seconds and the standard/UT indicators are not needed:
  // the wall clock counts no leap seconds.
  in.Skip(uint64_t{h->charcnt} + uint64_t{h->leapcnt} * (time_size + 4) + h->isstdcnt + h->isutcnt);

  if (time_size == 8) {
    std::string_view rest = in.Rest();
    if (rest.empty() || rest[0] != '\n') return std::nullopt;
    std::size_t end = rest.find('\n', 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view footer = rest.substr(1, end - 1);
    // An empty footer is accepted and leaves the last transition's type in force from then on; a
    // non-empty one that does not parse rejects the whole file.
    if (!footer.empty()) {
      zone.footer_ = ZoneRule::Parse(footer);
      if (!zone.footer_) return std::nullopt;
    }
  }
  return zone;
}

std::optional<TimeZone> TimeZone::Load(const std::string& path) {
  // Non-blocking, so a FIFO under the name cannot hang the caller.
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string data;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) <= kMaxZoneFile;
  if (ok) {
    char buf[8192];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        data.append(buf, static_cast<std::size_t>(n));
        // The file can grow after fstat, so the cap is applied to the bytes read too.
        if (data.size() > kMaxZoneFile) ok = false;
        if (!ok) break;
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        ok = false;
        break;
      }
    }
  }
  close(fd);
  if (!ok) return std::nullopt;
  return FromTzif(data);
}

TimeZone TimeZone::FromRule(const ZoneRule& rule) {
  TimeZone zone;
  zone.footer_ = rule;
  return zone;
}

int32_t TimeZone::OffsetAt(int64_t t) const {
  if (transitions_.empty()) return footer_ ? footer_->OffsetAt(t) : offsets_[0];
  if (t < transitions_.front()) return offsets_[0];
  if (t >= transitions_.back() && footer_) return footer_->OffsetAt(t);
  // Finds the first transition after t; the one before it rules. With transitions at 100 and 200,
  // t = 100 gives index 1 - 1 = 0, so a transition counts from its own second.
  auto after = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  return offsets_[transition_types_[static_cast<std::size_t>(after - transitions_.begin()) - 1]];
}

}  // namespace base
