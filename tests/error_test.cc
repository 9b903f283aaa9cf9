#include "base/error.h"

#include <gtest/gtest.h>

namespace cluster {
namespace {

TEST(ErrorTest, SocketErrorUnwrapsToItsCauseOnce) {
  base::Error e = base::Error::Socket("read tcp 127.0.0.1:5000->127.0.0.1:7000", "i/o timeout");
  EXPECT_EQ(e.text(), "read tcp 127.0.0.1:5000->127.0.0.1:7000: i/o timeout");
  EXPECT_TRUE(e.IsTimeout());
  base::Error cause = e.Unwrapped();
  EXPECT_EQ(cause.text(), "i/o timeout");
  EXPECT_EQ(cause.kind(), base::ErrorKind::kSocket);
  EXPECT_TRUE(cause.IsTimeout());
  EXPECT_EQ(cause.Unwrapped().text(), "i/o timeout");
}

TEST(ErrorTest, OtherErrorsStayWhole) {
  for (const base::Error& e : {base::Error::Server("WRONGPASS invalid password"),
                               base::Error::Eof(), base::Error::Nil()}) {
    EXPECT_EQ(e.Unwrapped(), e);
    EXPECT_FALSE(e.IsTimeout());
  }
  EXPECT_FALSE(base::Error::Socket("read tcp a->b", "read: connection reset by peer").IsTimeout());
}

}  // namespace
}  // namespace cluster
