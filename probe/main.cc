#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "probe/process_signals.h"
#include "probe/run.h"

namespace {

// A descriptor 0, 1 or 2 that the parent left closed would be taken by the
// first socket, and the output lines would go into a node's connection as
// commands. /dev/null in its place drops them instead.
void OpenMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    int flags;
    do {
      flags = ::fcntl(fd, F_GETFD);
    } while (flags < 0 && errno == EINTR);
    if (flags >= 0 || errno != EBADF) continue;
    int opened;
    do {
      opened = ::open("/dev/null", O_RDWR);
    } while (opened < 0 && errno == EINTR);
    // The lowest free number is this one, as the lower ones are open. With
    // no /dev/null there is no safe place for the output at all.
    if (opened != fd) std::_Exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any socket or thread exists.
  OpenMissingStandardDescriptors();

  // Timers fire when due rather than up to 50 us late, so a 4 ms read
  // deadline ends at 4 ms. Before any thread exists, so every thread inherits
  // it; a refusal keeps the default slack.
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  // Before any thread exists, so every later thread inherits the mask. A
  // disposition the kernel refuses keeps the system's default.
  (void)probe::InstallProcessSignals();
  probe::Run(argc, argv);
}
