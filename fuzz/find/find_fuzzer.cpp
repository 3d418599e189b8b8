// Message texts and a query from outside: the query first, then sender and body in
// turn, separated by 0x01 (a body starting with 0x02 is stored as it is, not as
// base64). Nothing may crash; every match lies inside the text it marks, exactly one
// is current wherever the search stands, the query typed a byte at a time finds what
// it finds at once, and folding valid UTF-8 by clusters is folding it whole.
#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/find/find.h"
#include "pkg/base64/base64.h"

namespace {

struct Message {
  std::string Sender, Content;
};

void check(bool ok) {
  if (!ok) std::abort();
}

size_t shownSize(const find::Hit& h, const Message& m) {
  if (h.field == find::Field::kSender) return find::ShownSender(m.Sender, "kestrel").size();
  const auto body = find::ShownBody(m.Content);
  check(body.has_value());
  return body->size();
}

void checkFold(std::string_view text) {
  utf8proc_uint8_t* whole = nullptr;
  const auto len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                static_cast<utf8proc_ssize_t>(text.size()), &whole,
                                static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                               UTF8PROC_CASEFOLD));
  if (len < 0) return;  // not valid UTF-8: no whole fold to compare with
  const std::string expected(reinterpret_cast<const char*>(whole), static_cast<size_t>(len));
  std::free(whole);
  check(find::Fold(text) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0x01) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  const std::string query = parts[0];
  std::vector<Message> messages;
  for (size_t i = 1; i + 1 < parts.size(); i += 2) {
    const std::string& body = parts[i + 1];
    const bool raw = !body.empty() && body[0] == 0x02;
    messages.push_back({parts[i], raw ? body.substr(1) : base64::Encode(body)});
    checkFold(body);
  }
  checkFold(query);

  find::Finder f;
  f.Sync(messages, "kestrel");
  f.SetQuery(query);
  const size_t count = f.Count();
  check((count == 0) == (f.Position() == 0));
  size_t walked = 0;
  if (count > 0) {
    do {
      ++walked;
      check(f.Position() == walked);
      const auto place = f.Current();
      check(place.has_value() && place->message < messages.size());
      const Message& m = messages[place->message];
      int current = 0;
      for (const find::Hit& h : f.HitsIn(place->message, {m.Sender, m.Content})) {
        check(h.begin < h.end && h.end <= shownSize(h, m));
        current += h.current;
      }
      check(current == 1);
    } while (f.Older() && walked <= count);
  }
  check(walked == count);

  find::Finder typed;
  typed.Sync(messages, "kestrel");
  for (size_t n = 1; n <= query.size(); ++n) typed.SetQuery(query.substr(0, n));
  check(typed.Count() == count);
  return 0;
}
