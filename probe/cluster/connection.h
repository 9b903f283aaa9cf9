#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "probe/cluster/command_buffer.h"
#include "probe/cluster/reply_reader.h"
#include "probe/cluster/result.h"

namespace cluster {

// One open socket to a node with its two 4096-byte buffers. Every exchange
// runs under a write deadline and then a read deadline, each taken afresh
// from the monotonic clock (see Flush).
class Connection final : public ByteSource {
 public:
  ~Connection() override;  // closes the socket, sending nothing
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Frame commands here, then Flush.
  CommandBuffer& out() { return out_; }
  ReplyReader& reader() { return reader_; }

  // Sends the buffered commands in one write under the write deadline, then
  // arms the read deadline for the replies. Stamps the last use before the
  // write and again after it. Empties the buffer either way.
  Status Flush();

  // The reader's source: reads under the armed read deadline.
  Result<std::size_t> ReadSome(char* into, std::size_t size) override;

  // Wall-clock seconds of the last use (creation counts as one).
  int64_t last_use() const { return last_use_.load(std::memory_order_relaxed); }

  bool set_up = false;  // first-use set-up done
  bool pooled = false;  // counts toward the pool size

 private:
  friend class Dialer;
  Connection(int fd, std::string local, std::string remote, const base::Clock& clock,
             base::Duration read_timeout, base::Duration write_timeout);

  int fd_;
  std::string local_;  // for error texts: "read tcp <local>-><remote>: ..."
  std::string remote_;
  const base::Clock& clock_;
  base::Duration read_timeout_;
  base::Duration write_timeout_;
  base::MonoTime read_deadline_{};
  std::atomic<int64_t> last_use_;
  CommandBuffer out_;
  ReplyReader reader_{*this};
};

}  // namespace cluster
