#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace cluster {

// A connection's output buffer: commands are framed into it as RESP arrays of
// bulk strings and it is handed to the socket in one write per command or
// pipeline. Its 4096 bytes are reserved once; a larger command still fits.
class CommandBuffer {
 public:
  static constexpr std::size_t kCapacity = 4096;

  CommandBuffer() { bytes_.reserve(kCapacity); }

  // Appends "*<n>\r\n" then "$<len>\r\n<arg>\r\n" for each argument.
  void Append(std::initializer_list<std::string_view> args);

  std::string_view bytes() const { return bytes_; }
  void Clear() { bytes_.clear(); }

 private:
  std::string bytes_;
};

}  // namespace cluster
