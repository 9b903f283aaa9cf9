#include "probe/process_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/subprocess.h"

namespace probe {
namespace {

using testing_support::Outcome;

// Runs `before` (the state the process inherited), installs the signals, then
// runs `body` in a forked child whose standard error the test reads back.
Outcome InChild(const std::function<void()>& before, const std::function<void()>& body) {
  return testing_support::Run({.body = [&] {
    before();
    if (!InstallProcessSignals().ok()) _exit(90);
    body();
  }});
}

void Nothing() {}

TEST(ProcessSignalsTest, DumpSignalsWriteTheirHeadlineAndABacktraceThenExitTwo) {
  const struct {
    int signal;
    const char* headline;
  } cases[] = {
      {SIGQUIT, "SIGQUIT: quit"},
      {SIGABRT, "SIGABRT: abort"},
      {SIGILL, "SIGILL: illegal instruction"},
      {SIGTRAP, "SIGTRAP: trace/breakpoint trap"},
      {SIGBUS, "SIGBUS: bus error"},
      {SIGFPE, "SIGFPE: floating-point exception"},
      {SIGSEGV, "SIGSEGV: segmentation violation"},
      {SIGSTKFLT, "SIGSTKFLT: stack fault"},
      {SIGSYS, "SIGSYS: bad system call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headline);
    EXPECT_STREQ(DumpHeadline(c.signal), c.headline);
    Outcome end = InChild(Nothing, [&] { raise(c.signal); });
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.exit_status, 2);
    EXPECT_EQ(end.err.substr(0, end.err.find('\n') + 1), std::string(c.headline) + "\n");
    // The backtrace: one line a frame after the thread line.
    EXPECT_NE(end.err.find("\nthread "), std::string::npos);
    EXPECT_GT(std::count(end.err.begin(), end.err.end(), '\n'), 4);
    // Named from the dynamic symbol table, up to the program's entry.
    EXPECT_NE(end.err.find("(main+0x"), std::string::npos) << end.err;
  }
  EXPECT_EQ(DumpHeadline(SIGUSR1), nullptr);
}

// Far beyond any stack; volatile so the compiler neither sees the bound nor
// folds the frames away.
volatile long deep_limit = 1L << 40;

// Each call holds at least 1 KiB, so reaching 2^40 calls would take 2^50 bytes of stack. The
// addition after the recursive call keeps it from being a tail call.
int Deep(volatile char* above, long depth) {
  volatile char frame[1024];
  frame[0] = above != nullptr ? above[0] : 1;
  if (depth >= deep_limit) return frame[0];
  return Deep(frame, depth + 1) + frame[0];
}

TEST(ProcessSignalsTest, StackOverflowStillGetsItsDump) {
  Outcome end = InChild(Nothing, [] { (void)Deep(nullptr, 0); });
  EXPECT_EQ(end.exit_status, 2);
  EXPECT_EQ(end.err.substr(0, 32), "SIGSEGV: segmentation violation\n");
}

TEST(ProcessSignalsTest, CaughtSignalsHaveNoEffect) {
  for (int s : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR,
                SIGWINCH, SIGURG, SIGCHLD, 34, 50, 64}) {
    SCOPED_TRACE(s);
    Outcome end = InChild(Nothing, [s] { raise(s); });
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_EQ(end.err, "");
  }
}

TEST(ProcessSignalsTest, EndingSignalsFollowTheStateAtStart) {
  enum class AtStart { kDefault, kIgnored, kBlocked };
  const struct {
    int signal;
    AtStart at_start;
    int killed_by;  // 0: the process carries on
  } cases[] = {
      {SIGINT, AtStart::kDefault, SIGINT},   {SIGINT, AtStart::kIgnored, 0},
      {SIGHUP, AtStart::kDefault, SIGHUP},   {SIGHUP, AtStart::kIgnored, 0},
      {SIGTERM, AtStart::kDefault, SIGTERM}, {SIGTERM, AtStart::kIgnored, SIGTERM},
      {SIGTERM, AtStart::kBlocked, SIGTERM}, {SIGPIPE, AtStart::kIgnored, SIGPIPE},
      {SIGINT, AtStart::kBlocked, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << strsignal(c.signal) << " at start " << static_cast<int>(c.at_start));
    auto before = [&c] {
      if (c.at_start == AtStart::kIgnored) signal(c.signal, SIG_IGN);
      if (c.at_start == AtStart::kBlocked) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, c.signal);
        sigprocmask(SIG_BLOCK, &one, nullptr);
      }
    };
    Outcome end = InChild(before, [&c] { raise(c.signal); });
    EXPECT_EQ(end.signal, c.killed_by);
    if (c.killed_by == 0) {
      EXPECT_EQ(end.exit_status, 0);
    }
    EXPECT_EQ(end.err, "");
  }
}

TEST(ProcessSignalsTest, CaughtSignalsRestartBlockingCalls) {
  // A read on an empty pipe that SIGUSR1 interrupts resumes instead of
  // failing with EINTR; the writer end closing then ends it.
  Outcome end = InChild(Nothing, [] {
    int p[2];
    if (pipe(p) != 0) _exit(91);
    pid_t parent = getpid();
    if (fork() == 0) {
      usleep(50'000);  // let the read start blocking
      kill(parent, SIGUSR1);
      usleep(50'000);
      _exit(0);  // closes the writing end
    }
    close(p[1]);
    // The grandchild holds the only writing end.
    char c;
    ssize_t n = read(p[0], &c, 1);
    _exit(n == 0 ? 0 : 92);
  });
  EXPECT_EQ(end.exit_status, 0);
}

}  // namespace
}  // namespace probe
