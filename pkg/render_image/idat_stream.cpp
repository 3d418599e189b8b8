#include "pkg/render_image/idat_stream.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#define ZLIB_CONST  // the input is only read
#include <zlib.h>

#include <cstring>

namespace render_image {

namespace {

uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

IdatStream::IdatStream() : zs_(std::make_unique<z_stream>()) {}

IdatStream::~IdatStream() {
  if (open_) inflateEnd(zs_.get());
}

bool IdatStream::Open(std::span<const uint8_t> file) {
  bool in_idat = false;
  for (size_t pos = 8; pos + 12 <= file.size();) {
    const uint32_t len = BigEndian32(&file[pos]);
    if (len > 0x7fffffffu || file.size() - pos - 12 < len) return false;
    const uint8_t* type = &file[pos + 4];
    if (std::memcmp(type, "IDAT", 4) != 0) {
      if (in_idat) break;
      pos += 12 + size_t{len};
      continue;
    }
    in_idat = true;
    // The CRC covers the chunk's type and data; ISA-L's reflected CRC-32 is the
    // PNG one.
    if (crc32_gzip_refl(0, type, 4 + uint64_t{len}) != BigEndian32(type + 4 + len)) return false;
    parts_.push_back({type + 4, len});
    pos += 12 + size_t{len};
  }
  return Start();
}

bool IdatStream::OpenParts(std::vector<std::span<const uint8_t>> parts) {
  parts_ = std::move(parts);
  return Start();
}

bool IdatStream::Feed() {
  while (next_ < parts_.size()) {
    const std::span<const uint8_t> part = parts_[next_++];
    if (part.empty()) continue;
    zs_->next_in = part.data();
    zs_->avail_in = static_cast<uInt>(part.size());
    return true;
  }
  return false;
}

bool IdatStream::Take(uint8_t* out, size_t n) {
  for (size_t got = 0; got < n;) {
    if (zs_->avail_in == 0 && !Feed()) return false;
    const size_t k = std::min<size_t>(n - got, zs_->avail_in);
    std::memcpy(out + got, zs_->next_in, k);
    zs_->next_in += k;
    zs_->avail_in -= static_cast<uInt>(k);
    got += k;
  }
  return true;
}

bool IdatStream::Start() {
  // zlib's rules for the wrapper's two bytes: deflate, a window of at most 32 KiB,
  // the check bits right and no preset dictionary (which a PNG cannot supply).
  uint8_t header[2];
  if (!Take(header, 2)) return false;
  if ((header[0] & 0x0f) != Z_DEFLATED || (header[0] >> 4) > 7 || (header[0] * 256u + header[1]) % 31 != 0 ||
      (header[1] & 0x20) != 0) {
    return false;
  }
  // The raw inflater with the largest window: what zlib's own inflate uses for a
  // wrapped stream whatever window its header names.
  const Bytef* in = zs_->next_in;
  const uInt avail = zs_->avail_in;
  open_ = inflateInit2(zs_.get(), -MAX_WBITS) == Z_OK;
  zs_->next_in = in;
  zs_->avail_in = avail;
  return open_;
}

bool IdatStream::Read(uint8_t* out, size_t n) {
  if (!open_ || ended_) return false;
  zs_->next_out = out;
  zs_->avail_out = static_cast<uInt>(n);
  bool ok = true;
  while (zs_->avail_out > 0) {
    if (zs_->avail_in == 0 && !Feed()) {
      ok = false;
      break;
    }
    const int rc = inflate(zs_.get(), Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ended_ = true;
      ok = zs_->avail_out == 0;
      break;
    }
    if (rc != Z_OK) return false;
  }
  adler_ = isal_adler32(adler_, out, n - zs_->avail_out);
  return ok;
}

bool IdatStream::AtEnd() {
  if (!open_) return false;
  while (!ended_) {
    if (zs_->avail_in == 0 && !Feed()) return false;
    uint8_t extra;
    zs_->next_out = &extra;
    zs_->avail_out = 1;
    const int rc = inflate(zs_.get(), Z_NO_FLUSH);
    if (zs_->avail_out == 0) return false;  // more data than was asked for
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc != Z_OK) {
      return false;
    }
  }
  // The deflate data ends on a byte; the Adler-32 of everything inflated follows,
  // most significant byte first, and then nothing.
  uint8_t check[4];
  if (!Take(check, 4) || BigEndian32(check) != adler_) return false;
  if (zs_->avail_in != 0) return false;
  while (next_ < parts_.size()) {
    if (!parts_[next_++].empty()) return false;
  }
  return true;
}

}  // namespace render_image
