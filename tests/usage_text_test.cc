#include "probe/usage_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe/option_table.h"

namespace probe {
namespace {

const std::vector<std::string> kProbeUsage = {
    "Usage: probe [-h] [-a value] [-i value] [-m value] [-p value] [-s value] [-x value] "
    "[parameters ...]\n",
    " -a, --password=value\n",
    "                   cluster password\n",
    " -h, --help        display help\n",
    " -i, --min-backoff=value\n",
    "                   ms to start backoff [500]\n",
    " -m, --message-count=value\n",
    "                   Message count [10000]\n",
    " -p, --port=value  port for the cluster node [6379]\n",
    " -s, --host=value  name or IP of any cluster node\n",
    " -x, --max-backoff=value\n",
    "                   ms to start backoff [1000]\n",
};

std::vector<std::string> ProbeUsageAfter(std::vector<std::string_view> args) {
  OptionSet set;
  OptionHolders holders;
  RegisterOptions(set, holders);
  // Faults do not matter here: the text is the same after one.
  (void)set.Parse(args);
  return UsageLines(set);
}

TEST(UsageTextTest, ProbeTableByteForByte) {
  EXPECT_EQ(ProbeUsageAfter({"/usr/local/bin/probe"}), kProbeUsage);
}

TEST(UsageTextTest, ShowsRegisteredDefaultsNotParsedValues) {
  EXPECT_EQ(ProbeUsageAfter({"probe", "-p", "7000", "-m", "5", "-a", "secret", "-s", "h", "-h"}),
            kProbeUsage);
  EXPECT_EQ(ProbeUsageAfter({"probe", "-i", "1", "-z"}), kProbeUsage);
}

TEST(UsageTextTest, ProgramNameInTheFirstLine) {
  const std::string synopsis =
      "[-h] [-a value] [-i value] [-m value] [-p value] [-s value] [-x value] [parameters ...]\n";
  EXPECT_EQ(ProbeUsageAfter({}).front(), "Usage:  " + synopsis);
  EXPECT_EQ(ProbeUsageAfter({""}).front(), "Usage: . " + synopsis);
  EXPECT_EQ(ProbeUsageAfter({"///"}).front(), "Usage: / " + synopsis);
  EXPECT_EQ(ProbeUsageAfter({"tools/probe/"}).front(), "Usage: probe " + synopsis);
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

TEST(UsageExitTest, MessageThenUsageOnStandardErrorAndStatusOne) {
  OptionSet set;
  OptionHolders holders;
  RegisterOptions(set, holders);
  const std::string_view args[] = {"./probe", "-s", "h", "-z"};
  const base::Status status = set.Parse(args);
  ASSERT_FALSE(status.ok());
  EXPECT_EXIT(ExitWithUsage(set, status.error().text()), testing::ExitedWithCode(1),
              testing::Eq("unknown option: -z\n" + Joined(kProbeUsage)));
  EXPECT_EXIT(ExitWithUsage(set), testing::ExitedWithCode(1), testing::Eq(Joined(kProbeUsage)));
}

// Layout rules on small tables of switches, named "prog".
std::vector<std::string> Layout(const std::vector<std::pair<std::string, std::string>>& switches) {
  OptionSet set;
  for (const auto& [name, help] : switches) set.AddSwitch(name, name[0], help);
  const std::string_view args[] = {"prog"};
  EXPECT_TRUE(set.Parse(args).ok());
  std::vector<std::string> lines = UsageLines(set);
  lines.erase(lines.begin());
  return lines;
}

TEST(UsageLayoutTest, LabelWidth) {
  // "-a, --aaaaaaaaaaa" is 17 characters: it sets the width and keeps its help beside it.
  EXPECT_EQ(
      Layout({{"aaaaaaaaaaa", "long"}, {"b", "short"}}),
      (std::vector<std::string>{" -a, --aaaaaaaaaaa  long\n", " -b, --b            short\n"}));
  // One more character and the label stands alone; the width comes from the others.
  EXPECT_EQ(Layout({{"aaaaaaaaaaaa", "long"}, {"bb", "short"}}),
            (std::vector<std::string>{" -a, --aaaaaaaaaaaa\n", "           long\n",
                                      " -b, --bb  short\n"}));
  // Never narrower than 4, which no label of a letter and a name comes below.
  EXPECT_EQ(Layout({{"b", "short"}}), (std::vector<std::string>{" -b, --b  short\n"}));
}

TEST(UsageLayoutTest, WrapsHelpAtSixtyOnBlanks) {
  const std::string sixty = std::string(29, 'x') + " " + std::string(30, 'y');
  EXPECT_EQ(Layout({{"b", sixty}}), (std::vector<std::string>{" -b, --b  " + sixty + "\n"}));

  // 61 characters: broken at the last blank among them, the blanks dropped.
  const std::string first = std::string(20, 'a') + " " + std::string(20, 'b');
  EXPECT_EQ(Layout({{"b", first + "  " + std::string(18, 'c')}}),
            (std::vector<std::string>{" -b, --b  " + first + "\n",
                                      "          " + std::string(18, 'c') + "\n"}));
  // A blank just past the 60th character still leaves 60 on the line.
  EXPECT_EQ(
      Layout({{"b", std::string(60, 'a') + " b"}}),
      (std::vector<std::string>{" -b, --b  " + std::string(60, 'a') + "\n", "          b\n"}));

  // A word longer than the width stands whole on a line of its own.
  const std::string word(70, 'w');
  EXPECT_EQ(Layout({{"b", "short " + word + " end"}}),
            (std::vector<std::string>{" -b, --b  short\n", "          " + word + "\n",
                                      "          end\n"}));

  // Only the blank breaks a line; a tab belongs to its word.
  const std::string tabbed = std::string(40, 't') + "\t" + std::string(40, 't');
  EXPECT_EQ(Layout({{"b", tabbed}}), (std::vector<std::string>{" -b, --b  " + tabbed + "\n"}));
}

TEST(UsageLayoutTest, LineFeedsSplitTheHelpAsGiven) {
  const std::string long_line = std::string(35, 'l') + " " + std::string(35, 'l');
  EXPECT_EQ(Layout({{"b", "  one\n" + long_line + "\n  three \n"}}),
            (std::vector<std::string>{" -b, --b  one\n", "          " + long_line + "\n",
                                      "            three\n"}));
}

TEST(UsageLayoutTest, OrderDefaultsAndSynopsis) {
  OptionSet set;
  std::string empty;
  std::string named = "n";
  set.AddInteger("zero", 'z', 0, "zero");
  set.AddInteger("minus", 'B', -1, "minus");
  set.AddSwitch("beta", 'b', " on ");
  set.AddSwitch("alpha", 'b', "off");
  set.AddText(&empty, "empty", 'e', "empty");
  set.AddText(&named, "named", 'A', "named");
  set.AddText(&named, "named", 'a', "again");
  const std::string_view args[] = {"prog"};
  ASSERT_TRUE(set.Parse(args).ok());
  // Keys compare lower-cased first ("balpha" < "bbeta" < "bminus"), then as given
  // ("Anamed" < "anamed"); labels of 17 characters set the width.
  EXPECT_EQ(UsageLines(set),
            (std::vector<std::string>{
                "Usage: prog [-bb] [-A value] [-a value] [-B value] [-e value] [-z value] "
                "[parameters ...]\n",
                " -A, --named=value  named [n]\n",
                " -a, --named=value  again [n]\n",
                " -b, --alpha        off\n",
                " -b, --beta         on\n",
                " -B, --minus=value  minus [-1]\n",
                " -e, --empty=value  empty\n",
                " -z, --zero=value   zero\n",
            }));
}

}  // namespace
}  // namespace probe
