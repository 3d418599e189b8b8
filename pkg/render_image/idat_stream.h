// The image data of a PNG (its IDAT chunks, one zlib stream) inflated as a
// stream for the row-by-row decode. The deflate data is decoded by Inflater, which
// refuses exactly the streams zlib's inflate refuses, and the wrapper is checked
// here as zlib checks it, so a stream is taken exactly where zlib takes it; the
// check values (each chunk's CRC-32, the stream's Adler-32) are computed with
// ISA-L's vector code, several times faster than zlib's. The faster inflaters of
// ISA-L and libdeflate cannot stand in for zlib: both take streams that zlib
// refuses (incomplete Huffman codes; length symbols 286 and 287 and distance
// symbols 30 and 31 of the fixed codes, which libdeflate reads as lengths of 258
// and distances of 24577 and more), and only a second decode of every symbol could
// tell those apart.
#ifndef CHAT_PKG_RENDER_IMAGE_IDAT_STREAM_H
#define CHAT_PKG_RENDER_IMAGE_IDAT_STREAM_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pkg/render_image/inflate.h"

namespace render_image {

// Accepts only what is plainly sound: a stream that ends exactly after the bytes
// read, with its check value right and nothing after it. Anything else is a
// refusal, never a partial answer; the caller then asks the library.
class IdatStream {
 public:
  IdatStream() = default;
  IdatStream(const IdatStream&) = delete;
  IdatStream& operator=(const IdatStream&) = delete;

  // The IDAT chunks of a whole PNG file, each chunk's CRC checked. False: no
  // image data, a damaged chunk, or no memory for the inflater. size_hint: the
  // bytes the stream should make, if known (it then needs less memory when small).
  bool Open(std::span<const uint8_t> file, size_t size_hint = 0);
  // A zlib stream in parts, read one after the other (the bytes must outlive the
  // reads).
  bool OpenParts(std::vector<std::span<const uint8_t>> parts, size_t size_hint = 0);

  // Fills all n bytes of out with the next inflated bytes.
  bool Read(uint8_t* out, size_t n);
  // The next n inflated bytes where they lie, valid until the next call; none
  // where the stream is refused or ends first.
  const uint8_t* Next(size_t n);

  // Whether the stream ends here: no byte more to inflate, its check value right
  // and no input after it.
  bool AtEnd();

 private:
  bool Start(size_t size_hint);
  // Room for at least need bytes after made_: the bytes that neither a
  // back-reference nor a reader needs are dropped, and the window grows if that
  // is not enough.
  void MakeRoom(size_t need);
  // Inflates into the room after made_; false where the stream is refused.
  bool Inflate();

  std::vector<std::span<const uint8_t>> parts_;
  std::optional<Inflater> inflater_;
  // The bytes inflated: the last Inflater::kWindow of those handed out before,
  // then those not yet handed out.
  std::vector<uint8_t> window_;
  size_t made_ = 0;
  size_t given_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  uint32_t adler_ = 1;
};

}  // namespace render_image

#endif
