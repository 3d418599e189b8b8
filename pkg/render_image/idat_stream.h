// The image data of a PNG (its IDAT chunks, one zlib stream) inflated as a
// stream for the row-by-row decode. zlib's raw inflate decides every question of
// the deflate data, so a stream is refused exactly where zlib refuses it; the
// wrapper is checked here as zlib checks it, and the check values (each chunk's
// CRC-32, the stream's Adler-32) are computed with ISA-L's vector code, several
// times faster than zlib's. ISA-L's own inflater is faster still but takes
// streams that zlib refuses (Huffman codes zlib finds incomplete, for one), and
// only a second decode of every symbol could tell those apart.
#ifndef CHAT_PKG_RENDER_IMAGE_IDAT_STREAM_H
#define CHAT_PKG_RENDER_IMAGE_IDAT_STREAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct z_stream_s;  // zlib's inflater

namespace render_image {

// Accepts only what is plainly sound: a stream that ends exactly after the bytes
// read, with its check value right and nothing after it. Anything else is a
// refusal, never a partial answer; the caller then asks the library.
class IdatStream {
 public:
  IdatStream();
  ~IdatStream();
  IdatStream(const IdatStream&) = delete;
  IdatStream& operator=(const IdatStream&) = delete;

  // The IDAT chunks of a whole PNG file, each chunk's CRC checked. False: no
  // image data, a damaged chunk, or no memory for the inflater.
  bool Open(std::span<const uint8_t> file);
  // A zlib stream in parts, read one after the other (the bytes must outlive the
  // reads).
  bool OpenParts(std::vector<std::span<const uint8_t>> parts);

  // Fills all n bytes of out with the next inflated bytes.
  bool Read(uint8_t* out, size_t n);

  // Whether the stream ends here: no byte more to inflate, its check value right
  // and no input after it.
  bool AtEnd();

 private:
  bool Start();
  bool Feed();
  // Takes n bytes of input after the deflate data into out.
  bool Take(uint8_t* out, size_t n);

  std::vector<std::span<const uint8_t>> parts_;
  size_t next_ = 0;
  std::unique_ptr<z_stream_s> zs_;
  bool open_ = false;
  bool ended_ = false;
  uint32_t adler_ = 1;
};

}  // namespace render_image

#endif
