/*
 * Checks what an Error tells about itself: its text, its kind, the cause inside a socket error,
 * and whether it means a timeout, a read-only node, a redirection or a retry. The first two tests
 * cover unwrapping, which strips the operation from a socket error and leaves server,
 * end-of-stream and nil errors as they were. The last test runs a table in which kind and text
 * together decide the four answers, with near misses beside the texts that match.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ErrorTest, SocketErrorUnwrapsToItsCauseOnce) {
  Error e = Error::Socket("read tcp 127.0.0.1:5000->127.0.0.1:7000", "i/o timeout");
  EXPECT_EQ(e.text(), "read tcp 127.0.0.1:5000->127.0.0.1:7000: i/o timeout");
  EXPECT_TRUE(e.IsTimeout());
  // Unwrapping drops the operation and the ": " that joined it to the cause, but keeps the kind,
  // so the cause still counts as a timeout.
  Error cause = e.Unwrapped();
  EXPECT_EQ(cause.text(), "i/o timeout");
  EXPECT_EQ(cause.kind(), ErrorKind::kSocket);
  EXPECT_TRUE(cause.IsTimeout());
  // A bare cause has nothing left to strip, so unwrapping again changes nothing.
  EXPECT_EQ(cause.Unwrapped().text(), "i/o timeout");
}

TEST(ErrorTest, OtherErrorsStayWhole) {
  for (const Error& e : {Error::Server("WRONGPASS invalid password"), Error::Eof(), Error::Nil()}) {
    EXPECT_EQ(e.Unwrapped(), e);
    EXPECT_FALSE(e.IsTimeout());
  }
}

TEST(ErrorTest, FactsComeFromTheKindAndTheWholeWordAtTheStart) {
  struct Case {
    Error error;
    bool timeout, read_only, redirection, retryable;
  };
  // The flags stand in the order timeout, read_only, redirection, retryable. "MOVED 3999 ..." is a
  // redirection and "MOVEDX 1 a:1" is not, because the word has to end where the match ends.
  const Case cases[] = {
      {Error::Socket("read tcp a->b", "i/o timeout"), true, false, false, true},
      {Error::Socket("read tcp a->b", "read: connection reset by peer"), false, false, false, true},
      // A lookup that ran out of time names the lookup, not a bare deadline.
      {Error::Socket("dial tcp x:1", "lookup x: i/o timeout"), false, false, false, true},
      {Error(ErrorKind::kSocket, "i/o timeout"), true, false, false, true},
      {Error::Eof(), false, false, false, true},
      {Error::UnexpectedEof(), false, false, false, true},
      {Error::Server("READONLY You can't write against a read only replica."), false, true, false,
       true},
      {Error::Server("READONLYX"), false, false, false, false},
      {Error::Server("MOVED 3999 127.0.0.1:6381"), false, false, true, false},
      {Error::Server("ASK 3999 127.0.0.1:6381"), false, false, true, false},
      {Error::Server("MOVEDX 1 a:1"), false, false, false, false},
      {Error::Server("LOADING Redis is loading the dataset in memory"), false, false, false, true},
      {Error::Server("CLUSTERDOWN The cluster is down"), false, false, false, true},
      {Error::Server("TRYAGAIN Multiple keys request during rehashing of slot"), false, false,
       false, true},
      {Error::Server("ERR max number of clients reached"), false, false, false, true},
      {Error::Server("ERR max number of clients reached!"), false, false, false, false},
      {Error::Server("ERR unknown command"), false, false, false, false},
      // The words count only in an error reply.
      {Error::Malformed("MOVED 1 a:1"), false, false, false, false},
      {Error(ErrorKind::kOther, "READONLY x"), false, false, false, false},
      {Error::Nil(), false, false, false, false},
      {Error::PoolTimeout(), false, false, false, false},
      {Error::Closed(), false, false, false, false},
  };
  for (const Case& c : cases) {
    // Names the row in the failure message, since EXPECT lets the loop go on.
    SCOPED_TRACE(c.error.text());
    EXPECT_EQ(c.error.IsTimeout(), c.timeout);
    EXPECT_EQ(c.error.IsReadOnly(), c.read_only);
    EXPECT_EQ(c.error.IsRedirection(), c.redirection);
    EXPECT_EQ(c.error.IsRetryable(), c.retryable);
  }
}

}  // namespace
}  // namespace base
