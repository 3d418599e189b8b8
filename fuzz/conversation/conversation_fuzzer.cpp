// The conversation file decoder on arbitrary bytes: it never crashes, a failed decode
// leaves the record as it was, and a decoded record, written out again, reads back as
// the same record in the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/store/codec.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const store::ChatData prior{{{"9", "amy", "You", "aGk=", "2024-11-05T18:40:00Z"}}};

  store::ChatData got = prior;
  const errors::Error err = store::DecodeConversation(text, got);

  // The same text in a padded buffer, read in place, decodes the same way.
  std::string padded(text);
  padded.reserve(padded.size() + store::kDecodePadding);
  store::ChatData inPlace = prior;
  const errors::Error errInPlace =
      store::DecodeConversation(padded, inPlace, padded.capacity() - padded.size());
  check(static_cast<bool>(err) == static_cast<bool>(errInPlace));
  check(err.Message() == errInPlace.Message());
  check(inPlace == got);

  // Handing the text over, as a load does, decodes the same way too.
  store::ChatData owned = prior;
  const errors::Error errOwned = store::DecodeConversationOwned(std::string(text), owned);
  check(err.Message() == errOwned.Message());
  check(owned == got);

  if (err) {
    check(!err.Message().empty());
    check(got == prior);
    return 0;
  }
  const std::string encoded = store::EncodeConversation(got);
  store::ChatData again;
  const errors::Error reread = store::DecodeConversation(encoded, again);
  check(!reread);
  check(again == got);
  check(store::EncodeConversation(again) == encoded);
  return 0;
}
