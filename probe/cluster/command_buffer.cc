#include "probe/cluster/command_buffer.h"

#include <charconv>

namespace cluster {

namespace {

// "<marker><n>\r\n" without a temporary string, so framing into the reserved
// buffer never allocates.
void AppendHeader(std::string& out, char marker, std::size_t n) {
  char digits[24];
  digits[0] = marker;
  auto [end, ec] = std::to_chars(digits + 1, digits + sizeof(digits) - 2, n);
  (void)ec;  // 21 places hold any 64-bit count
  *end++ = '\r';
  *end++ = '\n';
  out.append(digits, end);
}

}  // namespace

void CommandBuffer::Append(std::initializer_list<std::string_view> args) {
  AppendHeader(bytes_, '*', args.size());
  for (std::string_view arg : args) {
    AppendHeader(bytes_, '$', arg.size());
    bytes_.append(arg);
    bytes_.append("\r\n", 2);
  }
}

}  // namespace cluster
