#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "probe/cluster/reply_reader.h"

namespace cluster {

// What one COMMAND entry tells the client. Only the first key position is
// used for routing; the numbers keep the low 8 bits the server sent.
struct CommandInfo {
  std::string name;
  int8_t arity = 0;
  bool read_only = false;  // a flag reads exactly "readonly"
  int8_t first_key_pos = 0;
  int8_t last_key_pos = 0;
  int8_t step_count = 0;
};

// The server's command table, filed by name as sent and by its lower-case form.
class CommandTable {
 public:
  // Reads the reply to COMMAND. Entries of 6 or more elements are accepted:
  // servers since 7.0 append tips, key specs and subcommands, which are
  // skipped whole. The first fault ends the read and nothing is kept.
  static base::Result<CommandTable> Read(ReplyReader& reader);

  // By the name with A to Z lowered; null when absent.
  const CommandInfo* Find(std::string_view name) const;

  std::size_t size() const { return by_name_.size(); }

 private:
  std::unordered_map<std::string, CommandInfo> by_name_;
};

}  // namespace cluster
