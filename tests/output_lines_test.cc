/*
 * Checks the exact bytes of the failover line, the logger's lines and the error line. Texts are
 * compared directly where a function returns one, and through SmallPipe where it writes to a
 * descriptor. A manual clock and the UTC zone fix the time header.
 */
#include "probe/output_lines.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"

namespace probe {
namespace {

// Whatever was written to the pipe once its writing end is closed. The
// lines here are far below the pipe's capacity, so no reader thread is needed.
class SmallPipe {
 public:
  // EXPECT, because googletest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  SmallPipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~SmallPipe() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int fd() const { return fds_[1]; }
  // The writing end must be closed first: read gives 0, the end of the data, only when no writer
  // is left, and would block otherwise. The -1 keeps the destructor from closing the descriptor
  // again.
  std::string Finish() {
    close(fds_[1]);
    fds_[1] = -1;
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) != 0) {
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      // An interrupted read is tried again; any other error ends the loop with what was read so
      // far.
      if (n < 0 && errno != EINTR) break;
    }
    return got;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(FailoverMessageTest, PrintsMillisecondsAndEveryCounter) {
  struct Case {
    int64_t ms;
    cluster::PoolStats stats;
    const char* message;
  };
  // The largest values show that milliseconds print as 64-bit and the counters as unsigned:
  // 4294967295 printed as a signed 32-bit number would read -1.
  const Case cases[] = {
      {1234,
       {120, 7, 0, 6, 5, 0},
       "Failover: Client took 1234 ms to complete operation "
       "&{Hits:120 Misses:7 Timeouts:0 TotalConns:6 IdleConns:5 StaleConns:0}\n"},
      {2,
       {},
       "Failover: Client took 2 ms to complete operation "
       "&{Hits:0 Misses:0 Timeouts:0 TotalConns:0 IdleConns:0 StaleConns:0}\n"},
      {9223372036854775807,
       {4294967295, 4294967295, 4294967295, 4294967295, 4294967295, 4294967295},
       "Failover: Client took 9223372036854775807 ms to complete operation "
       "&{Hits:4294967295 Misses:4294967295 Timeouts:4294967295 TotalConns:4294967295 "
       "IdleConns:4294967295 StaleConns:4294967295}\n"},
      // Each counter in its own place.
      {-3,
       {1, 2, 3, 4, 5, 6},
       "Failover: Client took -3 ms to complete operation "
       "&{Hits:1 Misses:2 Timeouts:3 TotalConns:4 IdleConns:5 StaleConns:6}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FailoverMessage(c.ms, c.stats), c.message);
}

TEST(FailoverLineTest, HeaderThenMessageWithExactlyOneNewline) {
  testing_support::ManualClock clock(1704254706);  // 2024-01-03 04:05:06 UTC
  const base::TimeZone utc = base::TimeZone::Utc();
  SmallPipe err;
  StandardLogger logger(err.fd(), clock, &utc);
  // The message brings its own newline, so the logger adds none.
  WriteFailoverLine(1234, {120, 7, 0, 6, 5, 0}, logger);
  EXPECT_EQ(err.Finish(),
            "2024/01/03 04:05:06 Failover: Client took 1234 ms to complete operation "
            "&{Hits:120 Misses:7 Timeouts:0 TotalConns:6 IdleConns:5 StaleConns:0}\n");
}

TEST(StandardLoggerTest, AddsNewlineOnlyWhenMissing) {
  testing_support::ManualClock clock(1704254706);
  const base::TimeZone utc = base::TimeZone::Utc();
  SmallPipe err;
  StandardLogger logger(err.fd(), clock, &utc);
  // An empty message still makes a line: the header, then a newline.
  logger.Print("");
  logger.Print("no newline");
  logger.Print("one\n");
  logger.Print("two\n\n");
  EXPECT_EQ(err.Finish(),
            "2024/01/03 04:05:06 \n"
            "2024/01/03 04:05:06 no newline\n"
            "2024/01/03 04:05:06 one\n"
            "2024/01/03 04:05:06 two\n\n");
}

TEST(ErrorLineTest, TextUnchangedThenNewline) {
  struct Case {
    base::Error error;
    std::string line;
  };
  // The raw string holds backslashes and letters, not control characters; they go out as they are,
  // with no time header.
  const Case cases[] = {
      {base::Error::Server(""), "\n"},
      {base::Error::Server("MOVED 3999 127.0.0.1:6381"), "MOVED 3999 127.0.0.1:6381\n"},
      {base::Error::PoolTimeout(), "redis: connection pool timeout\n"},
      {base::Error::Malformed(R"(redis: can't parse "+OK\r\n")"),
       "redis: can't parse \"+OK\\r\\n\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorLine(c.error), c.line);
    // A new pipe for each case, since Finish closes the writing end.
    SmallPipe out;
    WriteErrorLine(c.error, out.fd());
    EXPECT_EQ(out.Finish(), c.line);
  }
}

}  // namespace
}  // namespace probe
