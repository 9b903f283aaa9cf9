/*
 * Checks the CRC-16, the choice of the part of a key that is hashed, and the slot computed from
 * both.
 */
#include "probe/cluster/key_slot.h"

#include <gtest/gtest.h>

namespace cluster {
namespace {

TEST(Crc16Test, MatchesXmodemCheckValue) {
  EXPECT_EQ(Crc16("123456789"), 0x31C3);
  EXPECT_EQ(Crc16(""), 0);
}

TEST(KeySlotTest, HashTagsAndWholeKeys) {
  struct Case {
    std::string_view key;
    std::string_view hashed;
  };
  // An empty "{}" or an unclosed "{" means that the whole key is hashed.
  const Case cases[] = {
      {"{123456789}:x", "123456789"},
      {"123456789", "123456789"},
      {"x{}y", "x{}y"},
      {"{123456789", "{123456789"},
      {"a{b}{c}", "b"},
      {"}{a}", "a"},
      {"{}{a}", "{}{a}"},  // only the first "{" counts
      {"PLW", "PLW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(HashTag(c.key), c.hashed);
    EXPECT_EQ(KeySlot(c.key), Crc16(c.hashed) % kSlotCount);
  }
  // 0x31C3 is 12739, already below the slot count, so the remainder leaves it unchanged.
  EXPECT_EQ(KeySlot("{123456789}:x"), 12739);
  EXPECT_EQ(KeySlot("123456789"), 12739);
}

TEST(KeySlotTest, UsesLowFourteenBits) {
  for (std::string_view key : {"PLW", "foo", "bar", "user:1000"}) {
    // Masking equals the remainder because the slot count is a power of two.
    EXPECT_EQ(KeySlot(key), Crc16(key) & 0x3fff) << key;
  }
  EXPECT_EQ(KeySlot("foo"), 12182);  // CLUSTER KEYSLOT foo
  EXPECT_EQ(KeySlot("bar"), 5061);   // CLUSTER KEYSLOT bar
}

}  // namespace
}  // namespace cluster
