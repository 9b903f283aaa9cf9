#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Quotes text between double quotes with backslash escapes: \" and \\, the
// short escapes \a \b \f \n \r \t \v, \xNN for other control bytes, DEL and
// bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for characters that
// are not printable; printable characters of any script and the ASCII blank
// stand as they are.
std::string Quote(std::string_view text);

// The same, of at most the first `limit` characters, an invalid byte counting
// as one character.
std::string QuotePrefix(std::string_view text, std::size_t limit);

}  // namespace base
