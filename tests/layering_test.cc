// The layers' include rules, read from the source tree: base/ knows nothing
// of the probe, and the cluster client nothing of the probe around it.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/probe_run.h"

namespace {

namespace fs = std::filesystem;

// The path an #include line names, in quotes or angle brackets.
std::optional<std::string> IncludedPath(std::string_view line) {
  const auto skip_blanks = [&line] {
    // On a blank line the search gives npos, and min turns that into the full length, since
    // removing more than the view holds is undefined.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
  };
  skip_blanks();
  if (!line.starts_with('#')) return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with("include")) return std::nullopt;
  // Seven is the length of "include". No blank has to follow, so #include<string> is recognised
  // too.
  line.remove_prefix(7);
  skip_blanks();
  if (line.empty() || (line[0] != '"' && line[0] != '<')) return std::nullopt;
  const char close = line[0] == '"' ? '"' : '>';
  const auto end = line.find(close, 1);
  if (end == std::string_view::npos) return std::nullopt;
  // For "base/b.h" in quotes the closing quote is at 9, and substr(1, 8) leaves base/b.h.
  return std::string(line.substr(1, end - 1));
}

// Paths are compared as plain prefixes, so the trailing slash matters: without it "probe" would
// also match a sibling such as probes/. An empty allowed means that there is no exception.
struct Rule {
  std::string dir;        // files under it, relative to the root
  std::string forbidden;  // may not include paths that start with this
  std::string allowed;    // unless they start with this
};

// Under probe/cluster/, an include of probe/cluster/error.h passes by the exception,
// probe/option_set.h breaks the rule, and base/quote.h was never forbidden.
const std::vector<Rule> kRules = {
    {"base/", "probe/", ""},
    {"probe/cluster/", "probe/", "probe/cluster/"},
};

// "file: #include path" for every include that breaks a rule.
std::vector<std::string> Violations(const fs::path& root) {
  std::vector<std::string> found;
  for (const Rule& rule : kRules) {
    const fs::path dir = root / rule.dir;
    // A missing directory yields no violations, which is why the test of the real tree first
    // asserts that both directories exist.
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        const std::optional<std::string> path = IncludedPath(line);
        if (!path || !path->starts_with(rule.forbidden)) continue;
        // The check for empty is needed because every string starts with "", which would excuse
        // every include.
        if (!rule.allowed.empty() && path->starts_with(rule.allowed)) continue;
        found.push_back(fs::relative(entry.path(), root).string() + ": #include " + *path);
      }
    }
  }
  return found;
}

TEST(LayeringTest, TheSourceTreeKeepsItsLayers) {
  const fs::path root = testing_support::SourceDir();
  ASSERT_TRUE(fs::is_directory(root / "base")) << root;
  ASSERT_TRUE(fs::is_directory(root / "probe/cluster")) << root;
  EXPECT_EQ(Violations(root), std::vector<std::string>{});
}

TEST(LayeringTest, FindsEachKindOfBrokenRule) {
  // The process id keeps test processes running at the same time out of each other's trees.
  const fs::path root = fs::temp_directory_path() / ("layering-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "base");
  fs::create_directories(root / "probe/cluster");
  const auto write = [&root](const std::string& name, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed before the scan reads it.
    std::ofstream(root / name) << text;
  };
  write("base/a.h", "#include <string>\n#include \"base/b.h\"\n#include \"probe/run.h\"\n");
  // Blanks around the # and angle brackets don't hide an include, while a commented-out one is no
  // include because its line starts with a slash.
  write("base/b.cc", "  #  include <probe/cluster/error.h>\n// #include \"probe/x.h\" no\n");
  write("probe/cluster/c.cc",
        "#include \"probe/cluster/error.h\"\n#include \"base/quote.h\"\n"
        "#include \"probe/option_set.h\"\n");
  // Would break the rule in a source file, but only .h and .cc files are read.
  write("probe/cluster/notes.txt", "#include \"probe/run.h\"\n");
  std::vector<std::string> found = Violations(root);
  // Directory iteration has no fixed order.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{
                       "base/a.h: #include probe/run.h",
                       "base/b.cc: #include probe/cluster/error.h",
                       "probe/cluster/c.cc: #include probe/option_set.h",
                   }));
  fs::remove_all(root);
}

}  // namespace
