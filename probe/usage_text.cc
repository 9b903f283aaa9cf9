/*
 * Turns an option set into the lines of a usage text and writes them to a descriptor. UsageLines
 * sorts the options once, then walks that order three times: for the synopsis, for the width of
 * the label column, and for the entries. The width must be known before the first entry is laid
 * out, since it also sets the indent of further help lines. The exit functions send the same lines
 * to standard error and do not return.
 */
#include "probe/usage_text.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/line_writer.h"

namespace probe {

namespace {

// Help texts are laid out against column 20 of an 80-column display.
constexpr std::size_t kLabelLimit = 17;
// Decides the layout only when every label is over kLabelLimit; help is then indented by 4 + 3 = 7
// columns.
constexpr std::size_t kMinLabelWidth = 4;
constexpr std::size_t kWrapWidth = 60;

std::string Lowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string SortKey(const Option& option) {
  return option.letter + option.long_name;
}

// Case counts only between keys that are otherwise equal: "hhost" comes before "Hold" because h
// sorts before o, while "HHost" comes before "hhost".
bool ComesBefore(const Option* a, const Option* b) {
  const std::string key_a = SortKey(*a);
  const std::string key_b = SortKey(*b);
  const std::string lower_a = Lowered(key_a);
  const std::string lower_b = Lowered(key_b);
  if (lower_a != lower_b) return lower_a < lower_b;
  return key_a < key_b;
}

// With letter p and long name port, an option that takes a value gives "-p, --port=value", 2 + 4 +
// 4 + 6 = 16 characters, which is within kLabelLimit.
std::string Label(const Option& option) {
  std::string label = {'-', option.letter};
  label += ", --" + option.long_name;
  if (option.kind != OptionKind::kSwitch) label += "=value";
  return label;
}

bool ShowsDefault(const Option& option) {
  if (option.default_text.empty()) return false;
  if (option.kind == OptionKind::kInteger && option.default_text == "0") return false;
  if (option.kind == OptionKind::kSwitch && option.default_text == "false") return false;
  return true;
}

std::string_view Trimmed(std::string_view text) {
  constexpr std::string_view kWhite = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

// Greedy: as many whole words as fit; a longer word stands alone, uncut.
std::vector<std::string> Wrapped(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end;
    if (text.size() <= kWrapWidth) {
      end = text.size();
    } else {
      // A blank at index kWrapWidth still leaves kWrapWidth characters before it.
      end = text.substr(0, kWrapWidth + 1).rfind(' ');
      // The first word alone is over the limit, so the line runs to the next blank. Without one,
      // find gives npos, the largest size, and min takes the whole text.
      if (end == std::string_view::npos) end = std::min(text.find(' '), text.size());
    }
    std::string_view line = text.substr(0, end);
    line = line.substr(0, line.find_last_not_of(' ') + 1);
    lines.emplace_back(line);
    text.remove_prefix(end);
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  }
  return lines;
}

// Text with an inner line break keeps its own lines, unwrapped however long; breaks at either end
// of the help are trimmed first and do not count. With no help and no default to show, the result
// is empty.
std::vector<std::string> HelpLines(const Option& option) {
  std::string help(Trimmed(option.help));
  if (ShowsDefault(option)) help += " [" + option.default_text + "]";
  if (help.find('\n') == std::string::npos) return Wrapped(help);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t feed; (feed = help.find('\n', start)) != std::string::npos; start = feed + 1) {
    lines.push_back(help.substr(start, feed - start));
  }
  lines.push_back(help.substr(start));
  return lines;
}

}  // namespace

std::vector<std::string> UsageLines(const OptionSet& options) {
  std::vector<const Option*> sorted;
  for (const Option& option : options.options()) sorted.push_back(&option);
  std::stable_sort(sorted.begin(), sorted.end(), ComesBefore);

  std::string switches;
  std::string with_values;
  for (const Option* option : sorted) {
    if (option->kind == OptionKind::kSwitch) {
      switches += option->letter;
    } else {
      with_values +=
          std::string(with_values.empty() ? "" : " ") + "[-" + option->letter + " value]";
    }
  }
  std::string synopsis = switches.empty() ? "" : "[-" + switches + "]";
  if (!synopsis.empty() && !with_values.empty()) synopsis += ' ';
  synopsis += with_values;

  std::vector<std::string> lines;
  lines.push_back("Usage: " + options.program_name() + " " + synopsis + " [parameters ...]\n");

  std::size_t width = kMinLabelWidth;
  for (const Option* option : sorted) {
    // A label over the limit must not widen the column for the others. It stays longer than width,
    // so below it gets a line to itself.
    const std::size_t length = Label(*option).size();
    if (length <= kLabelLimit) width = std::max(width, length);
  }
  // One leading blank, the label column and a gap of two: at most 17 + 3 = 20.
  const std::string indent(width + 3, ' ');

  for (const Option* option : sorted) {
    const std::string label = Label(*option);
    const std::vector<std::string> help = HelpLines(*option);
    auto line = help.begin();
    if (label.size() <= width && line != help.end()) {
      lines.push_back(" " + label + std::string(width - label.size() + 2, ' ') + *line++ + "\n");
    } else {
      lines.push_back(" " + label + "\n");
    }
    for (; line != help.end(); ++line) lines.push_back(indent + *line + "\n");
  }
  return lines;
}

void WriteUsage(int fd, const OptionSet& options) {
  for (const std::string& line : UsageLines(options)) base::WriteLine(fd, line);
}

void ExitWithUsage(const OptionSet& options) {
  WriteUsage(STDERR_FILENO, options);
  // Everything went out unbuffered, and nothing else is to run.
  std::_Exit(1);
}

void ExitWithUsage(const OptionSet& options, std::string_view message) {
  std::string line(message);
  line += '\n';
  base::WriteLine(STDERR_FILENO, line);
  ExitWithUsage(options);
}

}  // namespace probe
