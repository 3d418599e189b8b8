// The written-form decoder that loads read conversation files through: the first byte
// sets how the rest is cut into reads. Whatever it takes must decode to exactly the
// messages the general decoder gives, and whatever the general decoder decodes must,
// once encoded, be taken back unchanged; the check of the written form, handed the
// text in the same pieces, must find exactly that encoding to be it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/codec.h"

namespace {

bool decodeInPieces(std::string_view text, size_t piece, std::vector<store::ChatMessage>& out) {
  store::WrittenFormDecoder d(text.size());
  size_t at = 0;
  for (std::span<char> room = d.Room(); !room.empty(); room = d.Room()) {
    const size_t n = std::min({room.size(), text.size() - at, piece});
    std::memcpy(room.data(), text.data() + at, n);
    at += n;
    if (!d.Took(n)) return false;
  }
  return d.Take(out);
}

// IsWrittenForm of text handed out `piece` bytes at a time, and what it saw.
bool matchInPieces(std::string_view text, size_t piece, const store::ChatData& data, std::string& seen) {
  const std::function<std::string_view()> next = [&] {
    const std::string_view got = text.substr(0, piece);
    text.remove_prefix(got.size());
    return got;
  };
  const std::function<void(std::string_view)> see = [&](std::string_view bytes) { seen.append(bytes); };
  return store::IsWrittenForm(next, data, see);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  store::ChatData general;
  const bool decodes = !store::DecodeConversation(text, general);
  std::vector<store::ChatMessage> taken;
  if (decodeInPieces(text, piece, taken) && (!decodes || taken != general.Messages)) std::abort();

  if (!decodes) return 0;
  const std::string written = store::EncodeConversation(general);
  std::vector<store::ChatMessage> back;
  if (!decodeInPieces(written, piece, back) || back != general.Messages) std::abort();

  if (general.Messages.empty()) return 0;
  std::string seen;
  if (!matchInPieces(written, piece, general, seen) ||
      seen != written.substr(0, written.size() - store::kWrittenTail.size()))
    std::abort();
  seen.clear();
  if (matchInPieces(text, piece, general, seen) != (text == written)) std::abort();
  return 0;
}
