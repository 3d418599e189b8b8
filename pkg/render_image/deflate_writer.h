// Deflate data written bit by bit, for the tests and fuzz targets of the image
// data decoder: fields first bit lowest, Huffman codewords first bit highest, as
// RFC 1951 packs them.
#ifndef CHAT_PKG_RENDER_IMAGE_DEFLATE_WRITER_H
#define CHAT_PKG_RENDER_IMAGE_DEFLATE_WRITER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_pictures {

class BitWriter {
 public:
  void Bits(uint32_t value, unsigned n);
  void Codeword(uint32_t code, unsigned len);
  void AlignToByte();
  // Whole bytes from the next byte boundary.
  void Aligned(const std::vector<uint8_t>& b);
  // A stored block of data (at most 65535 bytes), the last one when last is set.
  void Stored(const std::vector<uint8_t>& data, bool last);
  // Codewords of the fixed codes (symbols 286, 287 and distances 30, 31 included).
  void FixedLiteral(unsigned sym);
  void FixedDistance(unsigned sym) { Codeword(sym, 5); }

  std::vector<uint8_t> bytes;

 private:
  void Push(unsigned bit);
  unsigned used_ = 0;
};

// The canonical codewords of a list of code lengths (any lengths: a set that is
// no valid code still gets codewords, cut to their lengths).
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lens);

}  // namespace test_pictures

#endif
