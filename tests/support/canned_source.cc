/*
 * Plays back a fixed byte string in chosen chunk sizes and then keeps returning the chosen error,
 * which lets parser tests control where reads split.
 */
#include "tests/support/canned_source.h"

#include <algorithm>
#include <cstring>

namespace testing_support {

CannedSource::CannedSource(std::string bytes, std::vector<std::size_t> chunks, base::Error end)
    : bytes_(std::move(bytes)), chunks_(std::move(chunks)), end_(std::move(end)) {}

base::Result<std::size_t> CannedSource::ReadSome(char* into, std::size_t size) {
  ++reads_;
  if (at_ == bytes_.size()) return end_;
  if (chunk_left_ == 0) {
    if (chunks_.empty()) {
      chunk_left_ = bytes_.size() - at_;
    } else {
      // A size of 0 is raised to 1 so that reads still advance: sizes {3, 0} over 5 bytes give 3,
      // 1, 1.
      chunk_left_ = std::max<std::size_t>(1, chunks_[std::min(chunk_, chunks_.size() - 1)]);
      ++chunk_;
    }
  }
  std::size_t n = std::min({size, chunk_left_, bytes_.size() - at_});
  std::memcpy(into, bytes_.data() + at_, n);
  at_ += n;
  chunk_left_ -= n;
  return n;
}

base::Error CannedSource::Timeout() {
  return base::Error::Socket("read tcp 127.0.0.1:50000->127.0.0.1:7000", "i/o timeout");
}

}  // namespace testing_support
