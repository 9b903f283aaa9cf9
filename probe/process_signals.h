#pragma once

#include "base/result.h"

namespace probe {

// Sets the process's signal dispositions, once, before any thread exists:
// - SIGINT and SIGHUP kill by themselves, unless ignored at start (then they
//   stay ignored); SIGTERM and SIGPIPE always kill by themselves;
// - SIGQUIT and the fault signals (SIGABRT, SIGILL, SIGTRAP, SIGBUS, SIGFPE,
//   SIGSEGV, SIGSTKFLT, SIGSYS) write "<NAME>: <description>" and a backtrace
//   of the receiving thread to standard error, then exit with status 2;
// - SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,
//   SIGPWR, SIGWINCH, SIGURG, SIGCHLD and signals 34 to 64 are caught and do
//   nothing (SA_RESTART; blocking calls must still retry on EINTR);
// - job-control signals keep their defaults.
// Every signal named here is unblocked on the calling thread, so threads
// started later inherit an open mask whatever the parent left blocked.
// Fails only when the kernel refuses a disposition; the others are still set.
base::Status InstallProcessSignals();

// The dump's first line for a signal that writes one, without the newline;
// null for any other signal.
const char* DumpHeadline(int signal);

}  // namespace probe
