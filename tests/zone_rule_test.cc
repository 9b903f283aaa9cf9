#include "base/zone_rule.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ZoneRuleTest, OffsetOnEachSideOfTheChanges) {
  struct Case {
    const char* rule;
    int64_t unix_seconds;
    int32_t east;
  };
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846799, 3600},  // 2024-03-31 01:00 UTC
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846800, 7200},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1729990799, 7200},  // 2024-10-27 01:00 UTC
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1729990800, 3600},
      // DST one hour ahead unless said otherwise; the start of the year is standard.
      {"EST5EDT,M3.2.0,M11.1.0", 1704067200, -18000},
      {"EST5EDT,M3.2.0,M11.1.0", 1719792000, -14400},
      // Southern hemisphere: daylight saving spans the new year.
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 1704067200, 39600},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 1719792000, 37800},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 3794741999, 39600},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 3794742000, 37800},
      // Jn skips 29 February: J60 is 1 March in 2024.
      {"AAA0BBB,J60,J300", 1709258399, 0},
      {"AAA0BBB,J60,J300", 1709258400, 3600},
      // n counts it: 59 is 29 February in 2024, 1 March in 2023.
      {"AAA0BBB,59,300", 1709171999, 0},
      {"AAA0BBB,59,300", 1709172000, 3600},
      {"AAA0BBB,59,300", 1677635999, 0},
      {"AAA0BBB,59,300", 1677636000, 3600},
      // Daylight saving all year.
      {"EST5EDT,0/0,J365/25", 1704067200, -14400},
      {"EST5EDT,0/0,J365/25", 1719792000, -14400},
      {"EST5EDT,0/0,J365/25", 1735686000, -14400},
      // Signs, minutes and seconds; no daylight saving.
      {"ABC+1:30:15", 0, -5415},
      {"ABC-1:30:15", 0, 5415},
      {"<+0545>-5:45", 0, 20700},
      {"<-03>3", 0, -10800},
  };
  for (const Case& c : cases) {
    std::optional<ZoneRule> rule = ZoneRule::Parse(c.rule);
    ASSERT_TRUE(rule) << c.rule;
    EXPECT_EQ(rule->OffsetAt(c.unix_seconds), c.east) << c.rule << " @" << c.unix_seconds;
  }
}

TEST(ZoneRuleTest, RefusesMalformedRules) {
  for (const char* text : {"",
                           "CE-1",
                           "CET",
                           "CET-",
                           "CET-25",
                           "CET-1:60",
                           "CET-1 ",
                           "<+1>-1",
                           "<+03-3",
                           "123",
                           "CET-1CEST",
                           "CET-1CEST,M3.5.0",
                           "CET-1CEST,M3.5.0,M10.5.0/3,",
                           "CET-1CEST,M13.5.0,M10.5.0",
                           "CET-1CEST,M0.5.0,M10.5.0",
                           "CET-1CEST,M3.6.0,M10.5.0",
                           "CET-1CEST,M3.0.0,M10.5.0",
                           "CET-1CEST,M3.5.7,M10.5.0",
                           "CET-1CEST,M3.5,M10.5.0",
                           "CET-1CEST,J0,J300",
                           "CET-1CEST,J366,J300",
                           "CET-1CEST,366,300",
                           "CET-1CEST,M3.5.0/168,M10.5.0",
                           "CET-1CEST-25,M3.5.0,M10.5.0"}) {
    EXPECT_FALSE(ZoneRule::Parse(text)) << '"' << text << '"';
  }
  // The extended range of change times is accepted.
  EXPECT_TRUE(ZoneRule::Parse("CET-1CEST,M3.5.0/-167,M10.5.0/167"));
}

}  // namespace
}  // namespace base
