// Messages appended to a conversation's written form, on arbitrary bytes after it:
// whenever the appended part alone decodes, the whole file decodes to the earlier
// messages followed by exactly those.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view rest(reinterpret_cast<const char*>(data), size);
  const store::ChatData earlier{{{"1", "amy", "You", "aGk=", "2024-11-05T18:40:00Z"},
                               {"2", "You", "amy", "aGVsbG8K", "2024-11-05T18:41:00Z"}}};
  const std::string written = store::EncodeConversation(earlier);
  std::vector<store::ChatMessage> added;
  if (!store::DecodeAppended(rest, added)) return 0;
  std::string file = written.substr(0, written.size() - store::kWrittenTail.size());
  file.append(rest);
  store::ChatData whole;
  if (store::DecodeConversation(file, whole)) std::abort();
  store::ChatData want = earlier;
  want.Messages.insert(want.Messages.end(), added.begin(), added.end());
  if (!(whole == want)) std::abort();
  return 0;
}
