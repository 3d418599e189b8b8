// The image data stream of the row-by-row PNG decode against zlib's own inflate
// of the same zlib stream: the same bytes and the same verdict for every stream
// (zlib's header checks, deflate errors, a wrong Adler-32, a stream that ends too
// soon or goes on too long, bytes after it), read in pieces as rows are and split
// into parts as IDAT chunks split it.
//
// Input: six control bytes, then a payload. Control byte 0, bit 0 set: the payload
// is compressed with zlib (level and strategy from bits 1-5), then one byte of the
// stream is changed (position from bytes 1-2, xor with byte 3; 0 leaves it whole)
// and the expected size moves by byte 4 taken as signed (0: the payload's size).
// Bit 5 also: half the reads take the bytes where they lie, the size told first.
// Bit 0 clear: the payload is the stream itself, expected size bytes 1-2; with
// bit 7 set as well, the payload is instead a program for a bit writer that makes
// the deflate data (see Written and Program), so the fuzzer reaches each rule of
// the codes (fixed symbols zlib refuses, incomplete and over-subscribed codes,
// repeats, distances) without finding a whole valid stream first. Bit 6: an empty
// part in the middle. Byte 5: the size of each read and of the parts.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <optional>
#include <vector>

#include "pkg/render_image/deflate_writer.h"
#include "pkg/render_image/idat_stream.h"
#include "pkg/render_image/inflate.h"

namespace {

struct Outcome {
  bool ok = false;
  std::vector<uint8_t> bytes;
};

// The stream decoded as the stream decoder must: every read filled, then the end
// of the stream (checked) with no input left.
// in_place: every other read takes the bytes where they lie, and the decoder is
// told the size.
Outcome Fast(const std::vector<std::span<const uint8_t>>& parts, size_t size, size_t read_size, bool in_place) {
  Outcome out;
  render_image::IdatStream stream;
  if (!stream.OpenParts(parts, in_place ? size : 0)) return out;
  out.bytes.resize(size);
  for (size_t pos = 0, k = 0; pos < size; ++k) {
    const size_t n = std::min(read_size, size - pos);
    if (in_place && k % 2 == 1) {
      const uint8_t* p = stream.Next(n);
      if (p == nullptr) return out;
      std::memcpy(out.bytes.data() + pos, p, n);
    } else if (!stream.Read(out.bytes.data() + pos, n)) {
      return out;
    }
    pos += n;
  }
  out.ok = stream.AtEnd();
  return out;
}

// zlib's inflate of the wrapped stream, fed the same parts.
Outcome Reference(const std::vector<std::span<const uint8_t>>& parts, size_t size) {
  Outcome out;
  out.bytes.resize(size + 1);  // one byte more shows data past the expected size
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return out;
  zs.next_out = out.bytes.data();
  zs.avail_out = static_cast<uInt>(out.bytes.size());
  int rc = Z_OK;
  size_t next = 0;
  while (rc == Z_OK) {
    if (zs.avail_in == 0) {
      while (next < parts.size() && parts[next].empty()) ++next;
      if (next == parts.size()) break;
      zs.next_in = const_cast<Bytef*>(parts[next].data());
      zs.avail_in = static_cast<uInt>(parts[next].size());
      ++next;
    }
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) break;
  }
  bool rest_empty = zs.avail_in == 0;
  for (; next < parts.size(); ++next) rest_empty = rest_empty && parts[next].empty();
  out.ok = rc == Z_STREAM_END && zs.total_out == size && rest_empty;
  out.bytes.resize(size);
  inflateEnd(&zs);
  return out;
}

// Cuts the stream into parts and reads, and aborts where the two decoders differ.
void Compare(const std::vector<uint8_t>& stream, size_t expected, uint8_t mode, uint8_t sizes, bool whole) {
  const size_t read_size = 1 + (sizes & 0x0f) * 97;
  const size_t part_size = 1 + (sizes >> 4) * 61;
  std::vector<std::span<const uint8_t>> parts;
  for (size_t pos = 0; pos < stream.size(); pos += part_size) {
    parts.emplace_back(stream.data() + pos, std::min(part_size, stream.size() - pos));
  }
  // An empty IDAT chunk may stand anywhere; the first and a middle one here.
  if (mode & 0x40) parts.insert(parts.begin() + static_cast<ptrdiff_t>(parts.size() / 2), std::span<const uint8_t>());

  const Outcome fast = Fast(parts, expected, read_size, (mode & 0x20) != 0);
  const Outcome reference = Reference(parts, expected);
  if (fast.ok != reference.ok || (fast.ok && fast.bytes != reference.bytes)) std::abort();
  // What zlib itself made, whole, is always taken.
  if (whole && !fast.ok) std::abort();
}

