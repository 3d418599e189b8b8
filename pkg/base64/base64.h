// Standard base64 (RFC 4648 alphabet, "=" padding), shared by the conversation
// store, the chat panel and the picture transmission.
#ifndef CHAT_PKG_BASE64_BASE64_H
#define CHAT_PKG_BASE64_BASE64_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"

namespace base64 {

// Length of the encoding of n bytes.
constexpr size_t EncodedLen(size_t n) { return (n + 2) / 3 * 4; }

// Encodes bytes, with padding and no line breaks.
std::string Encode(std::span<const uint8_t> bytes);
std::string Encode(std::string_view bytes);

// Appends the encoding of bytes to out.
void AppendEncoded(std::string& out, std::span<const uint8_t> bytes);

// Decodes text. Line feeds and carriage returns anywhere are skipped; padding is
// required; the unused bits of a final group are not checked. On failure the error
// reads "illegal base64 data at input byte N", N counting from 0.
std::pair<std::string, errors::Error> Decode(std::string_view text);

// Decodes text as Decode does into out, whose bytes it replaces; out keeps its
// storage, so a caller decoding many texts into one buffer allocates rarely.
errors::Error DecodeTo(std::string_view text, std::string& out);

}  // namespace base64

#endif
