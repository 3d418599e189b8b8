// The end of a conversation file read first: the first byte says how many messages
// are asked for, the second how much of the text's start is left out. Whatever is
// taken from the end of a text that the written-form decoder takes whole must be its
// last messages; and the end of any conversation, once written, gives them back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "internal/store/codec.h"

namespace {

void checkEnd(std::string_view text, size_t cut, size_t count, const std::vector<store::ChatMessage>& all,
              bool mustTake) {
  cut = std::min(cut, text.size());
  std::vector<store::ChatMessage> last;
  const store::TailStep step = store::DecodeWrittenTail(text.substr(cut), cut == 0, count, last);
  if (step != store::TailStep::kTaken) {
    if (mustTake && count < all.size() && cut == 0) std::abort();
    return;
  }
  if (count > all.size()) std::abort();
  const std::vector<store::ChatMessage> want(all.end() - static_cast<std::ptrdiff_t>(count), all.end());
  if (last != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t count = data[0] % 16 + 1;
  const size_t cut = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  store::WrittenFormDecoder whole(text.size());
  bool fed = true;
  size_t at = 0;
  for (std::span<char> room = whole.Room(); fed && !room.empty(); room = whole.Room()) {
    const size_t n = std::min(room.size(), text.size() - at);
    std::copy_n(text.data() + at, n, room.data());
    at += n;
    fed = whole.Took(n);
  }
  std::vector<store::ChatMessage> all;
  if (fed && whole.Take(all)) {
    checkEnd(text, cut, count, all, false);
  } else {
    // Not the written form whole: whatever is taken from its end is still the written
    // form of messages, which the decoder takes once they stand alone.
    std::vector<store::ChatMessage> last;
    if (store::DecodeWrittenTail(text.substr(std::min(cut, text.size())), cut == 0, count, last) ==
        store::TailStep::kTaken) {
      store::ChatData alone{last};
      store::ChatData general;
      if (store::DecodeConversation(store::EncodeConversation(alone), general) || general.Messages != last)
        std::abort();
    }
  }

  store::ChatData general;
  if (store::DecodeConversation(text, general)) return 0;
  // Written, every conversation's end gives its last messages back.
  checkEnd(store::EncodeConversation(general), 0, count, general.Messages, true);
  return 0;
}
