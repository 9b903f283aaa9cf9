#include "probe/option_set.h"

#include <utf8proc.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "base/quote.h"

namespace probe {

namespace {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

base::Error Fault(std::string message) {
  return base::Error(base::ErrorKind::kOther, std::move(message));
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
}

std::string LastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  // Trailing slashes go first, so "/usr/bin/probe/" still gives "probe"; a path of slashes alone
  // gives "/".
  const auto last = path.find_last_not_of('/');
  if (last == std::string_view::npos) return "/";
  path = path.substr(0, last + 1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<bool> SwitchValue(std::string_view value) {
  std::string lower;
  for (char c : value) lower += Lower(c);
  // Empty counts as true because the scan passes an empty value for a switch given without "=".
  if (lower.empty() || lower == "1" || lower == "t" || lower == "true" || lower == "on") {
    return true;
  }
  if (lower == "0" || lower == "f" || lower == "false" || lower == "off") return false;
  return std::nullopt;
}

// `text` is the number after its sign; the first `prefix` bytes are a base
// prefix, which counts as a digit before an underscore.
bool UnderscoresPlaced(std::string_view text, std::size_t prefix, bool hex) {
  bool after_digit = prefix > 0;
  for (std::size_t i = prefix; i < text.size(); ++i) {
    if (text[i] != '_') {
      after_digit = IsDigit(text[i], hex);
      continue;
    }
    // An underscore needs a digit, or the base prefix, before it and a digit after it: "1_000" and
    // "0x_1F" pass, while "1__0", "_1" and "1_" fail.
    if (!after_digit || i + 1 == text.size() || !IsDigit(text[i + 1], hex)) return false;
    after_digit = false;
  }
  return true;
}

base::Result<int64_t> ParseInteger(std::string_view value) {
  const auto invalid = [value] { return Fault("not a valid number: " + std::string(value)); };
  const auto out_of_range = [value] { return Fault("value out of range: " + std::string(value)); };

  std::string_view text = value;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  // A sign alone has no digits, just like the empty value.
  if (text.empty()) return invalid();

  unsigned base = 10;
  std::size_t prefix = 0;  // the "0b", "0o" or "0x" in front
  std::size_t skip = 0;
  if (text[0] == '0') {
    const char mark = text.size() >= 3 ? Lower(text[1]) : '\0';
    if (mark == 'b' || mark == 'o' || mark == 'x') {
      base = mark == 'b' ? 2 : mark == 'o' ? 8 : 16;
      prefix = skip = 2;
    } else {
      // The leading 0 alone says octal; "0" itself is then no digits at all.
      base = 8;
      skip = 1;
    }
  }
  const std::string_view digits = text.substr(skip);

  uint64_t magnitude = 0;
  bool underscores = false;
  for (char c : digits) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return invalid();
    }
    if (digit >= base) return invalid();
    // Overflow ends the conversion at once, before any later bad character.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / base) return out_of_range();
    magnitude = magnitude * base + digit;
  }
  if (underscores && !UnderscoresPlaced(text, prefix, base == 16)) return invalid();

  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (magnitude > limit) return out_of_range();
  return static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
}

// `shown` names the option in the form it was given, for the messages.
base::Status Store(const Option& option, std::string_view value, std::string_view shown) {
  switch (option.kind) {
    case OptionKind::kSwitch: {
      const auto on = SwitchValue(value);
      if (!on) {
        return Fault("invalid value for bool " + std::string(shown) + ": " + base::Quote(value));
      }
      *std::get<bool*>(option.holder) = *on;
      return base::Status::Ok();
    }
    case OptionKind::kText:
      std::get<std::string*>(option.holder)->assign(value);
      return base::Status::Ok();
    case OptionKind::kInteger: {
      auto number = ParseInteger(value);
      if (!number.ok()) return number.error();
      *std::get<int64_t*>(option.holder) = number.value();
      return base::Status::Ok();
    }
  }
  return base::Status::Ok();
}

// One character of a short group: an invalid byte reads as U+FFFD, one byte long.
std::pair<char32_t, std::size_t> NextCharacter(std::string_view text) {
  utf8proc_int32_t cp = 0;
  const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                       static_cast<utf8proc_ssize_t>(text.size()), &cp);
  if (length <= 0) return {U'\uFFFD', 1};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(length)};
}

