// A raw deflate decoder (RFC 1951) for the PNG image data stream that accepts
// exactly the streams zlib's inflate accepts and makes the same bytes of them:
// every condition zlib refuses is refused here too (block type 3, stored lengths
// that disagree, more than 286 length or 30 distance codes, code lengths that
// over-subscribe, a code-length code that is incomplete or a length or distance
// code that is incomplete beyond zlib's one exception of a single 1-bit code, a
// repeat with nothing before it or past the last length, no end-of-block code,
// length symbols 286 and 287 and distance symbols 30 and 31, a distance beyond
// the bytes made so far, and input that ends too soon). It differs from zlib in
// speed only: the whole input is in memory, so the decoder reads its bits 64 at a
// time and stops only where the output is full.
#ifndef CHAT_PKG_RENDER_IMAGE_INFLATE_H
#define CHAT_PKG_RENDER_IMAGE_INFLATE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace render_image {

class Inflater {
 public:
  // Bytes Run may write past its limit (never handed out as output).
  static constexpr size_t kSlack = 32;
  // The history a back-reference can reach.
  static constexpr size_t kWindow = size_t{32} << 10;

  enum class Status { kFull, kEnd, kError };

  // The parts are read one after the other and must outlive the decoder.
  explicit Inflater(std::span<const std::span<const uint8_t>> parts);

  // Takes the next n whole bytes of input (from the next byte boundary) into out:
  // the wrapper around the deflate data. False where the input ends first.
  bool Take(uint8_t* out, size_t n);

  // Inflates into buf[pos, limit), buf[0, pos) holding the bytes made before (all of
  // them, or at least the last kWindow); buf must have room for limit + kSlack
  // bytes. kFull: pos == limit and more may follow; kEnd: the last block ended at
  // pos; kError: the stream is refused (pos is then meaningless).
  Status Run(uint8_t* buf, size_t& pos, size_t limit);

  // Whether no input is left after the bytes read.
  bool Exhausted();

 private:
  enum class Block { kHeader, kStored, kCodes, kDone };
  // A decode table: entries as inflate.cpp lays them out.
  struct Table {
    std::vector<uint32_t> entries;
    unsigned root = 0;
  };

  void Refill();
  bool Overrun() const { return bits_ < 8 * phantom_; }
  bool NextPart();
  uint32_t Bits(unsigned n);  // n <= 32, after Refill() for more than bits_
  void AlignToByte();
  bool ReadHeader();
  bool ReadDynamic();
  bool ReadStored();

  std::span<const std::span<const uint8_t>> parts_;
  size_t part_ = 0;
  const uint8_t* in_ = nullptr;
  const uint8_t* in_end_ = nullptr;
  uint64_t hold_ = 0;
  unsigned bits_ = 0;
  // Zero bytes put into hold_ past the end of the input; consuming any of them
  // means the input ended too soon.
  size_t phantom_ = 0;

  Block block_ = Block::kHeader;
  bool last_ = false;
  size_t stored_left_ = 0;
  // A match cut short by the output limit.
  size_t copy_left_ = 0;
  size_t copy_dist_ = 0;
  Table lit_, dist_;
  bool fixed_loaded_ = false;
};

}  // namespace render_image

#endif
