#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "probe/cluster/command_buffer.h"
#include "probe/cluster/reply_reader.h"

namespace cluster {

// One open socket to a node with its two 4096-byte buffers. Every exchange
// runs under a write deadline and then a read deadline, each taken afresh
// from the monotonic clock (see Flush).
class Connection final : public ByteSource {
 public:
  ~Connection() override = default;  // closes the socket, sending nothing
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Frame commands here, then Flush.
  CommandBuffer& out() { return out_; }
  ReplyReader& reader() { return reader_; }

  // Sends the buffered commands in one write under the write deadline, then
  // arms the read deadline for the replies. Stamps the last use before the
  // write and again after it. Empties the buffer either way.
  base::Status Flush();

  // The reader's source: reads under the armed read deadline, which the
  // whole reply must meet. Over TCP, bytes the kernel took in by the deadline
  // count as in time even when this thread gets to them later; a Unix socket
  // gives no arrival times, so there the clock alone decides.
  base::Result<std::size_t> ReadSome(char* into, std::size_t size) override;

  // Wall-clock seconds of the last use (creation counts as one).
  int64_t last_use() const { return last_use_.load(std::memory_order_relaxed); }

 private:
  friend class Dialer;
  friend class ConnectionPool;
  // `network` is "tcp" or "unix"; `local` and `remote` as error texts show them.
  Connection(base::UniqueFd socket, std::string_view network, std::string_view local,
             std::string_view remote, const base::Clock& clock, base::Duration read_timeout,
             base::Duration write_timeout);

  // Ends the stream in both directions while another thread may still be
  // using the socket; its reads and writes then fail at once. The descriptor
  // stays open until destruction, so it cannot be reused under that thread.
  void Shutdown();

  // Waits until the socket is ready for `events` or the deadline passes;
  // `left` is the time to the deadline as the caller last read the clock.
  base::Status WaitReady(short events, base::MonoTime deadline, base::Duration left,
                         const std::string& prefix);
  // One read once the clock says the read deadline has passed.
  base::Result<std::size_t> ReadLate(char* into, std::size_t size);
  base::Error ReadTimeout() const;
  void StampLastUse();

  base::UniqueFd socket_;
  const int fd_;  // socket_'s descriptor, as the exchange reads it
  // "read tcp <local>-><remote>", "write tcp <local>-><remote>"
  std::string read_prefix_;
  std::string write_prefix_;
  const base::Clock& clock_;
  base::Duration read_timeout_;
  base::Duration write_timeout_;
  base::MonoTime read_deadline_{};
  // Set by Flush: the reply cannot be there yet, so the first read waits first.
  bool await_reply_ = false;
  // The kernel stamps each TCP segment with its arrival (wall-clock) time.
  bool arrival_stamped_ = false;
  std::atomic<int64_t> last_use_;
  CommandBuffer out_;
  ReplyReader reader_{*this};
};

}  // namespace cluster
