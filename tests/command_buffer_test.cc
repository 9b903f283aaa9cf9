/*
 * Checks the exact RESP bytes that CommandBuffer builds, from its argument lists through Append to
 * bytes(). Successive Append calls pile up in one buffer until Clear empties it, which is what
 * lets two commands travel together. The later tests cover where those bytes live: in storage held
 * from construction while they fit, and still complete when they don't.
 */
#include "probe/cluster/command_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/allocation_counter.h"

namespace cluster {
namespace {

using namespace std::string_literals;

TEST(CommandBufferTest, FramesCommandsAsArraysOfBulkStrings) {
  struct Case {
    std::initializer_list<std::string_view> args;
    std::string wire;
  };
  // The s suffix keeps the NUL and the byte after it, so the length is 6, matching $6 in the
  // expected frame.
  const std::string binary = "a\r\nb\0c"s;
  const Case cases[] = {
      {{"ping"}, "*1\r\n$4\r\nping\r\n"},
      {{"cluster", "slots"}, "*2\r\n$7\r\ncluster\r\n$5\r\nslots\r\n"},
      {{"set", "PLW", "PLW"}, "*3\r\n$3\r\nset\r\n$3\r\nPLW\r\n$3\r\nPLW\r\n"},
      // Arguments go byte for byte: empty, CR LF and NUL inside.
      {{"auth", "", binary}, "*3\r\n$4\r\nauth\r\n$0\r\n\r\n$6\r\na\r\nb\0c\r\n"s},
  };
  for (const Case& c : cases) {
    CommandBuffer out;
    out.Append(c.args);
    EXPECT_EQ(out.bytes(), c.wire);
  }
}

TEST(CommandBufferTest, SetIs31BytesAndAskingPipelinesBeforeIt) {
  CommandBuffer out;
  out.Append({"set", "PLW", "PLW"});
  // 4 bytes of array header plus three arguments of 9 bytes each make 31.
  EXPECT_EQ(out.bytes().size(), 31u);
  out.Clear();
  out.Append({"asking"});
  out.Append({"set", "PLW", "PLW"});
  EXPECT_EQ(out.bytes(), "*1\r\n$6\r\nasking\r\n*3\r\n$3\r\nset\r\n$3\r\nPLW\r\n$3\r\nPLW\r\n");
  EXPECT_EQ(out.bytes().size(), 16u + 31u);
}

TEST(CommandBufferTest, FramingIntoTheReserveDoesNotAllocate) {
  CommandBuffer out;
  // Taken before the first Append, so the final comparison shows the storage never moved.
  const char* data = out.bytes().data();
  testing_support::AllocationCounter allocations;
  for (int i = 0; i < 3; ++i) {
    out.Clear();
    out.Append({"asking"});
    out.Append({"set", "PLW", "PLW"});
  }
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(out.bytes().data(), data);
}

TEST(CommandBufferTest, CommandLargerThanTheReserveStillFits) {
  CommandBuffer out;
  std::string big(5000, 'v');
  out.Append({"set", "k", big});
  EXPECT_EQ(out.bytes(), "*3\r\n$3\r\nset\r\n$1\r\nk\r\n$5000\r\n" + big + "\r\n");
}

}  // namespace
}  // namespace cluster
