#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "probe/cluster/reply_reader.h"

namespace testing_support {

// Canned bytes as a socket would deliver them: in chunks of chosen sizes (the
// last size repeating; none means all at once), each read taking at most one
// chunk, then the chosen error for every read after the last byte.
class CannedSource final : public cluster::ByteSource {
 public:
  explicit CannedSource(std::string bytes, std::vector<std::size_t> chunks = {},
                        base::Error end = base::Error::Eof());

  base::Result<std::size_t> ReadSome(char* into, std::size_t size) override;

  // ReadSome calls so far, the failing ones included.
  std::size_t reads() const { return reads_; }
  // Bytes not delivered yet.
  std::size_t remaining() const { return bytes_.size() - at_; }

  // A socket read time-out as the connection layer reports it.
  static base::Error Timeout();

 private:
  std::string bytes_;
  std::vector<std::size_t> chunks_;
  base::Error end_;
  std::size_t at_ = 0;
  std::size_t chunk_ = 0;       // index into chunks_
  std::size_t chunk_left_ = 0;  // of the current chunk, when a read took part of it
  std::size_t reads_ = 0;
};

// What `parse` reads from `bytes` delivered in chunks of `chunk` bytes.
template <typename Parse>
auto ParseCanned(std::string bytes, std::size_t chunk, Parse parse) {
  CannedSource source(std::move(bytes), {chunk});
  cluster::ReplyReader reader(source);
  return parse(reader);
}

}  // namespace testing_support
