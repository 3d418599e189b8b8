// UTF-8: decoding one character, encoding one, and the length of a well-formed
// sequence; the one reading of the encoding for the console, the store and the
// escaping of terminal text.
#ifndef CHAT_PKG_UTF8_UTF8_H
#define CHAT_PKG_UTF8_UTF8_H

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// True for a Unicode scalar value (no surrogate, at most U+10FFFF).
inline bool IsScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Decodes the character at the start of s (not empty). Returns the bytes it takes
// and sets cp. An invalid byte gives U+FFFD and takes 1 byte; 0 means s ends inside
// a character that is valid so far.
inline size_t Decode(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    cp = kReplacementChar;
    return 1;
  }
  for (size_t i = 1; i < n; ++i) {
    if (i >= s.size()) {
      cp = kReplacementChar;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      cp = kReplacementChar;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || !IsScalar(cp)) {
    cp = kReplacementChar;
    return 1;
  }
  return n;
}

// The length of the well-formed character at the start of s (not empty): 1 to 4,
// or 0 when s starts with a byte that begins none (a stray continuation byte, an
// overlong form, a surrogate, beyond U+10FFFF) or ends inside one.
inline size_t ValidLength(std::string_view s) {
  if (static_cast<unsigned char>(s[0]) < 0x80) return 1;
  char32_t cp;
  const size_t n = Decode(s, cp);
  return n > 1 ? n : 0;
}

// The length a sequence starting with lead byte b claims (1 for ASCII and for bytes
// that start no sequence), whether or not the bytes after it complete it.
inline size_t LeadLength(unsigned char b) { return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1; }

// Appends the UTF-8 form of c (U+FFFD for a value that is no character).
inline void Append(std::string& out, char32_t c) {
  if (!IsScalar(c)) c = kReplacementChar;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace utf8

#endif
