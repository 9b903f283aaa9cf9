#include "probe/cluster/reply_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "probe/cluster/command_table.h"
#include "probe/cluster/slot_map.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/canned_source.h"
#include "tests/support/resp_bytes.h"

namespace cluster {
namespace {

using namespace std::string_literals;
using testing_support::CannedSource;

enum class Step { kText, kInteger, kArray, kAny, kSkip };

std::string KindName(base::ErrorKind kind) {
  switch (kind) {
    case base::ErrorKind::kServer:
      return "server";
    case base::ErrorKind::kNil:
      return "nil";
    case base::ErrorKind::kMalformed:
      return "malformed";
    case base::ErrorKind::kEof:
      return "eof";
    case base::ErrorKind::kUnexpectedEof:
      return "unexpected-eof";
    case base::ErrorKind::kSocket:
      return "socket";
    default:
      return "other";
  }
}

// Works recursively, so one string shows a whole reply tree. An integer appears both as the parsed
// number and as the text kept beside it: `:7` becomes ":7(7)".
std::string Render(const Reply& r) {
  switch (r.type) {
    case Reply::Type::kStatus:
      return "+" + r.text;
    case Reply::Type::kInteger:
      return ":" + std::to_string(r.integer) + "(" + r.text + ")";
    case Reply::Type::kBulk:
      return "$" + r.text;
    case Reply::Type::kNil:
      return "nil";
    case Reply::Type::kError:
      return "-" + r.text;
    case Reply::Type::kArray: {
      std::string out = "[";
      // `out` holds just "[" before the first element, so a size above 1 means that a separating
      // blank is due.
      for (const Reply& e : r.elements) out += (out.size() > 1 ? " " : "") + Render(e);
      return out + "]";
    }
  }
  return "?";
}

template <class T>
std::string Outcome(const base::Result<T>& r, std::string (*show)(const T&)) {
  if (!r.ok()) return KindName(r.error().kind()) + " " + r.error().text();
  return show(r.value());
}

std::string RunStep(ReplyReader& reader, Step step) {
  switch (step) {
    case Step::kText:
      return Outcome<std::string_view>(
          reader.ReadText(), [](const std::string_view& v) { return "text " + std::string(v); });
    case Step::kInteger:
      return Outcome<int64_t>(reader.ReadInteger(),
                              [](const int64_t& v) { return "int " + std::to_string(v); });
    case Step::kArray:
      return Outcome<int64_t>(reader.ReadArrayLength(),
                              [](const int64_t& v) { return "array " + std::to_string(v); });
    case Step::kAny:
      return Outcome<Reply>(reader.ReadAny(), [](const Reply& v) { return "any " + Render(v); });
    case Step::kSkip: {
      base::Status s = reader.Skip();
      return s.ok() ? "skipped" : KindName(s.error().kind()) + " " + s.error().text();
    }
  }
  return "?";
}

// How a socket may cut the same bytes: all at once, byte by byte, in odd
// pieces, and in pieces that do not line up with the input buffer.
const std::vector<std::vector<std::size_t>> kChunkings = {{}, {1}, {2}, {3, 5, 7}, {4095, 2}};

struct Case {
  const char* name;
  std::string bytes;
  Step step;
  std::string want;
  // Appends "+NEXT\r\n" and checks it is read after the step: the reader
  // stayed in step with the stream.
  bool then_next = false;
  base::Error end = base::Error::Eof();
};

// Without its CR LF this line has 300 characters. The expected message quotes the first 100 of
// them, the plus sign and 99 letters, which is what kQuoted100 spells out. Both strings must stand
// above kCases, because namespace-scope objects in one source file are initialized in order and
// the table copies them.
const std::string k300 = "+" + std::string(299, 'a') + "\r\n";
const std::string kQuoted100 = "\"+" + std::string(99, 'a') + "\"";

const Case kCases[] = {
    // Lines and their form.
    {"status", "+OK\r\n", Step::kText, "text OK", true},
    {"status ended by LF alone", "+OK\n", Step::kText,
     R"(malformed redis: invalid reply: "+OK\n")"},
    {"bare CR LF", "\r\n", Step::kText, R"(malformed redis: invalid reply: "\r\n")"},
    {"CR not before LF", "+O\rK\n", Step::kAny, R"(malformed redis: invalid reply: "+O\rK\n")"},
    {"empty status", "+\r\n", Step::kText, "text ", true},
    {"status that begins as OK", "+OKAY\r\n", Step::kText, "text OKAY", true},
    {"OK and a CR without its LF", "+OK\r+MORE\r\n", Step::kText, "text OK\r+MORE", true},
    {"line longer than the buffer", "+" + std::string(5000, 'x') + "\r\n", Step::kAny,
     "any +" + std::string(5000, 'x'), true},
    {"line over the cap", "+" + std::string(ReplyReader::kMaxLineLength, 'x') + "\r\n", Step::kText,
     "malformed redis: reply line longer than 65536 bytes"},
    {"line at the cap", "+" + std::string(ReplyReader::kMaxLineLength - 3, 'x') + "\r\n",
     Step::kText, "text " + std::string(ReplyReader::kMaxLineLength - 3, 'x'), true},

    // Nil lines, wherever they stand.
    {"nil bulk read as text", "$-1\r\n", Step::kText, "nil redis: nil", true},
    {"nil bulk read as integer", "$-1\r\n", Step::kInteger, "nil redis: nil", true},
    {"nil array", "*-1\r\n", Step::kArray, "nil redis: nil", true},
    {"nil array read as any", "*-1\r\n", Step::kAny, "nil redis: nil", true},
    {"nil bulk with a padded length", "$-01\r\n", Step::kText, "nil redis: nil", true},
    {"nil skipped at the top", "$-1\r\n", Step::kSkip, "nil redis: nil", true},

    // Error replies are every step's result.
    {"moved as text", "-MOVED 3999 10.0.0.2:7001\r\n", Step::kText,
     "server MOVED 3999 10.0.0.2:7001", true},
    {"error as integer", "-ERR x\r\n", Step::kInteger, "server ERR x", true},
    {"error as array", "-ERR x\r\n", Step::kArray, "server ERR x", true},
    {"error as any", "-ERR x\r\n", Step::kAny, "server ERR x", true},
    {"error skipped at the top", "-ERR x\r\n", Step::kSkip, "server ERR x", true},
    {"empty error", "-\r\n", Step::kText, "server ", true},

    // The text step.
    {"integer as text", ":1\r\n", Step::kText, "text 1", true},
    {"bulk", "$3\r\nabc\r\n", Step::kText, "text abc", true},
    {"empty bulk", "$0\r\n\r\n", Step::kText, "text ", true},
    {"bulk holding CR LF", "$4\r\n\r\n\r\n\r\n", Step::kText, "text \r\n\r\n", true},
    {"bulk trailer taken untested", "$3\r\nabcXY", Step::kText, "text abc", true},
    {"array as text", "*3\r\n:1\r\n:2\r\n:3\r\n", Step::kText,
     R"(malformed redis: can't parse reply="*3" reading string)"},
    {"unknown type as text", "?x\r\n", Step::kText,
     R"(malformed redis: can't parse reply="?x" reading string)", true},

    // The integer step and numbers.
    {"integer", ":42\r\n", Step::kInteger, "int 42", true},
    {"integer with plus", ":+5\r\n", Step::kInteger, "int 5", true},
    {"smallest integer", ":-9223372036854775808\r\n", Step::kInteger, "int -9223372036854775808"},
    {"largest integer", ":9223372036854775807\r\n", Step::kInteger, "int 9223372036854775807"},
    {"integer past the top", ":9223372036854775808\r\n", Step::kInteger,
     R"(malformed redis: can't parse number "9223372036854775808": value out of range)", true},
    {"integer past the bottom", ":-9223372036854775809\r\n", Step::kInteger,
     R"(malformed redis: can't parse number "-9223372036854775809": value out of range)"},
    {"overflow found before a bad digit", ":99999999999999999999x\r\n", Step::kInteger,
     R"(malformed redis: can't parse number "99999999999999999999x": value out of range)"},
    {"trailing letter", ":12x\r\n", Step::kInteger,
     R"(malformed redis: can't parse number "12x": invalid syntax)", true},
    {"no digits", ":\r\n", Step::kInteger,
     R"(malformed redis: can't parse number "": invalid syntax)"},
    {"sign alone", ":-\r\n", Step::kInteger,
     R"(malformed redis: can't parse number "-": invalid syntax)"},
    {"base prefix", ":0x10\r\n", Step::kInteger,
     R"(malformed redis: can't parse number "0x10": invalid syntax)"},
    {"underscore", ":1_000\r\n", Step::kInteger,
     R"(malformed redis: can't parse number "1_000": invalid syntax)"},
    {"blank", ": 1\r\n", Step::kInteger,
     R"(malformed redis: can't parse number " 1": invalid syntax)"},
    {"status as integer", "+OK\r\n", Step::kInteger,
     R"(malformed redis: can't parse int reply: "+OK")", true},
    {"300-character line", k300, Step::kInteger,
     "malformed redis: can't parse int reply: " + kQuoted100, true},
    {"invalid UTF-8 quoted", "+\xff\xfe ok\r\n", Step::kInteger,
     R"(malformed redis: can't parse int reply: "+\xff\xfe ok")"},
    {"bad integer read as any", ":1.5\r\n", Step::kAny,
     R"(malformed redis: can't parse number "1.5": invalid syntax)", true},

    // Bulk lengths.
    {"bulk length bad digits", "$3a\r\nabc\r\n", Step::kText,
     R"(malformed redis: can't parse number "3a": invalid syntax)"},
    {"bulk length below -1", "$-2\r\n", Step::kText,
     R"(malformed redis: bulk length out of range: "-2")"},
    {"bulk length over the limit", "$536870913\r\n", Step::kText,
     R"(malformed redis: bulk length out of range: "536870913")"},
    {"largest bulk length, few bytes", "$536870912\r\nabc", Step::kText,
     "unexpected-eof unexpected EOF"},

    // The array step.
    {"array", "*2\r\n", Step::kArray, "array 2"},
    {"empty array", "*0\r\n", Step::kAny, "any []", true},
    {"integer as array", ":1\r\n", Step::kArray,
     R"(malformed redis: can't parse array reply: ":1")", true},
    {"array count below -1", "*-2\r\n", Step::kArray,
     R"(malformed redis: array length out of range: "-2")"},
    {"array count over the limit", "*1048577\r\n", Step::kAny,
     R"(malformed redis: array length out of range: "1048577")"},
    {"array count bad digits", "*x\r\n", Step::kArray,
     R"(malformed redis: can't parse number "x": invalid syntax)"},

    // The any step.
    {"unknown type as any", "?x\r\n", Step::kAny, R"(malformed redis: can't parse "?x")", true},
    {"nested with nil and error elements",
     "*5\r\n$1\r\na\r\n$-1\r\n-ERR x\r\n*3\r\n:7\r\n*-1\r\n+OK\r\n*0\r\n", Step::kAny,
     "any [$a nil -ERR x [:7(7) nil +OK] []]", true},
    {"unknown type inside an array", "*2\r\n:1\r\n?\r\n", Step::kAny,
     R"(malformed redis: can't parse "?")"},
    {"bad count inside an array", "*1\r\n*-5\r\n", Step::kAny,
     R"(malformed redis: array length out of range: "-5")"},

    // Skipping.
    {"skip nested", "*3\r\n$3\r\nabc\r\n*2\r\n-ERR x\r\n$-1\r\n:5\r\n", Step::kSkip, "skipped",
     true},
    {"skip bad element", "*2\r\n:1\r\n:z\r\n", Step::kSkip,
     R"(malformed redis: can't parse number "z": invalid syntax)"},
    {"skip unknown type", "*1\r\n!x\r\n", Step::kSkip, R"(malformed redis: can't parse "!x")"},
    {"skip short bulk", "*1\r\n$10\r\nabc", Step::kSkip, "unexpected-eof unexpected EOF"},

    // The end of the stream and socket errors.
    {"EOF between replies", "", Step::kText, "eof EOF"},
    {"EOF inside a line", "+OK", Step::kText, "eof EOF"},
    {"EOF inside an array", "*2\r\n:1\r\n", Step::kAny, "eof EOF"},
    {"EOF after a bulk header", "$5\r\n", Step::kText, "unexpected-eof unexpected EOF"},
    {"EOF inside bulk data", "$5\r\nab", Step::kText, "unexpected-eof unexpected EOF"},
    {"EOF inside the bulk trailer", "$5\r\nabcde\r", Step::kAny, "unexpected-eof unexpected EOF"},
    {"EOF inside a large bulk", "$9000\r\n" + std::string(5000, 'b'), Step::kText,
     "unexpected-eof unexpected EOF"},
    {"time-out before a line", "", Step::kText,
     "socket read tcp 127.0.0.1:50000->127.0.0.1:7000: i/o timeout", false,
     CannedSource::Timeout()},
    {"time-out inside bulk data", "$5\r\nab", Step::kText,
     "socket read tcp 127.0.0.1:50000->127.0.0.1:7000: i/o timeout", false,
     CannedSource::Timeout()},
};

// Each pairing of row and chunking gets a fresh source and reader, so nothing buffered by one run
// can reach the next. The expected string is the same for all chunkings: how the bytes arrive must
// not change a result or an error message.
TEST(ReplyReaderTest, ReadsEachCaseAlikeHoweverTheBytesArrive) {
  for (const Case& c : kCases) {
    for (const auto& chunks : kChunkings) {
      SCOPED_TRACE(testing::Message()
                   << c.name << ", chunks of " << (chunks.empty() ? 0 : chunks[0]));
      // The extra reply goes directly after the row's bytes, so a step that takes one byte too
      // many or too few spoils the "text NEXT" check below.
      CannedSource source(c.then_next ? c.bytes + "+NEXT\r\n" : c.bytes, chunks, c.end);
      ReplyReader reader(source);
      EXPECT_EQ(RunStep(reader, c.step), c.want);
      if (c.then_next) {
        EXPECT_EQ(RunStep(reader, Step::kText), "text NEXT");
      }
    }
  }
}

// Builds one-element arrays inside each other around the integer 1; Nested(2) is
// "*1\r\n*1\r\n:1\r\n".
std::string Nested(int depth) {
  std::string bytes;
  for (int i = 0; i < depth; ++i) bytes += "*1\r\n";
  return bytes + ":1\r\n";
}

TEST(ReplyReaderTest, NestingIsBoundedForReadingButNotForSkipping) {
  {
    CannedSource source(Nested(ReplyReader::kMaxDepth));
    ReplyReader reader(source);
    base::Result<Reply> r = reader.ReadAny();
    ASSERT_TRUE(r.ok()) << r.error().text();
    const Reply* inner = &r.value();
    for (int i = 0; i < ReplyReader::kMaxDepth; ++i) inner = &inner->elements.at(0);
    EXPECT_EQ(inner->integer, 1);
  }
  {
    CannedSource source(Nested(ReplyReader::kMaxDepth + 1));
    ReplyReader reader(source);
    base::Result<Reply> r = reader.ReadAny();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), base::Error::Malformed("redis: reply nested more than 64 arrays deep"));
  }
  {
    // Far deeper than any stack would take in recursion.
    CannedSource source(Nested(200'000) + "+NEXT\r\n");
    ReplyReader reader(source);
    EXPECT_EQ(RunStep(reader, Step::kSkip), "skipped");
    EXPECT_EQ(RunStep(reader, Step::kText), "text NEXT");
  }
}

TEST(ReplyReaderTest, RepliesStraddlingTheBufferEdge) {
  // A first reply that leaves a few bytes of room, so the next line, bulk
  // header and data cross the 4096-byte edge.
  for (std::size_t pad : {4085u, 4088u, 4090u, 4093u, 4094u}) {
    SCOPED_TRACE(pad);
    std::string first = testing_support::Status(std::string(pad - 3, 'p'));
    std::string data(3000, 'd');
    CannedSource source(first + "$3000\r\n" + data + "\r\n:12345\r\n$9\r\nsmall one\r\n");
    ReplyReader reader(source);
    EXPECT_EQ(reader.ReadText().value().size(), pad - 3);
    EXPECT_EQ(reader.ReadText().value(), data);
    EXPECT_EQ(reader.ReadInteger().value(), 12345);
    EXPECT_EQ(reader.ReadText().value(), "small one");
  }
}

TEST(ReplyReaderTest, BulkLargerThanTheBufferComesWhole) {
  std::string data;
  for (int i = 0; i < 3000; ++i) data += std::to_string(i) + ",";
  for (const auto& chunks : kChunkings) {
    CannedSource source(testing_support::Bulk(data) + "+NEXT\r\n", chunks);
    ReplyReader reader(source);
    base::Result<std::string_view> text = reader.ReadText();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(), data);
    EXPECT_EQ(reader.ReadText().value(), "NEXT");
  }
}

// The two headers take 12 bytes, so the 1000-byte chunks never line up with the start or end of
// the 20,000 bytes of data, and the small bulk after it must still be found.
TEST(ReplyReaderTest, SkipDropsLargeBulksInStep) {
  std::string big(20'000, 'z');
  CannedSource source("*2\r\n$20000\r\n" + big + "\r\n$3\r\nabc\r\n+NEXT\r\n", {1000});
  ReplyReader reader(source);
  EXPECT_EQ(RunStep(reader, Step::kSkip), "skipped");
  EXPECT_EQ(RunStep(reader, Step::kText), "text NEXT");
}

TEST(ReplyReaderTest, SkippedElementsMayBeNilOrErrorsButNotMalformed) {
  {
    CannedSource source("-ERR x\r\n$-1\r\n*-1\r\n*2\r\n:1\r\n-E\r\n+NEXT\r\n", {3});
    ReplyReader reader(source);
    EXPECT_TRUE(reader.SkipElements(4).ok());
    EXPECT_EQ(RunStep(reader, Step::kText), "text NEXT");
  }
  {
    CannedSource source(":1\r\n:z\r\n");
    ReplyReader reader(source);
    base::Status s = reader.SkipElements(2);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), base::ErrorKind::kMalformed);
  }
}

