/*
 * Checks the command-line scanner: which texts fill the option holders, which faults are reported
 * and in what words. ProbeOptions registers the probe's own table and puts a program name before
 * the arguments of a case. ScanTest runs whole command lines, NumberTest sends single values
 * through --port, and the remaining tests look at the program name and at the default texts kept
 * for the options. Sets are built anew for each case, so no parsed value carries over.
 */
#include "probe/option_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/option_table.h"

// Cases name only the holders that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace probe {
namespace {

// The probe's seven options, registered by the entry point's own table.
struct ProbeOptions {
  ProbeOptions() { RegisterOptions(set, holders); }

  base::Status Parse(const std::vector<std::string>& args) {
    // Element 0 is the program name and is not scanned as an option. The views point into args,
    // which lives until Parse returns.
    std::vector<std::string_view> argv = {"probe"};
    argv.insert(argv.end(), args.begin(), args.end());
    return set.Parse(argv);
  }

  OptionSet set;
  OptionHolders holders;
  // References to the pointers, not copies: they are bound before the constructor's body registers
  // the options, and so see the pointers set there.
  bool*& help = holders.helpFlag;
  std::string& host = holders.redisHost;
  std::string& password = holders.redisPassword;
  int64_t*& port = holders.redisPort;
  int64_t*& count = holders.messageCount;
  int64_t*& min_backoff = holders.minBackOff;
  int64_t*& max_backoff = holders.maxBackOff;
};

// The holders after a clean scan; the message when the scan faults.
struct Parsed {
  // These equal the options' defaults, so a case names only what its command line changes. "--port
  // 0x18EB" expects no port of its own because that number is 6379.
  bool help = false;
  std::string host;
  int64_t port = 6379;
  std::string password;
  int64_t count = 10000;
};

struct ScanCase {
  std::vector<std::string> args;
  std::optional<Parsed> parsed;  // set when the scan succeeds
  std::string message;           // otherwise
};

// The message stays empty; the test does not read it when parsed is set.
ScanCase Runs(std::vector<std::string> args, Parsed parsed) {
  return {std::move(args), std::move(parsed), ""};
}
ScanCase Fails(std::vector<std::string> args, std::string message) {
  return {std::move(args), std::nullopt, std::move(message)};
}

class ScanTest : public testing::TestWithParam<ScanCase> {};

// Compares all five fields, also those the command line does not mention, so a value that lands in
// the wrong holder is caught. After a fault only the message is compared.
TEST_P(ScanTest, FillsHoldersOrNamesTheFault) {
  ProbeOptions options;
  const base::Status status = options.Parse(GetParam().args);
  if (!GetParam().parsed) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), GetParam().message);
    return;
  }
  ASSERT_TRUE(status.ok()) << status.error().text();
  const Parsed& want = *GetParam().parsed;
  EXPECT_EQ(*options.help, want.help);
  EXPECT_EQ(options.host, want.host);
  EXPECT_EQ(*options.port, want.port);
  EXPECT_EQ(options.password, want.password);
  EXPECT_EQ(*options.count, want.count);
}

