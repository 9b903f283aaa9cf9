#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace probe {

enum class OptionKind : unsigned char { kSwitch, kText, kInteger };

// One registered option. The holder is where the scan stores its value; the
// default text is the holder's value in text form at registration, so parsed
// values never reach the usage text.
struct Option {
  std::string long_name;
  char letter;  // ASCII
  OptionKind kind;
  std::string help;
  std::string default_text;
  std::variant<bool*, std::string*, int64_t*> holder;
};

// Where the scan read one option's value: `length` bytes from `offset` in
// argument `argument` (the program name is argument 0).
struct ValueSource {
  std::size_t option;  // index into OptionSet::options()
  std::size_t argument;
  std::size_t offset;
  std::size_t length;
};

// The command line's options and the scan that fills their holders. Holders
// stay valid as long as the set, which therefore neither copies nor moves.
class OptionSet {
 public:
  OptionSet() = default;
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  // Each gives (or takes) the holder the scan fills, preset to the default.
  bool* AddSwitch(std::string_view long_name, char letter, std::string_view help);
  void AddText(std::string* holder, std::string_view long_name, char letter, std::string_view help);
  int64_t* AddInteger(std::string_view long_name, char letter, int64_t default_value,
                      std::string_view help);

  // Scans the arguments, the program name first, up to the first operand,
  // "-" or "--". On a fault the error's text is the one-line message (no
  // newline); holders keep what earlier arguments stored.
  base::Status Parse(std::span<const std::string_view> args);
  base::Status Parse(int argc, const char* const* argv);

  // The last path element of the first argument; empty before Parse, or when
  // there were no arguments at all.
  const std::string& program_name() const { return program_name_; }

  // In order of registration.
  const std::vector<Option>& options() const { return options_; }

  // Every value the last scan read, in order, the one it failed on included.
  const std::vector<ValueSource>& value_sources() const { return value_sources_; }

 private:
  const Option* FindLetter(char32_t letter) const;
  const Option* FindLong(std::string_view name) const;

  std::vector<Option> options_;
  std::deque<bool> switches_;
  std::deque<int64_t> integers_;
  std::string program_name_;
  std::vector<ValueSource> value_sources_;
};

}  // namespace probe