std::string Encode(char32_t cp) {
  utf8proc_uint8_t bytes[4];
  const auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), bytes);
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

}  // namespace

bool* OptionSet::AddSwitch(std::string_view long_name, char letter, std::string_view help) {
  // A deque keeps its elements in place when it grows at the end, so pointers given out earlier
  // stay valid. A vector would move them.
  bool* holder = &switches_.emplace_back(false);
  options_.push_back(
      {std::string(long_name), letter, OptionKind::kSwitch, std::string(help), "false", holder});
  return holder;
}

void OptionSet::AddText(std::string* holder, std::string_view long_name, char letter,
                        std::string_view help) {
  // The default text is copied from the holder now, so the caller must set the default before this
  // call and keep the string alive while the set is used.
  options_.push_back(
      {std::string(long_name), letter, OptionKind::kText, std::string(help), *holder, holder});
}

int64_t* OptionSet::AddInteger(std::string_view long_name, char letter, int64_t default_value,
                               std::string_view help) {
  int64_t* holder = &integers_.emplace_back(default_value);
  options_.push_back({std::string(long_name), letter, OptionKind::kInteger, std::string(help),
                      std::to_string(default_value), holder});
  return holder;
}

const Option* OptionSet::FindLetter(char32_t letter) const {
  // With duplicate letters the first registered option wins. The cast keeps a negative char from
  // widening to a huge code point.
  for (const Option& option : options_) {
    if (static_cast<unsigned char>(option.letter) == letter) return &option;
  }
  return nullptr;
}

const Option* OptionSet::FindLong(std::string_view name) const {
  for (const Option& option : options_) {
    if (option.long_name == name) return &option;
  }
  return nullptr;
}

base::Status OptionSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return Parse(args);
}

base::Status OptionSet::Parse(std::span<const std::string_view> args) {
  value_sources_.clear();
  if (args.empty()) return base::Status::Ok();
  program_name_ = LastPathElement(args[0]);
  const auto read = [this](const Option* option, std::size_t argument, std::size_t offset,
                           std::string_view value) {
    value_sources_.push_back(
        {static_cast<std::size_t>(option - options_.data()), argument, offset, value.size()});
    return value;
  };

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.empty() || arg[0] != '-' || arg == "-" || arg == "--") break;

    if (arg.starts_with("--")) {
      const std::string_view body = arg.substr(2);
      const auto equals = body.find('=');
      const std::string_view name = body.substr(0, equals);
      const Option* option = FindLong(name);
      if (option == nullptr && name.size() == 1) {
        option = FindLetter(static_cast<unsigned char>(name[0]));
      }
      if (option == nullptr) return Fault("unknown option: --" + std::string(name));
      const std::string shown = "--" + option->long_name;
      std::string_view value;
      if (equals != std::string_view::npos) {
        value = read(option, i, 2 + equals + 1, body.substr(equals + 1));
      } else if (option->kind != OptionKind::kSwitch) {
        if (i + 1 == args.size()) return Fault("missing parameter for " + shown);
        ++i;
        value = read(option, i, 0, args[i]);
      }
      if (base::Status stored = Store(*option, value, shown); !stored.ok()) return stored;
      continue;
    }

    const std::string_view group = arg.substr(1);
    std::size_t at = 0;
    while (at < group.size()) {
      const auto [character, length] = NextCharacter(group.substr(at));
      const Option* option = FindLetter(character);
      if (option == nullptr) {
        return Fault("unknown option: -" + (character == U'-' ? std::string() : Encode(character)));
      }
      at += length;
      if (option->kind == OptionKind::kSwitch) {
        *std::get<bool*>(option->holder) = true;
        continue;
      }
      const std::string shown = {'-', option->letter};
      std::string_view value;
      if (at < group.size()) {
        value = read(option, i, 1 + at, group.substr(at));
      } else if (i + 1 < args.size()) {
        ++i;
        value = read(option, i, 0, args[i]);
      } else {
        return Fault("missing parameter for " + shown);
      }
      if (base::Status stored = Store(*option, value, shown); !stored.ok()) return stored;
      break;
    }
  }
  return base::Status::Ok();
}

}  // namespace probe