TEST(ReplyReaderTest, BufferedCountsUnreadBytesUntilReset) {
  CannedSource source("+OK\r\n:1\r\n+PART");
  ReplyReader reader(source);
  EXPECT_EQ(reader.Buffered(), 0u);
  ASSERT_TRUE(reader.ReadText().ok());
  EXPECT_EQ(reader.Buffered(), 4u + 5u);
  ASSERT_TRUE(reader.ReadInteger().ok());
  EXPECT_EQ(reader.Buffered(), 5u);
  // A cut line stays counted after the read fails.
  EXPECT_EQ(reader.ReadText().error(), base::Error::Eof());
  EXPECT_EQ(reader.Buffered(), 5u);
  reader.Reset();
  EXPECT_EQ(reader.Buffered(), 0u);
}

// The line outgrows the 4096-byte buffer before the time-out, so the count must also cover what no
// longer fits there: the plus sign and 6000 letters make 6001. Reset must clear all of it.
TEST(ReplyReaderTest, PartOfALongLineCountsAsBuffered) {
  CannedSource source("+" + std::string(6000, 'x'), {}, CannedSource::Timeout());
  ReplyReader reader(source);
  EXPECT_TRUE(reader.ReadText().error().IsTimeout());
  EXPECT_EQ(reader.Buffered(), 6001u);
  reader.Reset();
  EXPECT_EQ(reader.Buffered(), 0u);
}

