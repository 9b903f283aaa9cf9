#include "probe/process_signals.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace probe {
namespace {

struct Dumped {
  int signal;
  const char* headline;
};

constexpr Dumped kDumped[] = {
    {SIGQUIT, "SIGQUIT: quit"},
    {SIGILL, "SIGILL: illegal instruction"},
    {SIGTRAP, "SIGTRAP: trace/breakpoint trap"},
    {SIGABRT, "SIGABRT: abort"},
    {SIGBUS, "SIGBUS: bus error"},
    {SIGFPE, "SIGFPE: floating-point exception"},
    {SIGSEGV, "SIGSEGV: segmentation violation"},
    {SIGSTKFLT, "SIGSTKFLT: stack fault"},
    {SIGSYS, "SIGSYS: bad system call"},
};

constexpr int kCaught[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                           SIGXFSZ, SIGIO,   SIGPWR,  SIGWINCH,  SIGURG,  SIGCHLD};
constexpr int kFirstRealTime = 34;
constexpr int kLastRealTime = 64;

// Big enough for the unwinder and the symbol look-ups, also under ASan.
constexpr std::size_t kAltStackSize = 256 * 1024;
alignas(16) char alt_stack[kAltStackSize];

// Async-signal-safe from here to the handlers' end: write(2) and exits only.
void WriteAll(const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(STDERR_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void WriteText(const char* s) {
  WriteAll(s, std::strlen(s));
}

void WriteDecimal(long v) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  bool negative = v < 0;
  unsigned long u = negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) *--p = '-';
  WriteAll(p, static_cast<std::size_t>(end - p));
}

struct Trace {
  void** frames;
  int size;
  int count;
  bool own_frame_skipped;
};

_Unwind_Reason_Code TraceStep(_Unwind_Context* context, void* arg) {
  auto& trace = *static_cast<Trace*>(arg);
  if (!trace.own_frame_skipped) {
    trace.own_frame_skipped = true;
    return _URC_NO_REASON;
  }
  const _Unwind_Ptr ip = _Unwind_GetIP(context);
  if (ip == 0 || trace.count == trace.size) return _URC_END_OF_STACK;  // 0: the outermost
  trace.frames[trace.count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

// The caller's frames, by the unwinder linked into the probe: the C
// library's backtrace loads libgcc_s at run time, which costs every start
// a library load and its pages.
int Backtrace(void** frames, int size) {
  Trace trace{frames, size, 0, false};
  _Unwind_Backtrace(TraceStep, &trace);
  return trace.count;
}

void DumpAndExit(int signal) {
  // One dump per process: a second thread that faults meanwhile waits for
  // the first one's exit instead of interleaving its lines.
  static std::atomic<bool> dumping{false};
  if (dumping.exchange(true)) {
    for (;;) pause();
  }
  const char* headline = DumpHeadline(signal);
  WriteText(headline != nullptr ? headline : "signal");
  WriteText("\n\nthread ");
  WriteDecimal(syscall(SYS_gettid));
  WriteText(":\n");
  void* frames[64];
  int n = Backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  // Straight to the kernel: a sanitizer's exit hook, run from inside a
  // signal handler, would report the unjoined worker threads and replace
  // the status.
  syscall(SYS_exit_group, 2);
  _exit(2);
}

void DoNothing(int) {}

bool Set(int signal, void (*handler)(int), int flags, const sigset_t* mask = nullptr) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  if (mask != nullptr) {
    action.sa_mask = *mask;
  } else {
    sigemptyset(&action.sa_mask);
  }
  return sigaction(signal, &action, nullptr) == 0;
}

bool IgnoredAtStart(int signal) {
  struct sigaction old {};
  return sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

// A stack overflow leaves no room for the SIGSEGV handler on the thread's own
// stack. Kept if a runtime (a sanitizer) already set one up.
bool EnsureAltStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0) return false;
  if ((current.ss_flags & SS_DISABLE) == 0) return true;
  stack_t ours{};
  ours.ss_sp = alt_stack;
  ours.ss_size = sizeof alt_stack;
  return sigaltstack(&ours, nullptr) == 0;
}

}  // namespace

const char* DumpHeadline(int signal) {
  for (const Dumped& d : kDumped)
    if (d.signal == signal) return d.headline;
  return nullptr;
}

base::Status InstallProcessSignals() {
  std::string failed;
  auto note = [&failed](bool ok, int signal) {
    if (ok) return;
    if (!failed.empty()) failed += ' ';
    failed += std::to_string(signal);
  };

  sigset_t unblock;
  sigemptyset(&unblock);
  auto own = [&unblock](int signal) { sigaddset(&unblock, signal); };

  for (int s : {SIGINT, SIGHUP}) {
    if (!IgnoredAtStart(s)) note(Set(s, SIG_DFL, 0), s);
    own(s);
  }
  for (int s : {SIGTERM, SIGPIPE}) {
    note(Set(s, SIG_DFL, 0), s);
    own(s);
  }

  note(EnsureAltStack(), SIGSEGV);
  // A dump to a closed standard error fails its writes instead of ending the
  // process by another signal before it exits with status 2.
  sigset_t during_dump;
  sigfillset(&during_dump);
  for (const Dumped& d : kDumped) {
    note(Set(d.signal, DumpAndExit, SA_ONSTACK, &during_dump), d.signal);
    own(d.signal);
  }

  for (int s : kCaught) {
    note(Set(s, DoNothing, SA_RESTART), s);
    own(s);
  }
  for (int s = kFirstRealTime; s <= kLastRealTime; ++s) {
    note(Set(s, DoNothing, SA_RESTART), s);
    own(s);
  }

  note(pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr) == 0, 0);
  if (!failed.empty()) {
    return base::Error(base::ErrorKind::kOther, "cannot set signal dispositions: " + failed);
  }
  return base::Status::Ok();
}

}  // namespace probe
