#include "base/time_zone.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// The data of one block of a zone file.
struct Block {
  std::vector<int64_t> times;
  std::vector<uint8_t> types;    // one per time
  std::vector<int32_t> offsets;  // one per local time type
  uint32_t leaps = 0;            // leap-second records, zero-filled
};

void Put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}
void Put64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

std::string Encode(char version, const Block& b, int time_size) {
  std::string out = "TZif";
  out += version;
  out += std::string(15, '\0');
  const uint32_t types = static_cast<uint32_t>(b.offsets.size());
  for (uint32_t count : {types, types, b.leaps, static_cast<uint32_t>(b.times.size()), types, 4u})
    Put32(out, count);
  for (int64_t t : b.times) {
    if (time_size == 8) {
      Put64(out, static_cast<uint64_t>(t));
    } else {
      Put32(out, static_cast<uint32_t>(t));
    }
  }
  for (uint8_t type : b.types) out += static_cast<char>(type);
  for (int32_t offset : b.offsets) {
    Put32(out, static_cast<uint32_t>(offset));
    out += '\0';  // isdst
    out += '\0';  // designation index
  }
  out += std::string("XYZ\0", 4);
  out += std::string(b.leaps * (time_size + 4u), '\0');
  out += std::string(2 * types, '\0');  // standard/wall and UT/local indicators
  return out;
}

std::string Tzif1(const Block& b) {
  return Encode('\0', b, 4);
}
// A version 2+ file: the 32-bit block, the 64-bit block, the footer.
std::string Tzif(char version, const Block& v1, const Block& v2, const std::string& footer) {
  return Encode(version, v1, 4) + Encode(version, v2, 8) + "\n" + footer + "\n";
}

const Block kPlusOneFromZero{{0}, {1}, {0, 3600}};

TEST(TimeZoneTest, VersionOneUsesItsTransitions) {
  std::optional<TimeZone> zone = TimeZone::FromTzif(Tzif1(kPlusOneFromZero));
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->OffsetAt(-1), 0);
  EXPECT_EQ(zone->OffsetAt(0), 3600);
  EXPECT_EQ(zone->OffsetAt(4'000'000'000), 3600);  // no footer: the last type stays
}

TEST(TimeZoneTest, LaterVersionsUseThe64BitData) {
  // The 32-bit block knows nothing of a change beyond 2038.
  const Block v2{{int64_t{1} << 33}, {1}, {0, 7200}, 2};
  for (char version : {'2', '3', '4'}) {
    std::optional<TimeZone> zone = TimeZone::FromTzif(Tzif(version, Block{{}, {}, {0}}, v2, ""));
    ASSERT_TRUE(zone) << version;
    EXPECT_EQ(zone->OffsetAt((int64_t{1} << 33) - 1), 0);
    EXPECT_EQ(zone->OffsetAt(int64_t{1} << 33), 7200);
  }
}

TEST(TimeZoneTest, FooterRulesAfterLastTransition) {
  std::optional<TimeZone> zone =
      TimeZone::FromTzif(Tzif('2', kPlusOneFromZero, kPlusOneFromZero, "<+03>-3"));
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->OffsetAt(-1), 0);
  EXPECT_EQ(zone->OffsetAt(0), 10800);
  // No transitions at all: the footer rules throughout.
  zone = TimeZone::FromTzif(Tzif('2', Block{{}, {}, {0}}, Block{{}, {}, {0}}, "<+03>-3"));
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->OffsetAt(-5'000'000'000), 10800);
}

TEST(TimeZoneTest, RefusesMalformedFiles) {
  const Block good = kPlusOneFromZero;
  std::string bad_magic = Tzif1(good);
  bad_magic[0] = 'X';
  const std::string cases[] = {
      "",
      bad_magic,
      Encode('1', good, 4),                          // unknown version
      Tzif1(Block{{0}, {2}, {0, 3600}}),             // type index out of range
      Tzif1(Block{{5, 5}, {1, 0}, {0, 3600}}),       // times not ascending
      Tzif1(Block{{}, {}, {}}),                      // no local time type
      Tzif1(Block{{}, {}, {INT32_MIN}}),             // offset that cannot be negated
      Tzif('2', good, good, "CET-1CEST"),            // footer without its dates
      Tzif('2', good, Block{{0}, {3}, {0, 1}}, ""),  // bad second block
      Tzif('2', good, good, "").substr(0, Tzif('2', good, good, "").size() - 1),  // footer cut
      Encode('2', good, 4),  // second block missing
  };
  for (const std::string& data : cases) EXPECT_FALSE(TimeZone::FromTzif(data)) << data.size();
}

TEST(TimeZoneTest, EveryTruncationOfARealFileIsRefused) {
  std::ifstream in("/usr/share/zoneinfo/Europe/Paris", std::ios::binary);
  const std::string data{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(data.size(), 44u);
  ASSERT_TRUE(TimeZone::FromTzif(data));
  for (std::size_t n = 0; n < data.size(); ++n)
    ASSERT_FALSE(TimeZone::FromTzif(std::string_view(data).substr(0, n))) << n;
}

TEST(TimeZoneTest, LoadsOnlyRegularFiles) {
  char tmpl[] = "/tmp/time_zone_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(TimeZone::Load(fifo));  // without a writer: must not wait for one
  EXPECT_FALSE(TimeZone::Load(dir.string()));
  EXPECT_FALSE(TimeZone::Load((dir / "missing").string()));
  EXPECT_TRUE(TimeZone::Load("/usr/share/zoneinfo/Asia/Tokyo"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace base