// What a raw deflate decoder makes of the data, if it takes it, up to 1 MiB.
std::optional<std::vector<uint8_t>> ZlibRaw(const std::vector<uint8_t>& deflate) {
  std::vector<uint8_t> out(size_t{1} << 20);
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(deflate.data());
  zs.avail_in = static_cast<uInt>(deflate.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}
std::optional<std::vector<uint8_t>> OursRaw(const std::vector<uint8_t>& deflate) {
  const std::span<const uint8_t> part(deflate);
  render_image::Inflater inflater({&part, 1});
  std::vector<uint8_t> out((size_t{1} << 20) + render_image::Inflater::kSlack);
  size_t pos = 0;
  if (inflater.Run(out.data(), pos, out.size() - render_image::Inflater::kSlack) != render_image::Inflater::Status::kEnd) {
    return std::nullopt;
  }
  out.resize(pos);
  return out;
}

// Written deflate data, wrapped: with the check value and size of what zlib makes
// of it and, where that differs, of what the stream decoder makes of it, so that
// either one taking the data puts the other to the test; where neither takes it,
// with the size from bytes 1-2.
int Program(const std::vector<uint8_t>& deflate, const uint8_t* data) {
  std::vector<std::vector<uint8_t>> made;
  if (auto z = ZlibRaw(deflate)) made.push_back(std::move(*z));
  if (auto o = OursRaw(deflate); o && (made.empty() || *o != made[0])) made.push_back(std::move(*o));
  if (made.empty()) made.emplace_back();
  for (const std::vector<uint8_t>& m : made) {
    std::vector<uint8_t> stream = {0x78, 0x01};
    stream.insert(stream.end(), deflate.begin(), deflate.end());
    const uLong check = adler32(1, m.data(), static_cast<uInt>(m.size()));
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<uint8_t>(check >> shift));
    Compare(stream, m.empty() ? (size_t{data[1]} << 8 | data[2]) : m.size(), data[0], data[5], false);
  }
  return 0;
}

using test_pictures::BitWriter;

