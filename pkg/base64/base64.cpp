#include "pkg/base64/base64.h"

#include <array>
#include <bit>
#include <cstring>

namespace base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value: halves the lookups per group.
struct PairTable {
  std::array<char, 4096 * 2> chars{};
  constexpr PairTable() {
    for (int v = 0; v < 4096; ++v) {
      chars[static_cast<size_t>(v) * 2] = kAlphabet[v >> 6];
      chars[static_cast<size_t>(v) * 2 + 1] = kAlphabet[v & 63];
    }
  }
};
constexpr PairTable kPairs;

struct DecodeTable {
  std::array<uint8_t, 256> value{};
  constexpr DecodeTable() {
    for (auto& v : value) v = 0xff;
    for (int i = 0; i < 64; ++i) value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
};
constexpr DecodeTable kDecode;

// For each character of a group of four, its sextet already in place in the three
// bytes of a little-endian word, or kBad when it is not of the alphabet: a group
// decodes with four lookups and three ORs.
constexpr uint32_t kBad = 0x01000000;
struct PlacedTables {
  std::array<uint32_t, 256> at[4]{};
  constexpr PlacedTables() {
    for (int c = 0; c < 256; ++c) {
      const uint32_t v = DecodeTable().value[static_cast<size_t>(c)];
      if (v == 0xff) {
        for (auto& t : at) t[static_cast<size_t>(c)] = kBad;
        continue;
      }
      at[0][static_cast<size_t>(c)] = v << 2;
      at[1][static_cast<size_t>(c)] = (v >> 4) | ((v & 0x0f) << 12);
      at[2][static_cast<size_t>(c)] = ((v >> 2) << 8) | ((v & 0x03) << 22);
      at[3][static_cast<size_t>(c)] = v << 16;
    }
  }
};
constexpr PlacedTables kPlaced;

errors::Error Corrupt(size_t at) {
  return errors::Error::New("illegal base64 data at input byte " + std::to_string(at));
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

void AppendEncoded(std::string& out, std::span<const uint8_t> bytes) {
  const size_t start = out.size();
  out.resize(start + EncodedLen(bytes.size()));
  char* dst = out.data() + start;
  const uint8_t* src = bytes.data();
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    std::memcpy(dst, &kPairs.chars[(v >> 12) * 2], 2);
    std::memcpy(dst + 2, &kPairs.chars[(v & 0xfff) * 2], 2);
    dst += 4;
  }
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t{src[i]} << 16;
    if (rest == 2) v |= uint32_t{src[i + 1]} << 8;
    dst[0] = kAlphabet[(v >> 18) & 63];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    dst[3] = '=';
  }
}

std::string Encode(std::span<const uint8_t> bytes) {
  std::string out;
  AppendEncoded(out, bytes);
  return out;
}

std::string Encode(std::string_view bytes) {
  return Encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::pair<std::string, errors::Error> Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  errors::Error err = DecodeTo(text, out);
  return {std::move(out), std::move(err)};
}

errors::Error DecodeTo(std::string_view src, std::string& out) {
  out.clear();
  size_t si = 0;
  const size_t len = src.size();
  // Whole groups of four alphabet characters, the bulk of any text, without the
  // checks for line breaks and padding; the rest takes the careful path below.
  {
    const auto* in = reinterpret_cast<const uint8_t*>(src.data());
    out.resize(len / 4 * 3 + 1);  // room for the fourth byte each group's word writes
    char* dst = out.data();
    if constexpr (std::endian::native == std::endian::little) {
      // The last group stays for the loop below: it may be padded.
      while (si + 8 <= len) {
        const uint32_t v = kPlaced.at[0][in[si]] | kPlaced.at[1][in[si + 1]] |
                           kPlaced.at[2][in[si + 2]] | kPlaced.at[3][in[si + 3]];
        if (v & kBad) break;
        std::memcpy(dst, &v, 4);
        dst += 3;
        si += 4;
      }
    }
    while (si + 4 <= len) {
      const uint8_t a = kDecode.value[in[si]], b = kDecode.value[in[si + 1]],
                    c = kDecode.value[in[si + 2]], d = kDecode.value[in[si + 3]];
      if ((a | b | c | d) & 0xC0) break;  // 0xff marks a character outside the alphabet
      const uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
      dst[0] = static_cast<char>(v >> 16);
      dst[1] = static_cast<char>((v >> 8) & 0xff);
      dst[2] = static_cast<char>(v & 0xff);
      dst += 3;
      si += 4;
    }
    out.resize(static_cast<size_t>(dst - out.data()));
  }
  for (;;) {
    uint8_t group[4] = {0, 0, 0, 0};
    size_t got = 0;  // sextets read into this group
    bool ended = false;
    while (got < 4) {
      if (si == len) {
        if (got == 0) return {};
        return Corrupt(si - got);
      }
      const char in = src[si++];
      const uint8_t v = kDecode.value[static_cast<uint8_t>(in)];
      if (v != 0xff) {
        group[got++] = v;
        continue;
      }
      if (IsLineBreak(in)) continue;
      if (in != '=' || got < 2) return Corrupt(si - 1);
      // Padding: "==" after two sextets, "=" after three, then only line breaks.
      if (got == 2) {
        while (si < len && IsLineBreak(src[si])) ++si;
        if (si == len) return Corrupt(len);
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < len && IsLineBreak(src[si])) ++si;
      ended = true;
      break;
    }
    const uint32_t v = (uint32_t{group[0]} << 18) | (uint32_t{group[1]} << 12) |
                       (uint32_t{group[2]} << 6) | group[3];
    out.push_back(static_cast<char>(v >> 16));
    if (got >= 3) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (got == 4) out.push_back(static_cast<char>(v & 0xff));
    if (ended) {
      if (si < len) return Corrupt(si);
      return {};
    }
  }
}

}  // namespace base64
