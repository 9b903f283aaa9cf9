#include "probe/argument_scrub.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe/option_table.h"

namespace probe {
namespace {

// The arguments in writable storage, as the process gets them.
class Argv {
 public:
  explicit Argv(const std::vector<std::string>& args) : storage_(args) {
    for (std::string& s : storage_) pointers_.push_back(s.data());
  }
  int argc() const { return static_cast<int>(pointers_.size()); }
  char** argv() { return pointers_.data(); }
  std::vector<std::string> Now() const {
    std::vector<std::string> now;
    for (char* p : pointers_) now.emplace_back(p);
    return now;
  }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

TEST(ArgumentScrubTest, EveryPasswordValueTheScanReadIsOverwritten) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> scrubbed;
    const char* fault = nullptr;  // of the scan, if it fails
  } cases[] = {
      {{"p", "-s", "h", "-a", "sec"}, {"p", "-s", "h", "-a", "xxx"}},
      {{"p", "-asec", "-s", "h"}, {"p", "-axxx", "-s", "h"}},
      {{"p", "-hasec"}, {"p", "-haxxx"}},
      {{"p", "-ha", "sec"}, {"p", "-ha", "xxx"}},
      {{"p", "--password=se=c"}, {"p", "--password=xxxx"}},
      {{"p", "--password", "sec"}, {"p", "--password", "xxx"}},
      {{"p", "--a=sec"}, {"p", "--a=xxx"}},
      {{"p", "--a", "sec"}, {"p", "--a", "xxx"}},
      {{"p", "--password="}, {"p", "--password="}},
      // Each occurrence, not only the last one that counts.
      {{"p", "-a", "one", "-a", "two"}, {"p", "-a", "xxx", "-a", "xxx"}},
      // A value that looks like an option is still the password.
      {{"p", "-a", "-s", "h"}, {"p", "-a", "xx", "h"}},
      // Other options' values are left alone, also one that reads "-a".
      {{"p", "-s", "-a", "-a", "sec"}, {"p", "-s", "-a", "-a", "xxx"}},
      {{"p", "-s-a", "-p", "1"}, {"p", "-s-a", "-p", "1"}},
      {{"p", "--host", "-a", "-m", "0"}, {"p", "--host", "-a", "-m", "0"}},
      // Past the end of the scan nothing is read, so nothing is scrubbed.
      {{"p", "-s", "h", "--", "-a", "sec"}, {"p", "-s", "h", "--", "-a", "sec"}},
      {{"p", "x", "-a", "sec"}, {"p", "x", "-a", "sec"}},
      {{"p", "-", "-asec"}, {"p", "-", "-asec"}},
      {{"p", "", "-asec"}, {"p", "", "-asec"}},
      // A failed scan: the process prints its usage and ends, and the list
      // shows what was read before the fault no longer; nothing after it was.
      {{"p", "-a", "sec", "-m", "x"}, {"p", "-a", "xxx", "-m", "x"}, "not a valid number: x"},
      {{"p", "-asec", "-z"}, {"p", "-axxx", "-z"}, "unknown option: -z"},
      {{"p", "--password=sec", "--zzz", "-a", "two"},
       {"p", "--password=xxx", "--zzz", "-a", "two"},
       "unknown option: --zzz"},
      {{"p", "-a", "sec", "-p"}, {"p", "-a", "xxx", "-p"}, "missing parameter for -p"},
      {{"p", "-z", "-a", "sec"}, {"p", "-z", "-a", "sec"}, "unknown option: -z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Argv argv(c.args);
    OptionSet options;
    OptionHolders holders;
    RegisterOptions(options, holders);
    const base::Status scanned = options.Parse(argv.argc(), argv.argv());
    ASSERT_EQ(scanned.ok() ? "" : scanned.error().text(), c.fault ? c.fault : "");
    const std::string password = holders.redisPassword;
    const std::string host = holders.redisHost;

    ScrubOptionValues(options, "password", argv.argc(), argv.argv());
    EXPECT_EQ(argv.Now(), c.scrubbed);
    if (c.fault) continue;

    // Read again, the scrubbed vector differs in the password's bytes alone.
    OptionSet again;
    OptionHolders reread;
    RegisterOptions(again, reread);
    ASSERT_TRUE(again.Parse(argv.argc(), argv.argv()).ok());
    EXPECT_EQ(reread.redisHost, host);
    EXPECT_EQ(reread.redisPassword, std::string(password.size(), 'x'));
  }
}

}  // namespace
}  // namespace probe
