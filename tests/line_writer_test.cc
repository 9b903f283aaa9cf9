/*
 * Tests WriteLine against real descriptors: whole lines, partial and interrupted writes, failures,
 * and pipes that nobody reads. The first tests run it in this process and compare what comes out
 * at the other end, with a thread wherever writer and reader must make progress together. The
 * broken-pipe cases run in a child process, because the expected result for standard output and
 * standard error is death by SIGPIPE.
 */
#include "base/line_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/subprocess.h"

namespace base {
namespace {

// The alphabet over and over, so a lost or repeated block shows: 4096 bytes are 157 alphabets and
// 14 letters, and the text after the gap would be shifted.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Reads until end of stream.
std::string Drain(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    // An error other than EINTR ends the reading like end of stream, with the bytes so far
    // returned.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return got;
    }
  }
}

TEST(WriteLineTest, ShortLineGoesOutInOneWrite) {
  // Each write on a packet socket is one packet, so the reader sees the calls.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  const std::string line = "Failover: Client took 3 ms\n";
  WriteLine(sv[0], line);
  WriteLine(sv[0], "");  // nothing at all, not an empty packet
  close(sv[0]);

  char buf[256];
  ssize_t n = recv(sv[1], buf, sizeof buf, 0);
  // A failed recv gives -1, which must not be turned into a huge length.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0)), line);
  EXPECT_EQ(recv(sv[1], buf, sizeof buf, 0), 0);  // end of stream, no second packet
  close(sv[1]);
}

TEST(WriteLineTest, ContinuesPartialWritesAndWaitsOnFullNonBlockingPipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // A small pipe forces many rounds: at 4096 bytes, the line of 1 MiB fills it 256 times.
  fcntl(p[1], F_SETPIPE_SZ, 4096);
  ASSERT_EQ(fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK), 0);

  const std::string line = Pattern(1 << 20);
  std::string got;
  std::thread reader([&] {
    // Slow enough that the writer meets EAGAIN and partial writes many times.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = Drain(p[0]);
  });
  WriteLine(p[1], line);
  // Has to come before the join, since the reader stops only when the write end is closed.
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_EQ(got.size(), line.size());
  // Compared inside EXPECT_TRUE so that a failure doesn't print a megabyte of text.
  EXPECT_TRUE(got == line);
}

// Raised by the signal handler on the writer thread and read by the test thread.
std::atomic<int> interrupts{0};
void CountInterrupt(int) {
  interrupts.fetch_add(1);
}

TEST(WriteLineTest, RetriesWriteInterruptedBySignal) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = CountInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked write returns EINTR or a short count
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  interrupts = 0;

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  fcntl(p[1], F_SETPIPE_SZ, 4096);
  // Fill the pipe so the write blocks before taking any byte.
  const std::string filler(static_cast<std::size_t>(fcntl(p[1], F_GETPIPE_SZ)), '#');
  ASSERT_EQ(write(p[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

  const std::string line = Pattern(200'000);
  std::thread writer([&] {
    WriteLine(p[1], line);
    // Closed by the writer itself, as the test thread is then draining and needs the end of the
    // stream.
    close(p[1]);
  });
  // Nothing is drained until the signals are sent, so the writer can't finish and its thread
  // handle stays valid.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pthread_kill(writer.native_handle(), SIGUSR1);
  }
  std::string got = Drain(p[0]);
  writer.join();
  close(p[0]);
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_GE(interrupts.load(), 1);
  ASSERT_EQ(got.size(), filler.size() + line.size());
  EXPECT_TRUE(got.substr(filler.size()) == line);
}

TEST(WriteLineTest, DropsOtherFailuresSilently) {
  int p[2];
  // There is nothing to compare: the test passes if both calls return.
  ASSERT_EQ(pipe(p), 0);
  WriteLine(p[0], "to a read end\n");  // EBADF
  WriteLine(-1, "to no descriptor\n");
  close(p[0]);
  close(p[1]);
}

// How a child ended: its exit status, or minus the signal that ended it.
int RunChild(const std::function<void()>& body) {
  const testing_support::Outcome o =
      testing_support::Run({.body = body, .timeout = std::chrono::seconds(10)});
  // One number holds both outcomes: 0 is a normal exit, and -SIGPIPE is death by that signal.
  return o.signal != 0 ? -o.signal : o.exit_status;
}

// How the child treats SIGPIPE before it writes; kDefault leaves it as inherited.
enum class PipeSignal { kDefault, kIgnored, kBlocked };

struct BrokenPipeCase {
  const char* name;
  int fd;
  PipeSignal disposition;
  int ending;
};

// GoogleTest finds this through the namespace of the type and shows the case by name instead of as
// raw bytes.
void PrintTo(const BrokenPipeCase& c, std::ostream* os) {
  *os << c.name;
}

class WriteLineBrokenPipeTest : public testing::TestWithParam<BrokenPipeCase> {};

TEST_P(WriteLineBrokenPipeTest, EndsProcessOnlyForStandardStreams) {
  const BrokenPipeCase& c = GetParam();
  int ending = RunChild([&] {
    if (c.disposition == PipeSignal::kIgnored) signal(SIGPIPE, SIG_IGN);
    if (c.disposition == PipeSignal::kBlocked) {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGPIPE);
      sigprocmask(SIG_BLOCK, &s, nullptr);
    }
    int p[2];
    if (pipe(p) != 0) _exit(3);
    // With the only read end closed, a write to the pipe fails with EPIPE.
    close(p[0]);
    // Done in the child, so the test's own standard streams stay intact. Exit codes 3 and 4 keep a
    // failed set-up apart from the expected 0.
    if (dup2(p[1], c.fd) < 0) _exit(4);
    WriteLine(c.fd, "nobody reads this\n");
    // Reached only if WriteLine returns. For standard streams it must not, even where SIGPIPE is
    // ignored or blocked and a plain write would merely report an error.
    _exit(0);
  });
  EXPECT_EQ(ending, c.ending);
}

// The last argument names each test after its case, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteLineBrokenPipeTest,
    testing::Values(BrokenPipeCase{"StdoutIgnored", STDOUT_FILENO, PipeSignal::kIgnored, -SIGPIPE},
                    BrokenPipeCase{"StdoutBlocked", STDOUT_FILENO, PipeSignal::kBlocked, -SIGPIPE},
                    BrokenPipeCase{"StdoutDefault", STDOUT_FILENO, PipeSignal::kDefault, -SIGPIPE},
                    BrokenPipeCase{"StderrIgnored", STDERR_FILENO, PipeSignal::kIgnored, -SIGPIPE},
                    // Any other descriptor only loses the line.
                    BrokenPipeCase{"OtherIgnored", 9, PipeSignal::kIgnored, 0},
                    BrokenPipeCase{"OtherBlocked", 9, PipeSignal::kBlocked, 0}),
    [](const testing::TestParamInfo<BrokenPipeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace base
