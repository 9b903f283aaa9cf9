#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// RESP2 reply bytes for canned replies and fake nodes.
namespace testing_support {

inline std::string Arr(int64_t n) {
  return "*" + std::to_string(n) + "\r\n";
}
inline std::string Bulk(std::string_view s) {
  return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}
inline std::string Int(int64_t n) {
  return ":" + std::to_string(n) + "\r\n";
}
inline std::string Status(std::string_view s) {
  return "+" + std::string(s) + "\r\n";
}

}  // namespace testing_support
