/*
 * Builds COMMAND replies as raw RESP bytes, feeds them to CommandTable::Read in small chunks and
 * checks what Find then returns. The entry builders cover the classic and the Redis 7 shapes, and
 * tests splice in hand-made entries where they need odd values. A read gives either a whole table
 * or an error, so one bad entry costs the good ones before it.
 */
#include "probe/cluster/command_table.h"

#include <gtest/gtest.h>

#include "tests/support/canned_source.h"
#include "tests/support/resp_bytes.h"

namespace cluster {
namespace {

using testing_support::Arr;
using testing_support::Bulk;
using testing_support::Int;
using testing_support::Status;

// An entry of the six or seven classic elements.
std::string Entry(std::string_view name, int64_t first_key, bool with_acl,
                  std::string_view flag = "write") {
  // Arr writes only the header, so its count must match the elements appended after it: name,
  // arity, flags, first key, last key and step make six, the ACL categories seven.
  std::string e = Arr(with_acl ? 7 : 6) + Bulk(name) + Int(-3) + Arr(2) + Status(flag) +
                  Status("denyoom") + Int(first_key) + Int(first_key) + Int(1);
  if (with_acl) e += Arr(2) + Status("@write") + Status("@string");
  return e;
}

// An entry as Redis 7 sends it: tips, key specs (nested maps) and
// subcommands (whole nested entries) after the ACL categories.
std::string Redis7Entry(std::string_view name, int64_t first_key) {
  // A map sent as a flat array: six elements are three name and value pairs, some values being
  // arrays themselves, so skipping it takes a walk through every level.
  std::string key_spec = Arr(6) + Bulk("flags") + Arr(1) + Status("RW") + Bulk("begin_search") +
                         Arr(4) + Bulk("type") + Bulk("index") + Bulk("spec") +
                         (Arr(2) + Bulk("index") + Int(1)) + Bulk("find_keys") +
                         (Arr(2) + Bulk("type") + Bulk("range"));
  // Ten elements: the classic seven, then tips, key specs and subcommands. The subcommand has
  // first key 2, unlike its parent, so mixing them up would show.
  return Arr(10) + Bulk(name) + Int(-3) + Arr(1) + Status("write") + Int(first_key) +
         Int(first_key) + Int(1) + Arr(1) + Status("@write") + Arr(1) +
         Status("request_policy:all_shards") + Arr(1) + key_spec + Arr(1) +
         Entry(std::string(name) + "|sub", 2, true);
}

base::Result<CommandTable> ReadFrom(std::string bytes) {
  // Small chunks cross every boundary.
  return testing_support::ParseCanned(std::move(bytes), 7, CommandTable::Read);
}

TEST(CommandTableTest, ReadsClassicAndRedis7Entries) {
  // An entry follows the Redis 7 one on purpose: ping reads correctly only if the extra elements
  // were skipped to their exact end.
  auto table = ReadFrom(Arr(4) + Entry("set", 1, true) + Entry("get", 1, false, "readonly") +
                        Redis7Entry("incr", 1) + Entry("ping", 0, true));
  ASSERT_TRUE(table.ok()) << table.error().text();
  const CommandInfo* set = table.value().Find("set");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->first_key_pos, 1);
  EXPECT_EQ(set->arity, -3);
  EXPECT_FALSE(set->read_only);
  ASSERT_NE(table.value().Find("get"), nullptr);
  EXPECT_TRUE(table.value().Find("get")->read_only);
  ASSERT_NE(table.value().Find("incr"), nullptr);
  EXPECT_EQ(table.value().Find("incr")->first_key_pos, 1);
  EXPECT_EQ(table.value().Find("ping")->first_key_pos, 0);
  EXPECT_EQ(table.value().Find("incr|sub"), nullptr);  // subcommands are skipped, not filed
  EXPECT_EQ(table.value().size(), 4u);
}

TEST(CommandTableTest, NamesAreFiledAsSentAndLowered) {
  auto table = ReadFrom(Arr(1) + Entry("SeT", 1, true));
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table.value().size(), 2u);  // "SeT" and "set"
  EXPECT_NE(table.value().Find("set"), nullptr);
  // Neither filed name is "SET", so this lookup succeeds only because Find also tries the lowered
  // name.
  EXPECT_NE(table.value().Find("SET"), nullptr);
  EXPECT_EQ(table.value().Find("sets"), nullptr);
}

TEST(CommandTableTest, NumbersKeepTheirLowEightBits) {
  // Read as signed 8-bit values: 300 is 256 + 44 and gives 44, 257 gives 1, -1 stays -1, and 128
  // wraps to -128.
  std::string e = Arr(6) + Bulk("odd") + Int(300) + Arr(0) + Int(257) + Int(-1) + Int(128);
  auto table = ReadFrom(Arr(1) + e);
  ASSERT_TRUE(table.ok());
  const CommandInfo* info = table.value().Find("odd");
  EXPECT_EQ(info->arity, 44);
  EXPECT_EQ(info->first_key_pos, 1);
  EXPECT_EQ(info->last_key_pos, -1);
  EXPECT_EQ(info->step_count, -128);
}

TEST(CommandTableTest, NilFlagCountsAsEmptyText) {
  // The nil takes one of the two flag places, so the readonly after it must still be seen.
  std::string e = Arr(6) + Bulk("x") + Int(1) + Arr(2) + "$-1\r\n" + Status("readonly") + Int(0) +
                  Int(0) + Int(0);
  auto table = ReadFrom(Arr(1) + e);
  ASSERT_TRUE(table.ok()) << table.error().text();
  EXPECT_TRUE(table.value().Find("x")->read_only);
}

TEST(CommandTableTest, FaultsEndTheWholeRead) {
  struct Case {
    const char* what;
    std::string bytes;
    base::ErrorKind kind;
    std::string text;
  };
  // Texts are compared whole. They quote only the offending reply's first line, hence "$1" for a
  // bulk string. The last case announces two entries but delivers one.
  const Case cases[] = {
      {"entry of five", Arr(2) + Entry("set", 1, true) + Arr(5) + Bulk("x"),
       base::ErrorKind::kMalformed, "redis: got 5 elements in COMMAND reply, wanted 7"},
      {"entry of zero", Arr(1) + Arr(0), base::ErrorKind::kMalformed,
       "redis: got 0 elements in COMMAND reply, wanted 7"},
      {"error reply", "-NOAUTH Authentication required.\r\n", base::ErrorKind::kServer,
       "NOAUTH Authentication required."},
      {"entry not an array", Arr(1) + Int(3), base::ErrorKind::kMalformed,
       "redis: can't parse array reply: \":3\""},
      {"arity not an integer", Arr(1) + Arr(6) + Bulk("x") + Bulk("1"), base::ErrorKind::kMalformed,
       "redis: can't parse int reply: \"$1\""},
      {"stream ends", Arr(2) + Entry("set", 1, true), base::ErrorKind::kEof, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto table = ReadFrom(c.bytes);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().kind(), c.kind);
    EXPECT_EQ(table.error().text(), c.text);
  }
}

}  // namespace
}  // namespace cluster
