#include "pkg/render_image/inflate.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace render_image {

namespace {

// A decode table entry: the bits a codeword takes in its table (bits 0-3); the
// extra bits that follow a length or distance symbol, or a subtable's index bits
// (bits 4-7); what the entry is (bits 8-11); its value (bits 16-31): the literal
// byte, the length or distance base, the code-length symbol or the subtable's start.
// A length or distance entry has no kind bit.
constexpr uint32_t kLiteral = 1u << 8;
constexpr uint32_t kEndOfBlock = 1u << 9;
constexpr uint32_t kSubtable = 1u << 10;
constexpr uint32_t kInvalid = 1u << 11;

constexpr unsigned kLiteralRootBits = 11;
constexpr unsigned kDistanceRootBits = 8;
constexpr unsigned kCodeLengthBits = 7;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class Code { kCodeLengths, kLiteralLength, kDistance };

// What symbol sym of a code decodes to, less its codeword's length. Length symbols
// 286 and 287 and distance symbols 30 and 31 have codewords in the fixed codes but
// mean nothing.
uint32_t SymbolEntry(Code code, unsigned sym) {
  switch (code) {
    case Code::kCodeLengths:
      return sym << 16;
    case Code::kLiteralLength:
      if (sym < 256) return kLiteral | sym << 16;
      if (sym == 256) return kEndOfBlock;
      if (sym < 286) return uint32_t{kLengthBase[sym - 257]} << 16 | uint32_t{kLengthExtra[sym - 257]} << 4;
      return kInvalid;
    case Code::kDistance:
      if (sym < 30) return uint32_t{kDistanceBase[sym]} << 16 | uint32_t{kDistanceExtra[sym]} << 4;
      return kInvalid;
  }
  return kInvalid;
}

unsigned Reverse(unsigned code, unsigned len) {
  unsigned r = 0;
  for (unsigned i = 0; i < len; ++i) {
    r = r << 1 | (code & 1);
    code >>= 1;
  }
  return r;
}

// Builds the decode table of a canonical Huffman code from its codeword lengths
// (each at most 15, at most 7 for the code-length code), indexed by the next bits
// of the input, first bit lowest. False where zlib refuses the lengths: more
// codewords than fit, or fewer, except that a length or distance code may be a
// single codeword of one bit, and a distance code may be empty; an empty
// code-length code reads every length as 0 in zlib, which then finds no
// end-of-block code, so it is refused here at once. Subtables are sized as zlib
// sizes them.
bool Build(std::vector<uint32_t>& table, unsigned& root, const uint8_t* lens, unsigned n, Code code, unsigned root_max) {
  unsigned count[16] = {};
  for (unsigned i = 0; i < n; ++i) ++count[lens[i]];
  unsigned max = 15;
  while (max > 0 && count[max] == 0) --max;
  if (max == 0) {
    if (code != Code::kDistance) return false;
    root = 1;
    table.assign(2, kInvalid);
    return true;
  }
  int left = 1;
  for (unsigned len = 1; len <= 15; ++len) {
    left = left * 2 - static_cast<int>(count[len]);
    if (left < 0) return false;
  }
  if (left > 0 && (code == Code::kCodeLengths || max != 1)) return false;

  uint16_t offsets[16];
  uint16_t sorted[288];
  offsets[1] = 0;
  for (unsigned len = 1; len < 15; ++len) offsets[len + 1] = static_cast<uint16_t>(offsets[len] + count[len]);
  for (unsigned sym = 0; sym < n; ++sym) {
    if (lens[sym] != 0) sorted[offsets[lens[sym]]++] = static_cast<uint16_t>(sym);
  }
  const unsigned used = n - count[0];

  root = std::min(root_max, max);
  const unsigned root_size = 1u << root;
  table.assign(root_size, kInvalid);
  unsigned remaining[16];
  std::memcpy(remaining, count, sizeof remaining);
  unsigned codeword = 0, codeword_len = 0;
  unsigned sub_low = root_size;  // no subtable yet
  unsigned sub_start = 0, sub_bits = 0;
  for (unsigned k = 0; k < used; ++k) {
    const unsigned sym = sorted[k];
    const unsigned len = lens[sym];
    codeword <<= len - codeword_len;
    codeword_len = len;
    const unsigned rev = Reverse(codeword, len);
    ++codeword;
    const uint32_t entry = SymbolEntry(code, sym);
    if (len <= root) {
      for (unsigned i = rev; i < root_size; i += 1u << len) table[i] = entry | len;
    } else {
      const unsigned low = rev & (root_size - 1);
      if (low != sub_low) {
        // As few index bits as the codewords under this prefix need.
        unsigned bits = len - root;
        int space = 1 << bits;
        while (bits + root < max) {
          space -= static_cast<int>(remaining[bits + root]);
          if (space <= 0) break;
          ++bits;
          space <<= 1;
        }
        sub_low = low;
        sub_bits = bits;
        sub_start = static_cast<unsigned>(table.size());
        table.resize(table.size() + (size_t{1} << bits), kInvalid);
        table[low] = kSubtable | sub_start << 16 | bits << 4 | root;
      }
      const unsigned step = 1u << (len - root);
      for (unsigned i = rev >> root; i < (1u << sub_bits); i += step) table[sub_start + i] = entry | (len - root);
    }
    --remaining[len];
  }
  return true;
}

// Copies chunks of N bytes from src to out until out reaches stop; returns where
// out stops (at most N - 1 past stop).
template <size_t N>
uint8_t* CopyChunks(uint8_t* out, const uint8_t* src, const uint8_t* stop) {
  do {
    std::memcpy(out, src, N);
    out += N;
    src += N;
  } while (out < stop);
  return out;
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

Inflater::Inflater(std::span<const std::span<const uint8_t>> parts) : parts_(parts) {
  lit_.entries.reserve(2342);  // the most zlib's sizing can need for 11 root bits
  dist_.entries.reserve(402);
  if (!parts_.empty()) {
    in_ = parts_[0].data();
    in_end_ = in_ + parts_[0].size();
  }
}

bool Inflater::NextPart() {
  for (size_t p = part_ + 1; p < parts_.size(); ++p) {
    if (parts_[p].empty()) continue;
    part_ = p;
    in_ = parts_[p].data();
    in_end_ = in_ + parts_[p].size();
    return true;
  }
  return false;
}

void Inflater::Refill() {
  if (in_end_ - in_ >= 8) {
    // Bits above bits_ may hold the next bytes already; or-ing them in again
    // changes nothing.
    hold_ |= Load64(in_) << bits_;
    in_ += (63 - bits_) >> 3;
    bits_ |= 56;
    return;
  }
  while (bits_ <= 56) {
    if (in_ == in_end_ && !NextPart()) {
      ++phantom_;
    } else {
      hold_ |= uint64_t{*in_++} << bits_;
    }
    bits_ += 8;
  }
}

uint32_t Inflater::Bits(unsigned n) {
  const auto v = static_cast<uint32_t>(hold_ & ((uint64_t{1} << n) - 1));
  hold_ >>= n;
  bits_ -= n;
  return v;
}

bool Inflater::Take(uint8_t* out, size_t n) {
  AlignToByte();
  while (n > 0 && bits_ >= 8) {
    if (bits_ < 8 * (phantom_ + 1)) return false;  // only zeros past the end are left
    *out++ = static_cast<uint8_t>(Bits(8));
    --n;
  }
  if (n == 0) return true;
  if (phantom_ > 0) return false;
  // The bit buffer is empty; whatever lay above its count was the bytes read next.
  hold_ = 0;
  while (n > 0) {
    if (in_ == in_end_ && !NextPart()) return false;
    const size_t k = std::min<size_t>(n, static_cast<size_t>(in_end_ - in_));
    std::memcpy(out, in_, k);
    in_ += k;
    out += k;
    n -= k;
  }
  return true;
}

bool Inflater::Exhausted() {
  if (bits_ >= 8 * (phantom_ + 1)) return false;  // a real byte still held
  if (in_ != in_end_) return false;
  for (size_t p = part_ + 1; p < parts_.size(); ++p) {
    if (!parts_[p].empty()) return false;
  }
  return true;
}

void Inflater::AlignToByte() { Bits(bits_ & 7); }

bool Inflater::ReadHeader() {
  Refill();
  last_ = Bits(1) != 0;
  switch (Bits(2)) {
    case 0: {
      AlignToByte();
      const uint32_t len = Bits(16);
      const uint32_t nlen = Bits(16);
      if (len != (~nlen & 0xffff)) return false;
      stored_left_ = len;
      block_ = Block::kStored;
      return !Overrun();
    }
    case 1:
      if (!fixed_loaded_) {
        uint8_t lens[288 + 32];
        std::fill(lens, lens + 144, 8);
        std::fill(lens + 144, lens + 256, 9);
        std::fill(lens + 256, lens + 280, 7);
        std::fill(lens + 280, lens + 288, 8);
        std::fill(lens + 288, lens + 320, 5);
        // Complete codes: these builds cannot fail.
        Build(lit_.entries, lit_.root, lens, 288, Code::kLiteralLength, kLiteralRootBits);
        Build(dist_.entries, dist_.root, lens + 288, 32, Code::kDistance, kDistanceRootBits);
        fixed_loaded_ = true;
      }
      block_ = Block::kCodes;
      return !Overrun();
    case 2:
      fixed_loaded_ = false;
      if (!ReadDynamic()) return false;
      block_ = Block::kCodes;
      return !Overrun();
    default:
      return false;
  }
}

bool Inflater::ReadDynamic() {
  const unsigned nlen = Bits(5) + 257;
  const unsigned ndist = Bits(5) + 1;
  const unsigned ncode = Bits(4) + 4;
  if (nlen > 286 || ndist > 30) return false;
  uint8_t pre[19] = {};
  for (unsigned i = 0; i < ncode; ++i) {
    if (bits_ < 3) Refill();
    pre[kCodeLengthOrder[i]] = static_cast<uint8_t>(Bits(3));
  }
  std::vector<uint32_t>& pre_table = dist_.entries;  // free until the lengths are read
  unsigned pre_root = 0;
  if (!Build(pre_table, pre_root, pre, 19, Code::kCodeLengths, kCodeLengthBits)) return false;
  uint8_t lens[286 + 30];
  const unsigned total = nlen + ndist;
  for (unsigned have = 0; have < total;) {
    if (bits_ < kCodeLengthBits + 7) Refill();
    if (Overrun()) return false;
    const uint32_t e = pre_table[hold_ & ((1u << pre_root) - 1)];
    Bits(e & 15);
    const unsigned sym = e >> 16;
    if (sym < 16) {
      lens[have++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t value = 0;
    unsigned repeat;
    if (sym == 16) {
      if (have == 0) return false;
      value = lens[have - 1];
      repeat = 3 + Bits(2);
    } else if (sym == 17) {
      repeat = 3 + Bits(3);
    } else {
      repeat = 11 + Bits(7);
    }
    if (have + repeat > total) return false;
    std::fill(lens + have, lens + have + repeat, value);
    have += repeat;
  }
  if (lens[256] == 0) return false;
  return Build(lit_.entries, lit_.root, lens, nlen, Code::kLiteralLength, kLiteralRootBits) &&
         Build(dist_.entries, dist_.root, lens + nlen, ndist, Code::kDistance, kDistanceRootBits);
}

Inflater::Status Inflater::Run(uint8_t* buf, size_t& pos, size_t limit) {
  uint8_t* out = buf + pos;
  uint8_t* const end = buf + limit;
  for (; copy_left_ > 0 && out < end; --copy_left_, ++out) *out = out[-static_cast<ptrdiff_t>(copy_dist_)];
  for (;;) {
    if (block_ == Block::kDone) {
      pos = static_cast<size_t>(out - buf);
      return Overrun() ? Status::kError : Status::kEnd;
    }
    if (out == end) {
      pos = limit;
      return Overrun() ? Status::kError : Status::kFull;
    }
    if (block_ == Block::kHeader) {
      if (!ReadHeader()) return Status::kError;
      continue;
    }
    if (block_ == Block::kStored) {
      if (stored_left_ == 0) {
        block_ = last_ ? Block::kDone : Block::kHeader;
        continue;
      }
      const size_t n = std::min(stored_left_, static_cast<size_t>(end - out));
      if (!Take(out, n)) return Status::kError;
      out += n;
      stored_left_ -= n;
      continue;
    }

    // Codes. While the output has room for the longest match and the input for
    // one refill, bits and pointers stay in registers (a store through out could
    // otherwise alias them).
    const uint32_t* const lit = lit_.entries.data();
    const uint32_t* const dist = dist_.entries.data();
    const uint64_t lit_mask = (uint64_t{1} << lit_.root) - 1;
    const uint64_t dist_mask = (uint64_t{1} << dist_.root) - 1;
    const unsigned lit_root = lit_.root, dist_root = dist_.root;
    uint64_t hold = hold_;
    unsigned bits = bits_;
    const uint8_t* in = in_;
    const uint8_t* const in_end = in_end_;
    bool block_ended = false;
    while (end - out >= 258 && in_end - in >= 8) {
      hold |= Load64(in) << bits;
      in += (63 - bits) >> 3;
      bits |= 56;
      uint32_t e = lit[hold & lit_mask];
      if (e & kSubtable) {
        hold >>= lit_root;
        bits -= lit_root;
        e = lit[(e >> 16) + (hold & ((1u << ((e >> 4) & 15)) - 1))];
      }
      if (e & kLiteral) {
        // Up to three literals a refill: 56 bits hold three codewords of 15.
        hold >>= e & 15;
        bits -= e & 15;
        *out++ = static_cast<uint8_t>(e >> 16);
        e = lit[hold & lit_mask];
        if (!(e & kLiteral)) continue;
        hold >>= e & 15;
        bits -= e & 15;
        *out++ = static_cast<uint8_t>(e >> 16);
        e = lit[hold & lit_mask];
        if (!(e & kLiteral)) continue;
        hold >>= e & 15;
        bits -= e & 15;
        *out++ = static_cast<uint8_t>(e >> 16);
        continue;
      }
      if (e & (kEndOfBlock | kInvalid)) {
        if (e & kInvalid) return Status::kError;
        hold >>= e & 15;
        bits -= e & 15;
        block_ended = true;
        break;
      }
      hold >>= e & 15;
      bits -= e & 15;
      unsigned extra = (e >> 4) & 15;
      const size_t len = (e >> 16) + (hold & ((1u << extra) - 1));
      hold >>= extra;
      bits -= extra;
      e = dist[hold & dist_mask];
      if (e & kSubtable) {
        hold >>= dist_root;
        bits -= dist_root;
        e = dist[(e >> 16) + (hold & ((1u << ((e >> 4) & 15)) - 1))];
      }
      if (e & kInvalid) return Status::kError;
      hold >>= e & 15;
      bits -= e & 15;
      extra = (e >> 4) & 15;
      const size_t d = (e >> 16) + (hold & ((1u << extra) - 1));
      hold >>= extra;
      bits -= extra;
      if (d > static_cast<size_t>(out - buf)) return Status::kError;
      const uint8_t* src = out - d;
      uint8_t* const stop = out + len;
      // Whole chunks, up to a chunk less a byte past the match (within the slack),
      // which later output overwrites; a chunk never reads bytes not yet made.
      if (d >= 16) {
        out = CopyChunks<16>(out, src, stop);
      } else if (d >= 8) {
        out = CopyChunks<8>(out, src, stop);
      } else if (d >= 4) {
        out = CopyChunks<4>(out, src, stop);  // often a pixel's width back
      } else if (d == 1) {
        std::memset(out, *src, len);
      } else {
        do *out++ = *src++;
        while (out < stop);
      }
      out = stop;
    }
    hold_ = hold;
    bits_ = bits;
    in_ = in;
    if (block_ended) {
      block_ = last_ ? Block::kDone : Block::kHeader;
      continue;
    }
    if (out == end) continue;

    // One symbol at a time near the end of the output or of an input part.
    Refill();
    if (Overrun()) return Status::kError;
    uint32_t e = lit[hold_ & lit_mask];
    if (e & kSubtable) {
      Bits(lit_root);
      e = lit[(e >> 16) + (hold_ & ((1u << ((e >> 4) & 15)) - 1))];
    }
    if (e & kInvalid) return Status::kError;
    Bits(e & 15);
    if (e & kLiteral) {
      *out++ = static_cast<uint8_t>(e >> 16);
      continue;
    }
    if (e & kEndOfBlock) {
      block_ = last_ ? Block::kDone : Block::kHeader;
      continue;
    }
    const size_t len = (e >> 16) + Bits((e >> 4) & 15);
    e = dist[hold_ & dist_mask];
    if (e & kSubtable) {
      Bits(dist_root);
      e = dist[(e >> 16) + (hold_ & ((1u << ((e >> 4) & 15)) - 1))];
    }
    if (e & kInvalid) return Status::kError;
    Bits(e & 15);
    const size_t d = (e >> 16) + Bits((e >> 4) & 15);
    if (Overrun() || d > static_cast<size_t>(out - buf)) return Status::kError;
    const size_t n = std::min(len, static_cast<size_t>(end - out));
    for (size_t i = 0; i < n; ++i, ++out) *out = out[-static_cast<ptrdiff_t>(d)];
    copy_left_ = len - n;
    copy_dist_ = d;
  }
}

}  // namespace render_image
