/*
 * Pins the quoted form that Quote gives a string and the way QuotePrefix shortens its input first.
 * The table pairs raw bytes with the exact expected text, from plain ASCII through control
 * characters to valid and broken UTF-8, and one parameterized test runs it.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct QuoteCase {
  std::string input;
  std::string quoted;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Quotes) {
  EXPECT_EQ(Quote(GetParam().input), GetParam().quoted);
}

// The control-byte row passes a length of 4 because its literal starts with a NUL, which would
// otherwise end the string at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    testing::Values(QuoteCase{"", R"("")"}, QuoteCase{"+OK\n", R"("+OK\n")"},
                    QuoteCase{"\r\n", R"("\r\n")"},
                    QuoteCase{"say \"hi\" \\", R"("say \"hi\" \\")"},
                    QuoteCase{"\a\b\f\t\v", R"("\a\b\f\t\v")"},
                    QuoteCase{std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
                    // Printable characters of other scripts stay as they are.
                    QuoteCase{"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
                    // Invalid UTF-8: each bad byte in hex, the rest untouched.
                    QuoteCase{"a\xff"
                              "b\xc3",
                              R"("a\xffb\xc3")"},
                    QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
                    // Spaces other than the ASCII blank, and format characters.
                    QuoteCase{"\xc2\xa0", R"("\u00a0")"}, QuoteCase{"\xe2\x80\x8b", R"("\u200b")"},
                    QuoteCase{"\xc2\x85", R"("\u0085")"},
                    QuoteCase{"\xf3\xa0\x80\x81", R"("\U000e0001")"},
                    QuoteCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""}));

TEST(QuotePrefixTest, CutsAtCharactersNotBytes) {
  std::string line(300, 'x');
  EXPECT_EQ(QuotePrefix(line, 100), "\"" + std::string(100, 'x') + "\"");
  // A limit of 3 takes the two-byte é, the bad byte \xff and `a`: an invalid byte counts as one
  // character, although it is written as four.
  EXPECT_EQ(QuotePrefix("\xc3\xa9\xff"
                        "abc",
                        3),
            "\"\xc3\xa9\\xffa\"");
  EXPECT_EQ(QuotePrefix("ab", 100), "\"ab\"");
}

}  // namespace
}  // namespace base
