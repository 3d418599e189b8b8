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
// Bit 0 clear: the payload is the stream itself, expected size bytes 1-2. Bit 6:
// an empty part in the middle. Byte 5: the size of each read and of the parts.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pkg/render_image/idat_stream.h"

namespace {

struct Outcome {
  bool ok = false;
  std::vector<uint8_t> bytes;
};

// The stream decoded as the stream decoder must: every read filled, then the end
// of the stream (checked) with no input left.
Outcome Fast(const std::vector<std::span<const uint8_t>>& parts, size_t size, size_t read_size) {
  Outcome out;
  render_image::IdatStream stream;
  if (!stream.OpenParts(parts)) return out;
  out.bytes.resize(size);
  for (size_t pos = 0; pos < size;) {
    const size_t n = std::min(read_size, size - pos);
    if (!stream.Read(out.bytes.data() + pos, n)) return out;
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
  } else {
    stream.assign(payload.begin(), payload.end());
    expected = size_t{data[1]} << 8 | data[2];
  }
  const size_t read_size = 1 + (data[5] & 0x0f) * 97;
  const size_t part_size = 1 + (data[5] >> 4) * 61;
  std::vector<std::span<const uint8_t>> parts;
  for (size_t pos = 0; pos < stream.size(); pos += part_size) {
    parts.emplace_back(stream.data() + pos, std::min(part_size, stream.size() - pos));
  }
  // An empty IDAT chunk may stand anywhere; the first and a middle one here.
  if (mode & 0x40) parts.insert(parts.begin() + static_cast<ptrdiff_t>(parts.size() / 2), std::span<const uint8_t>());

  const Outcome fast = Fast(parts, expected, read_size);
  const Outcome reference = Reference(parts, expected);
  if (fast.ok != reference.ok || (fast.ok && fast.bytes != reference.bytes)) std::abort();
  // What zlib itself made, whole, is always taken.
  if (whole && !fast.ok) std::abort();
  return 0;
}
