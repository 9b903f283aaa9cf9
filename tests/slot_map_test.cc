/*
 * Checks two halves of slot handling: ReadClusterSlots turning raw reply bytes into ranges with
 * address lists, and SlotMap answering lookups over ranges built by hand. The reader tests pass
 * through ReadFrom, which feeds canned bytes to the parser, while the map tests make their own
 * ClusterNode objects and compare them by pointer.
 */
#include "probe/cluster/slot_map.h"

#include <gtest/gtest.h>

#include "tests/support/canned_source.h"
#include "tests/support/resp_bytes.h"

namespace cluster {
namespace {

using testing_support::Arr;
using testing_support::Bulk;
using testing_support::Int;

base::Result<std::vector<SlotRangeReply>> ReadFrom(std::string bytes) {
  return testing_support::ParseCanned(std::move(bytes), 5, ReadClusterSlots);
}

TEST(ClusterSlotsReplyTest, ReadsNodesOfTwoThreeAndFourElements) {
  // Redis 7 adds a map of networking metadata after the ID.
  std::string metadata = Arr(2) + Bulk("hostname") + Bulk("node-b");
  // A range's element count covers its two slot bounds plus its nodes, so 4 means two nodes. The
  // port "7001" comes as a bulk string and the others as integers; both forms must give the same
  // kind of address. The empty metadata array must be accepted too.
  std::string reply = Arr(3) +
                      (Arr(4) + Int(0) + Int(5460) + (Arr(2) + Bulk("10.0.0.1") + Int(7000)) +
                       (Arr(3) + Bulk("10.0.0.2") + Bulk("7001") + Bulk("id-b"))) +
                      (Arr(3) + Int(5461) + Int(10922) +
                       (Arr(4) + Bulk("127.0.0.1") + Int(7002) + Bulk("id-c") + metadata)) +
                      (Arr(3) + Int(10923) + Int(16383) +
                       (Arr(4) + Bulk("fd00::7") + Int(7003) + Bulk("id-d") + Arr(0)));
  auto ranges = ReadFrom(reply);
  ASSERT_TRUE(ranges.ok()) << ranges.error().text();
  ASSERT_EQ(ranges.value().size(), 3u);
  EXPECT_EQ(ranges.value()[0].first, 0);
  EXPECT_EQ(ranges.value()[0].last, 5460);
  EXPECT_EQ(ranges.value()[0].addresses,
            (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7001"}));
  EXPECT_EQ(ranges.value()[1].addresses, (std::vector<std::string>{"127.0.0.1:7002"}));
  // An IPv6 host gets brackets, which keep its own colons apart from the one before the port.
  EXPECT_EQ(ranges.value()[2].addresses, (std::vector<std::string>{"[fd00::7]:7003"}));
}

TEST(ClusterSlotsReplyTest, RangeWithoutNodesAndEmptyReply) {
  // Two elements, the bounds alone, are the least a range may have; the result is a range with no
  // addresses, not an error.
  auto ranges = ReadFrom(Arr(1) + Arr(2) + Int(0) + Int(99));
  ASSERT_TRUE(ranges.ok());
  ASSERT_EQ(ranges.value().size(), 1u);
  EXPECT_TRUE(ranges.value()[0].addresses.empty());

  auto empty = ReadFrom(Arr(0));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

TEST(ClusterSlotsReplyTest, FaultsEndTheWholeRead) {
  struct Case {
    const char* what;
    std::string bytes;
    base::ErrorKind kind;
    std::string text;
  };
  // In the integer case the error quotes the header line "$1" of the bulk string, not its content
  // "0". A server error and a nil keep their own kinds instead of turning into kMalformed.
  const Case cases[] = {
      {"range of one", Arr(1) + Arr(1) + Int(0), base::ErrorKind::kMalformed,
       "redis: got 1 elements in cluster info, expected at least 2"},
      {"node of one", Arr(1) + Arr(3) + Int(0) + Int(1) + Arr(1) + Bulk("10.0.0.1"),
       base::ErrorKind::kMalformed, "got 1 elements in cluster info address, expected 2 or 3"},
      {"not a cluster node", "-ERR This instance has cluster support disabled\r\n",
       base::ErrorKind::kServer, "ERR This instance has cluster support disabled"},
      {"slot not an integer", Arr(1) + Arr(2) + Bulk("0") + Int(1), base::ErrorKind::kMalformed,
       "redis: can't parse int reply: \"$1\""},
      {"nil port", Arr(1) + Arr(3) + Int(0) + Int(1) + Arr(2) + Bulk("10.0.0.1") + "$-1\r\n",
       base::ErrorKind::kNil, "redis: nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ranges = ReadFrom(c.bytes);
    ASSERT_FALSE(ranges.ok());
    EXPECT_EQ(ranges.error().kind(), c.kind);
    EXPECT_EQ(ranges.error().text(), c.text);
  }
}

std::shared_ptr<ClusterNode> Node(std::string address) {
  return std::make_shared<ClusterNode>(std::move(address), nullptr);
}

TEST(SlotMapTest, SortsRangesAndFindsMasters) {
  auto a = Node("a:1");
  auto b = Node("b:1");
  auto c = Node("c:1");
  // Reply order: c's range first; a is master of one range and replica of
  // another.
  SlotMap map(7, base::MonoTime{}, {{10923, 16383, {c, a}}, {0, 5460, {a, b}}, {5461, 10922, {b}}});
  EXPECT_EQ(map.generation(), 7u);
  ASSERT_EQ(map.ranges().size(), 3u);
  EXPECT_EQ(map.ranges()[0].first, 0);
  EXPECT_EQ(map.ranges()[2].first, 10923);
  // Masters and replicas are listed in reply order, not in the sorted order of ranges(): c leads
  // because its range came first.
  EXPECT_EQ(map.masters(), (std::vector<std::shared_ptr<ClusterNode>>{c, a, b}));
  EXPECT_EQ(map.replicas(), (std::vector<std::shared_ptr<ClusterNode>>{a, b}));

  struct Case {
    int64_t slot;
    ClusterNode* want;
  };
  // Both ends of each range, as the bounds are inclusive: 5460 still belongs to a, 5461 already to
  // b.
  const Case cases[] = {{0, a.get()},     {5460, a.get()},  {5461, b.get()},
                        {10922, b.get()}, {10923, c.get()}, {16383, c.get()}};
  for (const auto& k : cases) {
    auto* master = map.MasterFor(k.slot);
    ASSERT_NE(master, nullptr) << k.slot;
    EXPECT_EQ(master->get(), k.want) << k.slot;
  }
}

TEST(SlotMapTest, UncoveredSlotsHaveNoMaster) {
  auto a = Node("a:1");
  SlotMap map(1, base::MonoTime{}, {{100, 199, {a}}, {300, 399, {a}}, {500, 599, {}}});
  // Slots just outside the ranges, others in the gaps, and 550, whose range exists but has no
  // nodes.
  for (int64_t slot : {0, 99, 200, 299, 400, 550, 600, 16383}) {
    EXPECT_EQ(map.MasterFor(slot), nullptr) << slot;
  }
  EXPECT_NE(map.MasterFor(150), nullptr);
  EXPECT_NE(map.MasterFor(399), nullptr);

  SlotMap empty(2, base::MonoTime{}, {});
  EXPECT_EQ(empty.MasterFor(0), nullptr);
  EXPECT_TRUE(empty.masters().empty());
}

}  // namespace
}  // namespace cluster
