/*
 * Renders arbitrary bytes as double-quoted text. A single loop decodes one UTF-8 character at a
 * time and appends it verbatim, as a short escape or in hex, while a byte that does not decode is
 * escaped alone. Both public functions share that loop and differ only in the character limit.
 */
#include "base/quote.h"

#include <utf8proc.h>

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char marker, uint32_t value, int digits) {
  out += '\\';
  out += marker;
  // Emits exactly digits nibbles, highest first, keeping leading zeros: 0x200b with 4 digits
  // shifts by 12, 8, 4 and 0 and gives 200b.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Letters, marks, numbers, punctuation and symbols; of the spaces only U+0020.
bool IsPrintable(utf8proc_int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Controls, format characters, surrogates, private use, unassigned code points and the other
    // separators, such as U+00A0, land here and get escaped.
    default:
      return false;
  }
}

void AppendCharacter(std::string& out, utf8proc_int32_t cp, std::string_view encoded) {
  switch (cp) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    AppendHex(out, 'x', static_cast<uint32_t>(cp), 2);
  } else if (IsPrintable(cp)) {
    out.append(encoded);
  } else if (cp <= 0xFFFF) {
    AppendHex(out, 'u', static_cast<uint32_t>(cp), 4);
  } else {
    AppendHex(out, 'U', static_cast<uint32_t>(cp), 8);
  }
}

std::string QuoteCharacters(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t len =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
    if (len <= 0 || cp < 0) {
      // Not valid UTF-8: one byte, shown in hex.
      AppendHex(out, 'x', bytes[at], 2);
      // Advancing by one byte lets decoding resume at the next position, so a broken sequence
      // costs no valid text after it.
      ++at;
      continue;
    }
    AppendCharacter(out, cp, text.substr(at, static_cast<std::size_t>(len)));
    at += static_cast<std::size_t>(len);
  }
  out += '"';
  return out;
}

}  // namespace

std::string Quote(std::string_view text) {
  // npos is the largest size_t, so the limit never cuts the text.
  return QuoteCharacters(text, std::string_view::npos);
}

std::string QuotePrefix(std::string_view text, std::size_t limit) {
  return QuoteCharacters(text, limit);
}

}  // namespace base
