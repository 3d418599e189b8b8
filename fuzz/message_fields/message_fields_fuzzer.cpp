// The message fields the chat panel reads from a conversation file: the base64
// content and the RFC 3339 timestamp, on arbitrary bytes. No crash; a decoded content
// encodes to a text that decodes to the same bytes; a time is shown either as the
// zero time or in the form yyyy-mm-dd hh:mm.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/tui/chat.h"
#include "internal/tui/profile.h"  // localTime
#include "pkg/base64/base64.h"

namespace {

bool shownAsTime(const std::string& s) {
  if (s.size() != 16) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 ? ':' : '0';
    if (want == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != want) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto [bytes, err] = base64::Decode(text);
  if (!err) {
    auto [again, againErr] = base64::Decode(base64::Encode(bytes));
    if (againErr || again != bytes) std::abort();
  } else if (err.Message().rfind("illegal base64 data at input byte ", 0) != 0) {
    std::abort();
  }

  if (!shownAsTime(tui::formatTime(text))) std::abort();
  // The same time moved into the local time zone, as the profile panel shows it: no
  // crash or overflow, whatever the offset.
  (void)tui::localTime(text);
  return 0;
}
