/*
 * Checks the client logger by what arrives at the far end of a pipe: the exact text of a line,
 * redirection of the default logger, and whole lines under concurrent writers. Each test logs
 * first and then calls Finish, which closes the pipe and hands over the collected text.
 */
#include "probe/cluster/client_logger.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"

namespace cluster {
namespace {

// A pipe whose reading end is drained on a thread of its own.
class CapturedPipe {
 public:
  CapturedPipe() {
    if (pipe(fds_) != 0) ADD_FAILURE() << "pipe: " << errno;
    // A pipe holds a limited amount, so without a reader running alongside, a large write would
    // block the test for good.
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = read(fds_[0], buf, sizeof buf);
        if (n > 0) {
          got_.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          return;
        }
      }
    });
  }
  ~CapturedPipe() { Finish(); }

  int fd() const { return fds_[1]; }
  // Everything written, once the writing end is closed.
  const std::string& Finish() {
    if (fds_[1] >= 0) {
      // The order matters: the reader sees end of file only once the writing end is closed, so
      // joining earlier would hang. After the join nothing else touches got_ or the reading end.
      // The -1 makes a second call, such as the destructor's, skip all this.
      close(fds_[1]);
      fds_[1] = -1;
      reader_.join();
      close(fds_[0]);
    }
    return got_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string got_;
};

TEST(ClientLoggerTest, WritesPrefixHeaderPositionAndMessage) {
  testing_support::ManualClock clock(1'700'000'000);  // 2023-11-14 22:13:20 UTC
  const base::TimeZone utc = base::TimeZone::Utc();
  CapturedPipe out;
  ClientLogger logger(out.fd(), clock, &utc);

  // The expected positions count from here, so the three calls must stay on the three lines
  // directly below.
  const int line = __LINE__ + 1;
  logger.Log("Conn has unread data");
  logger.Log("ends with its own newline\n");
  logger.Log("");
  const std::string at = "client_logger_test.cc:" + std::to_string(line);
  EXPECT_EQ(out.Finish(),
            "redis: 2023/11/14 22:13:20 " + at + ": Conn has unread data\n" +
                "redis: 2023/11/14 22:13:20 client_logger_test.cc:" + std::to_string(line + 1) +
                ": ends with its own newline\n" +
                "redis: 2023/11/14 22:13:20 client_logger_test.cc:" + std::to_string(line + 2) +
                ": \n");
}

TEST(ClientLoggerTest, DefaultLoggerCanBeRedirected) {
  CapturedPipe out;
  ClientLogger& logger = ClientLogger::Default();
  // Redirect returns the descriptor it replaces. The old one is put back before the pipe closes,
  // so the shared logger is not left with a closed descriptor.
  const int old = logger.Redirect(out.fd());
  const int line = __LINE__ + 1;
  LogClientLine("info for cmd=set not found");
  EXPECT_EQ(logger.Redirect(old), out.fd());

  const std::string got = out.Finish();
  // Prefix 7, date and time with a blank 20, file name and colon, line digits, ": " 2, message 26,
  // newline 1. The time itself is not compared, hence the substr from 7 + 20 = 27 below.
  ASSERT_EQ(got.size(), 7 + 20 + std::string("client_logger_test.cc:").size() +
                            std::to_string(line).size() + 2 + 26 + 1)
      << got;
  EXPECT_EQ(got.substr(0, 7), "redis: ");
  EXPECT_EQ(got.substr(27),
            "client_logger_test.cc:" + std::to_string(line) + ": info for cmd=set not found\n");
}

TEST(ClientLoggerTest, LinesFromManyThreadsStayWhole) {
  // Lines larger than the pipe go out in several writes; the lock keeps
  // another thread's line from landing between them.
  testing_support::ManualClock clock;
  const base::TimeZone utc = base::TimeZone::Utc();
  CapturedPipe out;
  ClientLogger logger(out.fd(), clock, &utc);
  constexpr int kThreads = 4, kLines = 5;
  const std::size_t kBody = 200'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger.Log(std::string(kBody, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream lines(out.Finish());
  std::map<char, int> seen;
  std::string line;
  while (std::getline(lines, line)) {
    // Bodies are runs of a single letter, so the last ": " is the one that ends the header.
    const std::size_t body_at = line.rfind(": ") + 2;
    ASSERT_EQ(line.size() - body_at, kBody);
    const char c = line[body_at];
    ASSERT_EQ(line.find_first_not_of(c, body_at), std::string::npos) << "interleaved line";
    ++seen[c];
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [c, n] : seen) EXPECT_EQ(n, kLines) << c;
}

}  // namespace
}  // namespace cluster