// A short option that needs a value takes the rest of its group or else the next argument,
// whatever that is: -hm5 is -h and -m 5, -sh sets the host to "h", and -s -p makes "-p" the host.
// So -s=h keeps the equals sign, while a long option is split at its first one: --host=a=b gives
// "a=b". After two dashes the one-letter name works too, but a mere prefix does not: --p is
// --port, and the fault names it so, while --mess is unknown.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ScanTest,
    testing::Values(
        Runs({}, {}), Runs({"-h"}, {.help = true}), Runs({"--help"}, {.help = true}),
        Runs({"--h"}, {.help = true}), Runs({"--help=on"}, {.help = true}),
        Runs({"--help="}, {.help = true}), Runs({"-hs", "H"}, {.help = true, .host = "H"}),
        Runs({"-s", "H", "-h"}, {.help = true, .host = "H"}),
        // The later occurrence wins, the switch's too.
        Runs({"-h", "--help=false", "-s", "H"}, {.host = "H"}),
        Runs({"--help=TRUE"}, {.help = true}), Runs({"--help=t"}, {.help = true}),
        Runs({"--help=1"}, {.help = true}), Runs({"-h", "--help=Off"}, {}),
        Runs({"-h", "--h=F"}, {}), Runs({"-h", "--help=0"}, {}),
        Runs({"-s", "10.0.0.1"}, {.host = "10.0.0.1"}),
        Runs({"-s10.0.0.1", "-p6380"}, {.host = "10.0.0.1", .port = 6380}),
        Runs({"--host=h", "--port", "0x18EB"}, {.host = "h"}),
        Runs({"--p", "7000", "-s", "h"}, {.host = "h", .port = 7000}),
        Runs({"--s=x"}, {.host = "x"}), Runs({"-sh"}, {.host = "h"}),
        Runs({"-s", "-p"}, {.host = "-p"}), Runs({"-s", "h", "-s", "k"}, {.host = "k"}),
        Runs({"-s=h"}, {.host = "=h"}), Runs({"--host=a=b"}, {.host = "a=b"}),
        Runs({"-s", "h", "-p-5"}, {.host = "h", .port = -5}),
        Runs({"-s", "h", "-p", "-5"}, {.host = "h", .port = -5}),
        Runs({"-hm5", "-a", ""}, {.help = true, .count = 5}),
        Runs({"-a", "--", "-s", "--"}, {.host = "--", .password = "--"}),
        Runs({"--password", "-"}, {.password = "-"}),
        // Scanning stops at the first operand, "-" or "--"; nothing after it counts.
        Runs({"-s", "h", "x", "-p", "1"}, {.host = "h"}),
        Runs({"-s", "h", "--", "-z"}, {.host = "h"}), Runs({"-s", "h", "-", "-z"}, {.host = "h"}),
        Runs({"x", "-s", "h"}, {}), Runs({"-", "-s", "h"}, {}), Runs({"--", "-s", "h"}, {}),
        Runs({"", "-s", "h"}, {}), Runs({"-s", ""}, {}), Runs({"--host="}, {}),
        Runs({"-s", "h", "-p", "1", "x", "-p", "abc"}, {.host = "h", .port = 1}),
        // Values handed on whatever they hold.
        Fails({"-s", "h", "-p=7000"}, "not a valid number: =7000"),
        Fails({"-s", "h", "--port="}, "not a valid number: "),
        Fails({"-s", "h", "--port", "--host"}, "not a valid number: --host"),
        Fails({"-s", "h", "-p"}, "missing parameter for -p"),
        Fails({"-s", "h", "--port"}, "missing parameter for --port"),
        Fails({"-s", "h", "--p"}, "missing parameter for --port"),
        Fails({"-hs"}, "missing parameter for -s"), Fails({"-s", "h", "-z"}, "unknown option: -z"),
        Fails({"-hz", "-s", "h"}, "unknown option: -z"), Fails({"-h", "-z"}, "unknown option: -z"),
        // The first fault decides.
        Fails({"-z", "--port=abc"}, "unknown option: -z"),
        Fails({"--port=abc", "-z"}, "not a valid number: abc"),
        Fails({"-s", "h", "--zzz=1"}, "unknown option: --zzz"),
        Fails({"-s", "h", "--mess", "5"}, "unknown option: --mess"),
        Fails({"-s", "h", "--HOST", "k"}, "unknown option: --HOST"),
        Fails({"-s", "h", "-H"}, "unknown option: -H"),
        Fails({"-s", "h", "-h=false"}, "unknown option: -="),
        Fails({"-s", "h", "-h-"}, "unknown option: -"),
        Fails({"-s", "h", "--=1"}, "unknown option: --"),
        Fails({"-s", "h", "---"}, "unknown option: ---"),
        // A short group reads whole UTF-8 characters; a stray byte reads as U+FFFD.
        Fails({"-h\xc3\xa9"}, "unknown option: -\xc3\xa9"),
        Fails({"-h\xff"
               "s",
               "k"},
              "unknown option: -\xef\xbf\xbd"),
        Fails({"-\xc3"}, "unknown option: -\xef\xbf\xbd"),
        Fails({"-s", "h", "--help=maybe"}, "invalid value for bool --help: \"maybe\""),
        Fails({"-s", "h", "--h=YES"}, "invalid value for bool --help: \"YES\""),
        Fails({"--help=a\"\n"}, "invalid value for bool --help: \"a\\\"\\n\"")));

// The integer conversion, through the long form so that any text is the value.
struct NumberCase {
  std::string value;
  std::optional<int64_t> number;  // unset: the value is refused
  // Chooses which of the two messages a refused value must give.
  bool out_of_range = false;
};

// These three makers keep number and out_of_range consistent: a converted value never carries the
// flag.
NumberCase Is(std::string value, int64_t number) {
  return {std::move(value), number};
}
NumberCase NotANumber(std::string value) {
  return {std::move(value), std::nullopt};
}
NumberCase OutOfRange(std::string value) {
  return {std::move(value), std::nullopt, true};
}

class NumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, Converts) {
  ProbeOptions options;
  const NumberCase& c = GetParam();
  const base::Status status = options.Parse({"--port=" + c.value});
  if (c.number) {
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_EQ(*options.port, *c.number);
    return;
  }
  ASSERT_FALSE(status.ok()) << "port " << *options.port;
  EXPECT_EQ(status.error().text(),
            (c.out_of_range ? "value out of range: " : "not a valid number: ") + c.value);
  EXPECT_EQ(*options.port, 6379) << "a refused value is not stored";
}

