/*
 * Reads the reply to COMMAND into a map from name to entry. Read takes the entries one after
 * another, ReadEntry takes the fields of each in the order they arrive, and Find ignores ASCII
 * case. The reader only moves forward, so unwanted elements must be consumed too, or the next
 * field would be read from the wrong place.
 */
#include "probe/cluster/command_table.h"

namespace cluster {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

base::Result<int8_t> ReadInt8(ReplyReader& reader) {
  auto n = reader.ReadInteger();
  if (!n.ok()) return std::move(n).error();
  // Keeps the low eight bits as a signed value: -1 masks to 255 and comes back as -1, while 300
  // becomes 44.
  return static_cast<int8_t>(static_cast<uint8_t>(n.value() & 0xff));
}

// A list of texts in which a nil element stands for an empty text. Calls
// `each` with every element.
template <class Fn>
base::Status ReadTextList(ReplyReader& reader, Fn each) {
  auto n = reader.ReadArrayLength();
  if (!n.ok()) return std::move(n).error();
  for (int64_t i = 0; i < n.value(); ++i) {
    auto text = reader.ReadText();
    if (text.ok()) {
      each(text.value());
    } else if (text.error().kind() == base::ErrorKind::kNil) {
      each(std::string_view());
    } else {
      return std::move(text).error();
    }
  }
  return base::Status::Ok();
}

base::Result<CommandInfo> ReadEntry(ReplyReader& reader) {
  auto n = reader.ReadArrayLength();
  if (!n.ok()) return std::move(n).error();
  if (n.value() < 6) {
    return base::Error::Malformed("redis: got " + std::to_string(n.value()) +
                                  " elements in COMMAND reply, wanted 7");
  }
  CommandInfo info;
  auto name = reader.ReadText();
  if (!name.ok()) return std::move(name).error();
  info.name = std::string(name.value());

  auto arity = ReadInt8(reader);
  if (!arity.ok()) return std::move(arity).error();
  info.arity = arity.value();

  base::Status flags = ReadTextList(reader, [&](std::string_view flag) {
    if (flag == "readonly") info.read_only = true;
  });
  if (!flags.ok()) return std::move(flags).error();

  int8_t* numbers[] = {&info.first_key_pos, &info.last_key_pos, &info.step_count};
  for (int8_t* field : numbers) {
    auto v = ReadInt8(reader);
    if (!v.ok()) return std::move(v).error();
    *field = v.value();
  }

  // An entry of six elements ends at the step count. With ten, the categories are read and
  // dropped, and SkipElements passes over the last three.
  if (n.value() >= 7) {
    base::Status categories = ReadTextList(reader, [](std::string_view) {});
    if (!categories.ok()) return std::move(categories).error();
  }
  if (base::Status skipped = reader.SkipElements(n.value() - 7); !skipped.ok())
    return skipped.error();
  return info;
}

}  // namespace

base::Result<CommandTable> CommandTable::Read(ReplyReader& reader) {
  ReplyReader::BudgetScope budget(reader);
  auto n = reader.ReadArrayLength();
  if (!n.ok()) return std::move(n).error();
  CommandTable table;
  for (int64_t i = 0; i < n.value(); ++i) {
    auto entry = ReadEntry(reader);
    // One bad entry fails the whole read, so a partly filled table is never returned.
    if (!entry.ok()) return std::move(entry).error();
    std::string lower = Lower(entry.value().name);
    // Find searches by the lower-case name, so an entry spelt "GET" is stored under "get" as well.
    // A repeated name replaces the earlier entry.
    if (lower != entry.value().name) table.by_name_.insert_or_assign(lower, entry.value());
    std::string name = entry.value().name;
    table.by_name_.insert_or_assign(std::move(name), std::move(entry).value());
  }
  return table;
}

const CommandInfo* CommandTable::Find(std::string_view name) const {
  auto it = by_name_.find(Lower(name));
  return it == by_name_.end() ? nullptr : &it->second;
}

}  // namespace cluster