TEST(ReplyReaderTest, StatusElementsReadAsTextSettleWhatTheArrayOwes) {
  CannedSource source("*2\r\n+OK\r\n+OK\r\n+NEXT\r\n");
  ReplyReader reader(source);
  EXPECT_EQ(reader.ReadArrayLength().value(), 2);
  EXPECT_EQ(reader.ReadText().value(), "OK");
  EXPECT_TRUE(reader.MidReply());
  EXPECT_EQ(reader.ReadText().value(), "OK");
  EXPECT_FALSE(reader.MidReply());
  EXPECT_EQ(reader.ReadText().value(), "NEXT");
}

TEST(ReplyReaderTest, ShortRepliesTakeOneReadAndNoAllocation) {
  struct Case {
    std::string bytes;
    Step step;
  };
  const Case cases[] = {{"+OK\r\n", Step::kText},
                        {":1\r\n", Step::kInteger},
                        {"$3\r\nabc\r\n", Step::kText},
                        {"*2\r\n$3\r\nabc\r\n:1\r\n", Step::kSkip}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    CannedSource source(c.bytes);
    ReplyReader reader(source);
    bool ok = false;
    // Created after the source and the reader so that their own setup stays out of the count.
    testing_support::AllocationCounter allocations;
    // Calls the reader directly, because RunStep builds strings whose allocations would be counted
    // too.
    switch (c.step) {
      case Step::kText:
        ok = reader.ReadText().ok();
        break;
      case Step::kInteger:
        ok = reader.ReadInteger().ok();
        break;
      default:
        ok = reader.Skip().ok();
        break;
    }
    // Read before the expectations run, so that nothing they allocate can be added.
    std::size_t count = allocations.count();
    EXPECT_TRUE(ok);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(source.reads(), 1u);
  }
}