// The program: each operation a byte, its low 3 bits the kind, then its operands.
//   0: raw bits: the high 5 bits of the operation give the count (1-24 as 1 + n % 24),
//      the next 3 bytes the value.
//   1: a block header: bit 3 the final flag, bits 4-5 the type.
//   2: a fixed literal/length codeword: symbol (next 2 bytes) % 288.
//   3: a fixed distance codeword: symbol (next byte) % 32.
//   4: a dynamic block's code description, sent with the complete code-length code
//      (0-15 in 5 bits, 16 in 2, 17 and 18 in 3): HLIT and HDIST from the next 2
//      bytes (5 bits each, so also counts zlib refuses), then one length a nibble
//      for every code, where nibble 0 of an odd operation byte is a repeat code (16,
//      17 or 18 by the length before it, with 2 extra bits) instead. The codes it
//      describes become the current ones.
//   5: a codeword of the current literal/length code: symbol (next 2 bytes) % its
//      count, and the symbol's extra bits from the next byte.
//   6: the same for the current distance code, extra bits from the next 2 bytes.
//   7: a stored block's body from the next byte boundary: LEN (the next byte) and
//      NLEN (its complement, the low byte xor the byte after), then LEN bytes from
//      the program.
std::vector<uint8_t> Written(std::span<const uint8_t> program) {
  BitWriter w;
  std::vector<uint8_t> lit_lens(288), dist_lens(32);
  std::vector<uint32_t> lit_codes, dist_codes;
  size_t pc = 0;
  auto next = [&]() -> uint32_t { return pc < program.size() ? program[pc++] : 0; };
  constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  while (pc < program.size()) {
    const uint32_t op = next();
    switch (op & 7) {
      case 0: {
        const unsigned n = 1 + (op >> 3) % 24;
        const uint32_t v = next() | next() << 8 | next() << 16;
        w.Bits(v, n);
        break;
      }
      case 1:
        w.Bits((op >> 3) & 1, 1);
        w.Bits((op >> 4) & 3, 2);
        break;
      case 2:
        w.FixedLiteral((next() << 8 | next()) % 288);
        break;
      case 3:
        w.FixedDistance(next() % 32);
        break;
      case 4: {
        const uint32_t hlit = next() & 31, hdist = next() & 31;
        w.Bits(hlit, 5);
        w.Bits(hdist, 5);
        w.Bits(15, 4);
        const uint8_t pre[19] = {2, 3, 3, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
        std::vector<uint8_t> pre_lens(19);
        for (int i = 0; i < 19; ++i) {
          w.Bits(pre[i], 3);
          pre_lens[kOrder[i]] = pre[i];
        }
        const std::vector<uint32_t> pre_codes = test_pictures::CanonicalCodes(pre_lens);
        const size_t nlen = 257 + hlit, ndist = 1 + hdist;
        std::vector<uint8_t> lens;
        while (lens.size() < nlen + ndist) {
          const uint32_t b = next();
          for (uint32_t nibble : {b & 15, b >> 4}) {
            if (lens.size() >= nlen + ndist) break;
            if (nibble == 0 && (b & 1) && (op & 8)) {
              const uint32_t sym = lens.empty() ? 16 : lens.back() == 0 ? 17 : 16;
              w.Codeword(pre_codes[sym], pre_lens[sym]);
              w.Bits(0, sym == 16 ? 2 : 3);
              lens.insert(lens.end(), 3, lens.empty() ? 0 : lens.back());
            } else {
              w.Codeword(pre_codes[nibble], pre_lens[nibble]);
              lens.push_back(static_cast<uint8_t>(nibble));
            }
          }
        }
        lens.resize(std::max(lens.size(), nlen + ndist));
        lit_lens.assign(lens.begin(), lens.begin() + static_cast<ptrdiff_t>(nlen));
        dist_lens.assign(lens.begin() + static_cast<ptrdiff_t>(nlen),
                         lens.begin() + static_cast<ptrdiff_t>(nlen + ndist));
        lit_codes = test_pictures::CanonicalCodes(lit_lens);
        dist_codes = test_pictures::CanonicalCodes(dist_lens);
        break;
      }
      case 5: {
        const uint32_t sym = (next() << 8 | next()) % static_cast<uint32_t>(lit_lens.size());
        if (!lit_codes.empty()) w.Codeword(lit_codes[sym], lit_lens[sym]);
        if (sym > 256 && sym < 286) w.Bits(next(), kLengthExtra[sym - 257]);
        break;
      }
      case 6: {
        const uint32_t sym = next() % static_cast<uint32_t>(dist_lens.size());
        if (!dist_codes.empty()) w.Codeword(dist_codes[sym], dist_lens[sym]);
        const uint32_t extra = next() | next() << 8;
        if (sym >= 4 && sym < 30) w.Bits(extra, (sym - 2) / 2);
        break;
      }
      default: {
        const uint32_t len = next();
        const uint32_t nlen_xor = next();
        std::vector<uint8_t> body;
        for (uint32_t i = 0; i < len; ++i) body.push_back(static_cast<uint8_t>(next()));
        w.Aligned({static_cast<uint8_t>(len), 0, static_cast<uint8_t>(~len ^ nlen_xor),
                   static_cast<uint8_t>(0xff ^ (nlen_xor >> 8))});
        w.Aligned(body);
        break;
      }
    }
  }
  return w.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint8_t mode = data[0];
  const std::span<const uint8_t> payload(data + 6, size - 6);
  std::vector<uint8_t> stream;
  size_t expected = 0;
  const bool made = (mode & 1) != 0;
  bool whole = false;
  if (made) {
    const int level = (mode >> 1) & 7;  // 0 stores, up to 7
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE};
    uLongf bound = compressBound(static_cast<uLong>(payload.size()));
    stream.resize(bound);
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, 15, 8, strategies[(mode >> 4) & 3]) != Z_OK) return 0;
    zs.next_in = const_cast<Bytef*>(payload.data());
    zs.avail_in = static_cast<uInt>(payload.size());
    zs.next_out = stream.data();
    zs.avail_out = static_cast<uInt>(stream.size());
    const int rc = deflate(&zs, Z_FINISH);
    stream.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return 0;
    const size_t at = (size_t{data[1]} << 8 | data[2]) % stream.size();
    stream[at] ^= data[3];
    const auto delta = static_cast<int8_t>(data[4]);
    whole = data[3] == 0 && delta == 0;
    if (delta < 0 && static_cast<size_t>(-delta) > payload.size()) return 0;
    expected = payload.size() + static_cast<size_t>(static_cast<ptrdiff_t>(delta));
  } else if (mode & 0x80) {
    return Program(Written(payload), data);
  } else {
    stream.assign(payload.begin(), payload.end());
    expected = size_t{data[1]} << 8 | data[2];
  }
  Compare(stream, expected, mode, data[5], whole);
  return 0;
}
