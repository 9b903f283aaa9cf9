#include "probe/process_signals.h"
#include "probe/run.h"

int main(int argc, char** argv) {
  // Before any thread exists, so every later thread inherits the mask. A
  // disposition the kernel refuses keeps the system's default.
  (void)probe::InstallProcessSignals();
  probe::Run(argc, argv);
}
