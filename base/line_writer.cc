#include "base/line_writer.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

// A reader of our output went away: end the way an unhandled SIGPIPE would,
// whatever disposition the process inherited.
[[noreturn]] void DieOfBrokenPipe() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // A SIGPIPE left pending by the failed write is delivered on unblocking.
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  raise(SIGPIPE);
  // Unreachable unless another thread re-ignored it meanwhile.
  _exit(128 + SIGPIPE);
}

// Waits until fd can take bytes; false when it never will.
bool WaitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int n = poll(&p, 1, -1);
    if (n > 0) return (p.revents & POLLNVAL) == 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

void WriteLine(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return;  // takes nothing and reports nothing: give up, not spin
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (WaitWritable(fd)) continue;
      return;
    }
    if (errno == EPIPE && (fd == STDOUT_FILENO || fd == STDERR_FILENO)) DieOfBrokenPipe();
    return;
  }
}

}  // namespace base
