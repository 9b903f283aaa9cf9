#include <sys/prctl.h>

#include "probe/process_signals.h"
#include "probe/run.h"

int main(int argc, char** argv) {
  // Timers fire when due rather than up to 50 us late, so a 4 ms read
  // deadline ends at 4 ms. Before any thread exists, so every thread inherits
  // it; a refusal keeps the default slack.
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  // Before any thread exists, so every later thread inherits the mask. A
  // disposition the kernel refuses keeps the system's default.
  (void)probe::InstallProcessSignals();
  probe::Run(argc, argv);
}
