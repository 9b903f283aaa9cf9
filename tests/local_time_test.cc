/*
 * Checks how instants are turned into local time text, how the zone is chosen, and that a process
 * keeps one zone. HeaderTest loads a zone by path and compares the text for fixed instants.
 * ZoneChoiceTest hands ChooseZone mixes of TZ text, localtime path and search directories, and
 * tells the outcome by the wall clock at one shared instant. ZoneChoiceByLibcTest compares offsets
 * with those date(1) prints under the same TZ. The system's zone files must be installed.
 */
#include "base/local_time.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/subprocess.h"

namespace base {
namespace {

const std::string kZoneDir = "/usr/share/zoneinfo/";

struct HeaderCase {
  const char* zone;  // under kZoneDir; null for UTC
  int64_t unix_seconds;
  const char* header;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// HeaderCase; a failing case then prints as, say, "Asia/Tokyo @1700000000".
void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << (c.zone ? c.zone : "UTC") << " @" << c.unix_seconds;
}

class HeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTest, ShowsLocalTimeOfInstant) {
  const HeaderCase& c = GetParam();
  std::optional<TimeZone> zone = c.zone ? TimeZone::Load(kZoneDir + c.zone) : TimeZone::Utc();
  ASSERT_TRUE(zone) << c.zone;
  EXPECT_EQ(FormatHeader(c.unix_seconds, *zone), c.header);
}

// Second -1 is the last one of the day before the epoch, so days must round down, not toward zero:
// day -1, second 86399. Years are padded to four digits (0999) and grow to five after 9999.
INSTANTIATE_TEST_SUITE_P(Utc, HeaderTest,
                         testing::Values(HeaderCase{nullptr, 0, "1970/01/01 00:00:00 "},
                                         HeaderCase{nullptr, 981173106, "2001/02/03 04:05:06 "},
                                         HeaderCase{nullptr, 1'700'000'000, "2023/11/14 22:13:20 "},
                                         HeaderCase{nullptr, -1, "1969/12/31 23:59:59 "},
                                         HeaderCase{nullptr, -30610224000, "1000/01/01 00:00:00 "},
                                         HeaderCase{nullptr, -30610224001, "0999/12/31 23:59:59 "},
                                         HeaderCase{nullptr, 253402300799, "9999/12/31 23:59:59 "},
                                         HeaderCase{nullptr, 253402300800,
                                                    "10000/01/01 00:00:00 "}));

// Pairs one second apart pin the change itself. 1711846800 is 01:00 UTC: the second before reads
// 01:59:59 at +1:00, then +2:00 gives 03:00:00. 1729990800 is 01:00 UTC too, and going from +2:00
// to +1:00 makes 02:00:00 follow 02:59:59.
INSTANTIATE_TEST_SUITE_P(
    NamedZones, HeaderTest,
    testing::Values(HeaderCase{"Asia/Tokyo", 1'700'000'000, "2023/11/15 07:13:20 "},
                    HeaderCase{"Europe/Paris", 981173106, "2001/02/03 05:05:06 "},
                    // Before the first transition: local mean time, +0:09:21.
                    HeaderCase{"Europe/Paris", -5'000'000'000, "1811/07/23 15:16:01 "},
                    // Both sides of each change of 2024, from the file's transitions.
                    HeaderCase{"Europe/Paris", 1711846799, "2024/03/31 01:59:59 "},
                    HeaderCase{"Europe/Paris", 1711846800, "2024/03/31 03:00:00 "},
                    HeaderCase{"Europe/Paris", 1729990799, "2024/10/27 02:59:59 "},
                    HeaderCase{"Europe/Paris", 1729990800, "2024/10/27 02:00:00 "},
                    // Past the file's last transition (2037): the footer rule decides.
                    HeaderCase{"Europe/Paris", 4109878799, "2100/03/28 01:59:59 "},
                    HeaderCase{"Europe/Paris", 4109878800, "2100/03/28 03:00:00 "},
                    HeaderCase{"Europe/Paris", 4128627599, "2100/10/31 02:59:59 "},
                    HeaderCase{"Europe/Paris", 4128627600, "2100/10/31 02:00:00 "},
                    HeaderCase{"America/New_York", 3382930799, "2077/03/14 01:59:59 "},
                    HeaderCase{"America/New_York", 3382930800, "2077/03/14 03:00:00 "},
                    // A half-hour change, southern hemisphere, from the footer.
                    HeaderCase{"Australia/Lord_Howe", 3794741999, "2090/04/02 01:59:59 "},
                    HeaderCase{"Australia/Lord_Howe", 3794742000, "2090/04/02 01:30:00 "},
                    // A change at -1:00, that is 23:00 the day before.
                    HeaderCase{"America/Nuuk", 3794173199, "2090/03/25 22:59:59 "},
                    HeaderCase{"America/Nuuk", 3794173200, "2090/03/26 00:00:00 "}));

// Zone files and non-zone files in a directory of the test's own.
class ZoneChoiceTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/zone_choice_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Parents stand before children: create_directory makes one level at a time.
    for (const char* d : {"a", "b", "a/Test", "b/Test"})
      std::filesystem::create_directory(root_ / d);
    Write("garbage", "not a zone file at all\n");
    // Right magic, but 19 bytes where a zone file's header alone takes 44: it must fail to load,
    // so that a lookup of Test/Zone passes from a to b.
    Write("a/Test/Zone", "TZif2 but truncated");
    std::filesystem::copy_file(kZoneDir + "Asia/Tokyo", root_ / "b/Test/Zone");
    // Both directories hold this name with different zones, so the result shows which one was
    // used.
    std::filesystem::copy_file(kZoneDir + "Europe/Paris", root_ / "a/Test/Both");
    std::filesystem::copy_file(kZoneDir + "Asia/Tokyo", root_ / "b/Test/Both");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void Write(const char* name, const std::string& bytes) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }
  std::string Path(const char* name) const { return (root_ / name).string(); }

  std::filesystem::path root_;
};

// One instant that tells the zones apart.
constexpr int64_t kInstant = 1'700'000'000;
constexpr const char* kUtc = "2023/11/14 22:13:20 ";
constexpr const char* kParis = "2023/11/14 23:13:20 ";
constexpr const char* kTokyo = "2023/11/15 07:13:20 ";

TEST_F(ZoneChoiceTest, FollowsTzThenLocaltimeElseUtc) {
  struct Case {
    // Unset and empty differ: unset reads localtime, empty means UTC.
    std::optional<std::string> tz;
    std::string localtime;
    std::vector<std::string> dirs;
    const char* header;
  };
  const std::string tokyo = kZoneDir + "Asia/Tokyo";
  const std::vector<std::string> system_dirs = ZoneSetting{}.zone_dirs;
  // Searched in this order. Neither holds Asia/Tokyo, so the cases with an absolute path or a rule
  // cannot succeed through a lookup by name here.
  const std::vector<std::string> own_dirs = {Path("a") + "/", Path("b") + "/"};
  // In a TZ rule the sign counts westward: JST-9 is +9:00. CET-1CEST,M3.5.0,M10.5.0/3 has summer
  // time from the last Sunday of March to the last of October, so mid-November gives +1:00 and the
  // Paris text. A TZ value that yields no zone ends in UTC, not in the localtime file, which is
  // why tokyo stands beside the bad ones.
  const Case cases[] = {
      {std::nullopt, tokyo, system_dirs, kTokyo},
      {std::nullopt, Path("missing"), system_dirs, kUtc},
      {std::nullopt, Path("garbage"), system_dirs, kUtc},
      {std::nullopt, Path("a"), system_dirs, kUtc},  // a directory
      // TZ set: the localtime file no longer counts.
      {"", tokyo, system_dirs, kUtc},
      {"UTC", tokyo, system_dirs, kUtc},
      {"Europe/Paris", tokyo, system_dirs, kParis},
      {"Asia/Tokyo", Path("missing"), system_dirs, kTokyo},
      {"Bogus/Name", tokyo, system_dirs, kUtc},
      {"zone.tab", tokyo, system_dirs, kUtc},  // exists, holds no zone
      {"Europe", tokyo, system_dirs, kUtc},
      // The other forms the C library reads.
      {":Europe/Paris", tokyo, system_dirs, kParis},
      {tokyo, Path("missing"), own_dirs, kTokyo},
      {":" + tokyo, Path("missing"), own_dirs, kTokyo},
      {":", tokyo, system_dirs, kUtc},
      {Path("garbage"), tokyo, system_dirs, kUtc},
      {Path("a"), tokyo, system_dirs, kUtc},
      {"CET-1CEST,M3.5.0,M10.5.0/3", tokyo, system_dirs, kParis},
      {":CET-1CEST,M3.5.0,M10.5.0/3", tokyo, system_dirs, kParis},
      {"JST-9", Path("missing"), own_dirs, kTokyo},
      {"CET-1CEST", tokyo, system_dirs, kUtc},  // no dates of its changes
      // The first directory whose file loads wins.
      {"Test/Zone", tokyo, own_dirs, kTokyo},
      {"Test/Both", tokyo, own_dirs, kParis},
      {"Test/Both", tokyo, {Path("missing") + "/", Path("b") + "/"}, kTokyo},
  };
  for (const Case& c : cases) {
    ZoneSetting setting{c.tz, c.localtime, c.dirs};
    EXPECT_EQ(FormatHeader(kInstant, ChooseZone(setting)), c.header)
        << "TZ=" << c.tz.value_or("(unset)") << " localtime=" << c.localtime;
  }
}

// The offset that the C library gives for TZ at the instant, by date(1).
std::optional<std::string> LibcOffset(const std::string& tz, int64_t unix_seconds) {
  testing_support::RunOptions run;
  std::string at = "@";
  at += std::to_string(unix_seconds);
  // date reads "@" and a number as seconds since the epoch; %z prints the offset as +hhmm.
  run.argv = {"/usr/bin/date", "-d", at, "+%z"};
  run.env = {{"TZ", tz}};
  run.timeout = std::chrono::seconds(20);
  testing_support::Outcome o = testing_support::Run(run);
  if (o.exit_status != 0) return std::nullopt;
  return o.out;
}

// Takes seconds east of UTC and gives the form date prints, newline included. 12600 gives 3 hours
// and 210 % 60 = 30 minutes, "+0330". The sign is taken off first, since / and % of a negative
// number would leave a minus in both parts.
std::string Offset(int32_t east) {
  char buf[16];
  const int32_t a = east < 0 ? -east : east;
  std::snprintf(buf, sizeof buf, "%c%02d%02d\n", east < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return buf;
}

TEST(ZoneChoiceByLibcTest, AgreesWithTheCLibrary) {
  const char* const zones[] = {
      "Europe/Paris",
      ":Europe/Paris",
      ":/etc/localtime",
      "/usr/share/zoneinfo/Asia/Tokyo",
      ":/usr/share/zoneinfo/America/New_York",
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "EST5EDT,M3.2.0,M11.1.0",
      "NZST-12NZDT,M9.5.0,M4.1.0/3",
      "<+0330>-3:30",
      "Nowhere/Zone",
      "",
  };
  // Winter and summer in both hemispheres, and one past every zone file's
  // last transition.
  const int64_t instants[] = {1'700'000'000, 1'690'000'000, 4'118'000'000};
  for (const char* tz : zones) {
    // Only TZ is given; the other fields keep their defaults. One zone serves all three instants,
    // so the offset has to follow the instant: +0100 for Paris in November, +0200 in July.
    const TimeZone zone = ChooseZone(ZoneSetting{tz});
    for (int64_t t : instants) {
      SCOPED_TRACE(std::string("TZ=") + tz + " @" + std::to_string(t));
      std::optional<std::string> want = LibcOffset(tz, t);
      ASSERT_TRUE(want);
      EXPECT_EQ(Offset(zone.OffsetAt(t)), *want);
    }
  }
}

TEST(ProcessZoneTest, IsChosenOnceForAllThreads) {
  // Sized before any thread starts, so each thread writes its own element and nothing moves.
  std::vector<const TimeZone*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &ProcessZone(); });
  // Joining first makes the writes visible to the loop below. Equal addresses mean one shared zone
  // object.
  for (auto& t : threads) t.join();
  for (const TimeZone* z : seen) EXPECT_EQ(z, seen[0]);
}

}  // namespace
}  // namespace base
