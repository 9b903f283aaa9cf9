#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

// RESP2 reply bytes for canned replies and fake nodes.
namespace testing_support {

// Each built by appending: GCC 12 at -O2 and above takes "x" + std::string
// for an overlapping copy and warns (-Wrestrict) where there is none.
inline std::string Framed(char type, std::string_view body) {
  std::string out(1, type);
  out.append(body).append("\r\n");
  return out;
}
inline std::string Arr(int64_t n) {
  return Framed('*', std::to_string(n));
}
inline std::string Bulk(std::string_view s) {
  std::string out = Framed('$', std::to_string(s.size()));
  out.append(s).append("\r\n");
  return out;
}
inline std::string Int(int64_t n) {
  return Framed(':', std::to_string(n));
}
inline std::string Status(std::string_view s) {
  return Framed('+', s);
}
// A command as a client sends it: an array of bulk strings.
template <typename Words>
std::string CommandBytes(const Words& words) {
  std::string out = Arr(static_cast<int64_t>(std::size(words)));
  for (const auto& w : words) out += Bulk(w);
  return out;
}
inline std::string CommandBytes(std::initializer_list<std::string_view> words) {
  return CommandBytes<std::initializer_list<std::string_view>>(words);
}

}  // namespace testing_support
