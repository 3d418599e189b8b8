/*
 * Builds deflate data in bytes: fields and codewords go bit by bit through Push, whole bytes
 * through Aligned, and used_ carries the position in the last byte between calls.
 */
#include "pkg/render_image/deflate_writer.h"

namespace test_pictures {

void BitWriter::Push(unsigned bit) {
  // used_ is 0 after a full byte too, so a byte is added only once a bit needs it.
  if (used_ == 0) bytes.push_back(0);
  bytes.back() |= static_cast<uint8_t>(bit << used_);
  used_ = (used_ + 1) % 8;
}

void BitWriter::Bits(uint32_t value, unsigned n) {
  for (unsigned i = 0; i < n; ++i) Push((value >> i) & 1);
}

void BitWriter::Codeword(uint32_t code, unsigned len) {
  for (unsigned i = len; i-- > 0;) Push((code >> i) & 1);
}

// The bits left over stay zero; already on a boundary, this adds no padding.
void BitWriter::AlignToByte() { used_ = 0; }

void BitWriter::Aligned(const std::vector<uint8_t>& b) {
  used_ = 0;
  bytes.insert(bytes.end(), b.begin(), b.end());
}

void BitWriter::Stored(const std::vector<uint8_t>& data, bool last) {
  Bits(last ? 1 : 0, 1);
  Bits(0, 2);
  const auto len = static_cast<uint32_t>(data.size());
  Aligned({static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(~len),
           static_cast<uint8_t>(~len >> 8)});
  Aligned(data);
}

void BitWriter::FixedLiteral(unsigned sym) {
  if (sym < 144) {
    Codeword(0x30 + sym, 8);
  } else if (sym < 256) {
    Codeword(0x190 + sym - 144, 9);
  } else if (sym < 280) {
    // 256, the end of the block, becomes seven zero bits.
    Codeword(sym - 256, 7);
  } else {
    Codeword(0xc0 + sym - 280, 8);
  }
}

std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lens) {
  unsigned count[16] = {};
  for (uint8_t l : lens) ++count[l & 15];
  // Length 0 means no codeword; counting those symbols would shift the codes of the others.
  count[0] = 0;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (unsigned len = 1; len < 16; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<uint32_t> codes(lens.size());
  for (size_t s = 0; s < lens.size(); ++s) {
    const unsigned len = lens[s] & 15;
    // Lengths {2, 1, 2} give 2, 0, 3; with {1, 1, 1} the third code, 2, is cut to 0.
    if (len != 0) codes[s] = next[len]++ & ((1u << len) - 1);
  }
  return codes;
}

}  // namespace test_pictures
