// Unicode letter case over utf8proc: simple lower-case mapping and comparison under
// simple case folding. Bytes that are not valid UTF-8 are never an error: ToLower
// copies them unchanged and EqualFold matches them only byte for byte.
#ifndef CHAT_PKG_UNICODE_UNICODE_H
#define CHAT_PKG_UNICODE_UNICODE_H

#include <string>
#include <string_view>

namespace unicode {

// Each letter replaced by its simple lower-case mapping (one code point for one).
std::string ToLower(std::string_view text);

// True when a and b are equal under simple case folding ("K", "k" and the Kelvin
// sign all match; "ß" does not match "ss").
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace unicode

#endif