// A header can claim far more than ever arrives. Each stream ends early, and the memory taken must
// stay under 256 KiB even where the claim is 512 MiB, so space can't be reserved from a length or
// count alone.
TEST(ReplyReaderTest, MemoryFollowsTheBytesReceivedNotTheClaimedSizes) {
  struct Case {
    const char* name;
    std::string bytes;
    Step step;
  };
  std::string deep_claims;
  // Each level is a 10-byte line claiming 1048576 elements, and the nesting stays within kMaxDepth
  // so that the depth check doesn't end the read first.
  for (int i = 0; i < ReplyReader::kMaxDepth; ++i) deep_claims += "*1048576\r\n";
  const Case cases[] = {
      {"largest bulk claimed", "$536870912\r\n" + std::string(10'000, 'b'), Step::kText},
      {"largest arrays claimed, nested", deep_claims, Step::kAny},
      {"largest bulk claimed, skipped", "*1\r\n$536870912\r\n" + std::string(10'000, 'b'),
       Step::kSkip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedSource source(c.bytes, {1000});
    ReplyReader reader(source);
    testing_support::AllocationCounter allocations;
    std::string outcome = RunStep(reader, c.step);
    std::size_t bytes = allocations.bytes();
    // Matches both "eof EOF" and "unexpected-eof unexpected EOF": the claimed sizes must pass as
    // valid, and the read must fail only because the bytes ran out.
    EXPECT_NE(outcome.find("EOF"), std::string::npos) << outcome;
    EXPECT_LT(bytes, 256u * 1024) << "bytes received: " << c.bytes.size();
  }
}

// A head, then one chunk over and over, never ending.
class EndlessSource final : public ByteSource {
 public:
  EndlessSource(std::string head, std::string chunk)
      : head_(std::move(head)), chunk_(std::move(chunk)) {}

  base::Result<std::size_t> ReadSome(char* into, std::size_t size) override {
    const std::string& from = at_ < head_.size() ? head_ : chunk_;
    const std::size_t offset = at_ < head_.size() ? at_ : (at_ - head_.size()) % chunk_.size();
    const std::size_t n = std::min(size, from.size() - offset);
    std::memcpy(into, from.data() + offset, n);
    at_ += n;
    return n;
  }

 private:
  std::string head_;
  std::string chunk_;
  std::size_t at_ = 0;
};

TEST(ReplyReaderTest, RepliesBuiltIntoMemoryStopAtTheirBudget) {
  using testing_support::Arr;
  using testing_support::Bulk;
  using testing_support::Int;
  enum class Build { kAny, kCommandTable, kClusterSlots };
  struct Case {
    const char* name;
    Build build;
    std::string chunk;  // repeated for ever after an array header of 1048576
    const char* error;
  };
  constexpr ReplyBudget kBudget{1000, 64 * 1024};
  const std::string name(40'000, 'n');
  const Case cases[] = {
      {"any, elements", Build::kAny, "+x\r\n", "redis: reply has more than 1000 elements"},
      {"any, bytes", Build::kAny, Bulk(name), "redis: reply has more than 65536 bytes"},
      {"command, elements", Build::kCommandTable,
       Arr(6) + Bulk("get") + Int(2) + Arr(1) + "+readonly\r\n" + Int(1) + Int(1) + Int(1),
       "redis: reply has more than 1000 elements"},
      {"command, bytes", Build::kCommandTable,
       Arr(6) + Bulk(name) + Int(2) + Arr(0) + Int(1) + Int(1) + Int(1),
       "redis: reply has more than 65536 bytes"},
      {"cluster slots, elements", Build::kClusterSlots,
       Arr(3) + Int(0) + Int(1) + Arr(2) + Bulk("127.0.0.1") + Int(7000),
       "redis: reply has more than 1000 elements"},
      {"cluster slots, bytes", Build::kClusterSlots,
       Arr(3) + Int(0) + Int(1) + Arr(2) + Bulk(name) + Int(7000),
       "redis: reply has more than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessSource source("*1048576\r\n", c.chunk);
    ReplyReader reader(source, kBudget);
    testing_support::AllocationCounter allocations;
    base::Status status;
    switch (c.build) {
      case Build::kAny:
        status = reader.ReadAny().status();
        break;
      case Build::kCommandTable:
        status = CommandTable::Read(reader).status();
        break;
      case Build::kClusterSlots:
        status = ReadClusterSlots(reader).status();
        break;
    }
    const std::size_t bytes = allocations.bytes();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), base::Error::Malformed(c.error));
    // What a thousand small elements or 64 KiB can take, with room to spare.
    EXPECT_LT(bytes, 1024u * 1024);
  }
  // Replies read only to be dropped have no budget.
  EndlessSource source("*5000\r\n", "+x\r\n");
  ReplyReader reader(source, kBudget);
  EXPECT_TRUE(reader.Skip().ok());
}

TEST(CannedSourceTest, DeliversChunksThenTheChosenEnd) {
  CannedSource source("abcdefgh", {2, 3}, CannedSource::Timeout());
  char buf[8];
  std::string got;
  for (std::size_t size : {8u, 1u, 8u, 8u}) {
    base::Result<std::size_t> n = source.ReadSome(buf, size);
    ASSERT_TRUE(n.ok());
    got += std::string(buf, n.value()) + "|";
  }
  // The rest of a chunk that a short read left waits for the next read.
  EXPECT_EQ(got, "ab|c|de|fgh|");
  EXPECT_TRUE(source.ReadSome(buf, 8).error().IsTimeout());
  EXPECT_TRUE(source.ReadSome(buf, 8).error().IsTimeout());
  EXPECT_EQ(source.reads(), 6u);
}

}  // namespace
}  // namespace cluster
