#include "pkg/render_image/idat_stream.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>

namespace render_image {

namespace {

uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Inflated bytes made at once beyond the window: the row decode reads blocks of
// about this size.
constexpr size_t kChunk = size_t{256} << 10;

}  // namespace

bool IdatStream::Open(std::span<const uint8_t> file, size_t size_hint) {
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
  return Start(size_hint);
}

bool IdatStream::OpenParts(std::vector<std::span<const uint8_t>> parts, size_t size_hint) {
  parts_ = std::move(parts);
  return Start(size_hint);
}

bool IdatStream::Start(size_t size_hint) {
  inflater_.emplace(parts_);
  // zlib's rules for the wrapper's two bytes: deflate, a window of at most 32 KiB,
  // the check bits right and no preset dictionary (which a PNG cannot supply). A
  // smaller window named there limits nothing: zlib's inflate keeps 32 KiB whatever
  // the header says.
  uint8_t header[2];
  if (!inflater_->Take(header, 2)) return false;
  if ((header[0] & 0x0f) != 8 || (header[0] >> 4) > 7 || (header[0] * 256u + header[1]) % 31 != 0 ||
      (header[1] & 0x20) != 0) {
    return false;
  }
  // One byte more than the hint: where the stream ends there, that shows.
  const size_t room = Inflater::kWindow + kChunk;
  window_.resize((size_hint > 0 ? std::min(room, size_hint + 1) : room) + Inflater::kSlack);
  return true;
}

void IdatStream::MakeRoom(size_t need) {
  const size_t limit = window_.size() - Inflater::kSlack;
  if (limit - made_ >= need) return;
  const size_t drop = std::min(given_, made_ > Inflater::kWindow ? made_ - Inflater::kWindow : 0);
  if (drop > 0) {
    std::memmove(window_.data(), window_.data() + drop, made_ - drop);
    made_ -= drop;
    given_ -= drop;
  }
  if (limit - made_ < need) window_.resize(made_ + std::max(need, kChunk) + Inflater::kSlack);
}

bool IdatStream::Inflate() {
  const Inflater::Status status = inflater_->Run(window_.data(), made_, window_.size() - Inflater::kSlack);
  if (status == Inflater::Status::kError) {
    failed_ = true;
    return false;
  }
  ended_ = status == Inflater::Status::kEnd;
  return true;
}

bool IdatStream::Read(uint8_t* out, size_t n) {
  if (!inflater_ || window_.empty() || failed_) return false;
  for (size_t got = 0; got < n;) {
    if (given_ < made_) {
      const size_t k = std::min(n - got, made_ - given_);
      std::memcpy(out + got, window_.data() + given_, k);
      given_ += k;
      got += k;
      continue;
    }
    if (ended_) return false;  // the stream ends before n bytes
    MakeRoom(1);
    if (!Inflate()) return false;
  }
  adler_ = isal_adler32(adler_, out, n);
  return true;
}

const uint8_t* IdatStream::Next(size_t n) {
  if (!inflater_ || window_.empty() || failed_) return nullptr;
  while (made_ - given_ < n) {
    if (ended_) return nullptr;
    MakeRoom(n - (made_ - given_));
    if (!Inflate()) return nullptr;
  }
  const uint8_t* p = window_.data() + given_;
  adler_ = isal_adler32(adler_, p, n);
  given_ += n;
  return p;
}

bool IdatStream::AtEnd() {
  if (!inflater_ || window_.empty() || failed_ || given_ < made_) return false;
  if (!ended_) {
    // One byte more is one byte too many; the end itself leaves made_ where it is.
    MakeRoom(1);
    const size_t before = made_;
    if (inflater_->Run(window_.data(), made_, before + 1) != Inflater::Status::kEnd || made_ != before) {
      failed_ = true;
      return false;
    }
    ended_ = true;
  }
  // The deflate data ends on a byte; the Adler-32 of everything inflated follows,
  // most significant byte first, and then nothing.
  uint8_t check[4];
  if (!inflater_->Take(check, 4) || BigEndian32(check) != adler_) return false;
  return inflater_->Exhausted();
}

}  // namespace render_image
