#include "probe/write_loop.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"

namespace probe {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Plays scripted statistics reads and writes in order, each taking its time
// on the manual clock, and notes every call, as does the output below, in one
// shared log so the tests see the order of reads, writes and lines. Reads past
// the script give zeros.
class FakeClient {
 public:
  struct Read {
    uint32_t misses = 0;
    nanoseconds takes{0};
  };
  struct Write {
    nanoseconds takes{0};
    std::optional<base::Error> error;
  };

  FakeClient(testing_support::ManualClock& clock, std::vector<std::string>& log)
      : clock_(clock), log_(log) {}

  // Replaces whatever an earlier script left and restarts the numbering of reads, so "read 3"
  // means the third read of the current script.
  void Script(std::vector<Read> reads, std::vector<Write> writes) {
    reads_.assign(reads.begin(), reads.end());
    writes_.assign(writes.begin(), writes.end());
    read_count_ = 0;
  }
  // True once each scripted step was used. Calls beyond the script don't show here, because they
  // leave the queues empty; they show only in the log.
  bool Done() const { return reads_.empty() && writes_.empty(); }

  cluster::PoolStats Stats() {
    log_.push_back("stats");
    cluster::PoolStats s;
    // Zero misses and no clock movement: an unscripted pass sees no rise in misses.
    if (reads_.empty()) return s;
    clock_.Advance(reads_.front().takes);
    s.Misses = reads_.front().misses;
    s.Hits = static_cast<uint32_t>(++read_count_);
    reads_.pop_front();
    return s;
  }

  base::Status Set(const cluster::Context&, std::string_view key, std::string_view value,
                   base::Duration expiration) {
    log_.push_back("set " + std::string(key) + " " + std::string(value) + " " +
                   std::to_string(expiration.count()));
    if (writes_.empty()) return base::Status::Ok();
    Write w = writes_.front();
    writes_.pop_front();
    clock_.Advance(w.takes);
    if (w.error) return *w.error;
    return base::Status::Ok();
  }

 private:
  testing_support::ManualClock& clock_;
  std::vector<std::string>& log_;
  std::deque<Read> reads_;
  std::deque<Write> writes_;
  int read_count_ = 0;
};

class RecordedOutput final : public LoopOutput {
 public:
  explicit RecordedOutput(std::vector<std::string>& log) : log_(log) {}
  void ErrorLine(const base::Error& error) override { log_.push_back("error " + error.text()); }
  void FailoverLine(int64_t ms, const cluster::PoolStats& stats) override {
    // Hits numbers the reads, so the line shows which reading it got.
    log_.push_back("failover " + std::to_string(ms) + " read " + std::to_string(stats.Hits) +
                   " misses " + std::to_string(stats.Misses));
  }

 private:
  std::vector<std::string>& log_;
};

class WriteLoopTest : public testing::Test {
 protected:
  void Run(int64_t count) {
    RunWriteLoop(client_, cluster::Context::Background(), count, clock_, output_);
  }
  // The log without the statistics reads.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    // Entries for writes are dropped as well, leaving just what reached the output.
    for (const std::string& entry : log_)
      if (entry.starts_with("error") || entry.starts_with("failover")) lines.push_back(entry);
    return lines;
  }

  // The log and the clock come before the client and the output, which hold references to them:
  // members are built in this order and destroyed in reverse.
  std::vector<std::string> log_;
  testing_support::ManualClock clock_;
  FakeClient client_{clock_, log_};
  RecordedOutput output_{log_};
};

// A line needs both a rise in misses, compared unsigned, and a span of at least 2 whole
// milliseconds from before the first read to the end of the write. With a 1 ms write and a 5 ms
// second read, the span is 1 and nothing is printed; counting that read would give 6. From
// 0x7fffffff to 0x80000000 is a rise of one unsigned, but a fall if taken as signed.
TEST_F(WriteLoopTest, FailoverTestOnMissesAndWholeMilliseconds) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  const struct {
    const char* name;
    uint32_t before, after;
    nanoseconds first_read, write, later_reads;
    // Empty when no line is expected.
    std::optional<int64_t> line_ms;
  } cases[] = {
      {"1.999999 ms truncates to 1", 5, 6, {}, nanoseconds(1'999'999), {}, std::nullopt},
      {"2 ms exactly", 5, 6, {}, nanoseconds(2'000'000), {}, 2},
      {"2.7 ms truncates to 2", 5, 6, {}, microseconds(2'700), {}, 2},
      {"the first read is inside the span", 5, 6, milliseconds(1), milliseconds(1), {}, 2},
      {"later reads are outside the span",
       5,
       6,
       {},
       milliseconds(1),
       milliseconds(5),
       std::nullopt},
      {"long write without a miss", 5, 5, {}, milliseconds(50), {}, std::nullopt},
      {"misses fell (a node left the map)", 7, 3, {}, milliseconds(50), {}, std::nullopt},
      {"a wrapped sum compares smaller", kMax, 0, {}, milliseconds(50), {}, std::nullopt},
      {"compared unsigned, not signed", 0x7fff'ffff, 0x8000'0000, {}, milliseconds(3), {}, 3},
      {"a long stall", 0, 9, {}, milliseconds(1234), {}, 1234},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    std::vector<FakeClient::Read> reads = {{c.before, c.first_read}, {c.after, c.later_reads}};
    // The line reports a fresh third reading, not the one that revealed the rise. 4242 matches
    // neither earlier value, so a line built from the wrong reading fails the comparison.
    if (c.line_ms) reads.push_back({4242, c.later_reads});
    client_.Script(reads, {{c.write, std::nullopt}});
    Run(1);
    EXPECT_TRUE(client_.Done());
    std::vector<std::string> want;
    if (c.line_ms) want.push_back("failover " + std::to_string(*c.line_ms) + " read 3 misses 4242");
    EXPECT_EQ(Lines(), want);
    client_.Script({}, {});
  }
}

TEST_F(WriteLoopTest, AFailedWriteIsPrintedBeforeTheSecondReadAndTheFailoverLine) {
  client_.Script({{1, {}}, {2, {}}, {8, {}}},
                 {{milliseconds(3), base::Error::Server("CLUSTERDOWN x")}});
  Run(1);
  EXPECT_EQ(log_, (std::vector<std::string>{"stats", "set PLW PLW 0", "error CLUSTERDOWN x",
                                            "stats", "stats", "failover 3 read 3 misses 8"}));
}

TEST_F(WriteLoopTest, FailedWritesDoNotEndTheLoop) {
  client_.Script({{1, {}}, {1, {}}, {1, {}}, {1, {}}, {1, {}}, {1, {}}},
                 {{milliseconds(30), base::Error::Eof()},
                  {{}, std::nullopt},
                  {{}, base::Error::PoolTimeout()}});
  Run(3);
  EXPECT_TRUE(client_.Done());
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"error EOF", "error redis: connection pool timeout"}));
}

TEST_F(WriteLoopTest, CountBoundsThePasses) {
  // With a count of zero or below, the log must stay empty: not even the first statistics read
  // happens.
  for (int64_t count : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0}}) {
    log_.clear();
    Run(count);
    EXPECT_TRUE(log_.empty()) << count;
  }
  for (int64_t count : {1, 3}) {
    log_.clear();
    Run(count);
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "set PLW PLW 0"), count);
  }
}

}  // namespace
}  // namespace probe
