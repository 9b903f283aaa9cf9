#pragma once

#include <string_view>

namespace base {

// Writes the bytes to fd whole: one write call when the descriptor takes them
// all, continued after partial writes, EINTR and EAGAIN. Any failure drops the
// rest silently, except a broken pipe on standard output or standard error,
// which ends the process by SIGPIPE even when SIGPIPE is ignored or blocked.
// Nothing is buffered.
void WriteLine(int fd, std::string_view bytes);

}  // namespace base