// The prefix sets the base, and a bare leading 0 means octal: 010 is 8, and 06379 is refused for
// its 9. 0x18eb, 0o14353 and 0b1100011101011 all spell 6379. The limit that ends a conversion at
// once is that of 64 unsigned bits; the signed range is tested later, and 2^63 passes only with a
// minus. Twenty nines overflow before the x behind them is read, hence out of range; nineteen fit,
// so the x is reached and the text is not a number.
INSTANTIATE_TEST_SUITE_P(
    Values, NumberTest,
    testing::Values(Is("0", 0), Is("00", 0), Is("-0", 0), Is("+5", 5), Is("-5", -5), Is("010", 8),
                    Is("0o14353", 6379), Is("0O14353", 6379), Is("0b1100011101011", 6379),
                    Is("0B1100011101011", 6379), Is("0x18eb", 6379), Is("0X18EB", 6379),
                    Is("-0x18eB", -6379), NotANumber(""), NotANumber("+"), NotANumber("-"),
                    NotANumber("+-5"), NotANumber(" 5"), NotANumber("5 "), NotANumber("abc"),
                    NotANumber("1a"), NotANumber("06379"), NotANumber("08"), NotANumber("0b2"),
                    NotANumber("0x"), NotANumber("0b"), NotANumber("0o"), NotANumber("0xg"),
                    // Underscores: skipped, then their placement is tested.
                    Is("10_000", 10000), Is("0x_18eb", 6379), Is("0_10", 8), Is("0b_1_1", 3),
                    Is("0xa_b", 171), Is("-1_0", -10), NotANumber("_1"), NotANumber("1_"),
                    NotANumber("1__0"), NotANumber("0_"), NotANumber("0x_"), NotANumber("-_1"),
                    // Limits, and overflow of the magnitude ending the conversion at once.
                    Is("9223372036854775807", INT64_MAX), Is("0x7fffffffffffffff", INT64_MAX),
                    Is("-9223372036854775808", INT64_MIN), Is("-0x8000000000000000", INT64_MIN),
                    OutOfRange("9223372036854775808"), OutOfRange("-9223372036854775809"),
                    OutOfRange("18446744073709551615"), OutOfRange("-18446744073709551615"),
                    OutOfRange("18446744073709551616"), OutOfRange("99999999999999999999"),
                    OutOfRange("99999999999999999999x"), NotANumber("9999999999999999999x"),
                    OutOfRange("99999999999999999999_"), OutOfRange("0x1_0000_0000_0000_0000"),
                    OutOfRange("0b" + std::string(65, '1'))));

// Trailing slashes are dropped before the last element is taken, an empty text gives ".", and a
// text of slashes alone gives "/".
TEST(ProgramNameTest, IsTheLastPathElement) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/usr/local/bin/probe", "probe"},
      {"./probe", "probe"},
      {"tools/probe/", "probe"},
      {"probe", "probe"},
      {"", "."},
      {"/", "/"},
      {"///", "/"},
  };
  for (const auto& [first, name] : cases) {
    OptionSet set;
    const std::string_view args[] = {first};
    ASSERT_TRUE(set.Parse(args).ok());
    EXPECT_EQ(set.program_name(), name) << first;
  }
}

// Having no argument 0 is not the same as having an empty one, which gives "." above. With a count
// of 0 the pointer is null and must not be read; the defaults still stand.
TEST(ProgramNameTest, StaysEmptyWithoutArguments) {
  ProbeOptions options;
  ASSERT_TRUE(options.set.Parse(0, nullptr).ok());
  EXPECT_EQ(options.set.program_name(), "");
  EXPECT_EQ(*options.port, 6379);
}

TEST(OptionSetTest, DefaultTextsAreFixedAtRegistration) {
  ProbeOptions options;
  const char* argv[] = {"probe", "-p", "7000", "-a", "secret", "-h", "-m", "5"};
  ASSERT_TRUE(options.set.Parse(8, argv).ok());
  EXPECT_EQ(*options.port, 7000);
  EXPECT_EQ(options.password, "secret");
  std::vector<std::string> defaults;
  // Read after the scan: the port now holds 7000 but its text is still "6379", and "secret"
  // appears in none of them. A text made from the holder on demand would fail here.
  for (const Option& option : options.set.options()) defaults.push_back(option.default_text);
  EXPECT_EQ(defaults, (std::vector<std::string>{"false", "", "6379", "", "10000", "500", "1000"}));
}

TEST(OptionSetTest, TextDefaultIsTheHolderAsRegistered) {
  OptionSet set;
  std::string mode = "fast";
  // The default text is taken from mode at this point, so mode must hold its default before the
  // call. The parsed value is later written through the pointer, so mode must also outlive the
  // scan.
  set.AddText(&mode, "mode", 'o', "how");
  EXPECT_EQ(set.options().front().default_text, "fast");
  const std::string_view args[] = {"p", "-o", "slow"};
  ASSERT_TRUE(set.Parse(args).ok());
  EXPECT_EQ(mode, "slow");
  EXPECT_EQ(set.options().front().default_text, "fast");
}

}  // namespace
}  // namespace probe
