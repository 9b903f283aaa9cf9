#include "probe/cluster/redirection.h"

#include <gtest/gtest.h>

namespace cluster {
namespace {

TEST(RedirectionTest, ReadsKindSlotAndAddressOnce) {
  using Kind = Redirection::Kind;
  struct Case {
    std::string text;
    Kind kind;
    int64_t slot;
    std::string_view address;
  };
  const Case cases[] = {
      {"MOVED 3999 127.0.0.1:6381", Kind::kMoved, 3999, "127.0.0.1:6381"},
      {"ASK 0 [::1]:7000", Kind::kAsk, 0, "[::1]:7000"},
      {"MOVED 16383 host.example:7000", Kind::kMoved, 16383, "host.example:7000"},
      // The address is the text after the last blank, as sent.
      {"MOVED 1 a b:1", Kind::kMoved, -1, "b:1"},
      {"MOVED 12 ", Kind::kMoved, 12, ""},
      {"ASK x 127.0.0.1:1", Kind::kAsk, -1, "127.0.0.1:1"},
      {"MOVED 16384 127.0.0.1:1", Kind::kMoved, -1, "127.0.0.1:1"},
      {"MOVED -1 127.0.0.1:1", Kind::kMoved, -1, "127.0.0.1:1"},
      {"MOVED 127.0.0.1:1", Kind::kMoved, -1, "127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const base::Error e = base::Error::Server(c.text);
    auto r = Redirection::Of(e);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->slot, c.slot);
    EXPECT_EQ(r->address, c.address);
  }
}

TEST(RedirectionTest, OtherErrorsNameNone) {
  for (const base::Error& e :
       {base::Error::Server("ERR MOVED 1 a:1"), base::Error::Server("MOVEDX 1 a:1"),
        base::Error::Malformed("ASK 1 a:1"), base::Error::Eof()}) {
    EXPECT_FALSE(Redirection::Of(e).has_value()) << e.text();
  }
}

}  // namespace
}  // namespace cluster
