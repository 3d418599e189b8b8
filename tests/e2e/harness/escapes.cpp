#include "tests/e2e/harness/escapes.h"

namespace e2e {

std::vector<Token> SplitEscapes(std::string_view s) {
  std::vector<Token> out;
  auto text = [&](std::string_view t) {
    if (t.empty()) return;
    if (!out.empty() && out.back().kind == Token::kText)
      out.back().body += t;
    else
      out.push_back({Token::kText, std::string(t)});
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t esc = s.find('\x1b', i);
    if (esc == std::string_view::npos) {
      text(s.substr(i));
      break;
    }
    text(s.substr(i, esc - i));
    if (esc + 1 >= s.size()) {
      out.push_back({Token::kIncomplete, std::string(s.substr(esc))});
      break;
    }
    char kind = s[esc + 1];
    size_t body = esc + 2;
    if (kind == '[') {
      size_t j = body;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
      if (j >= s.size()) {
        out.push_back({Token::kIncomplete, std::string(s.substr(esc))});
        break;
      }
      out.push_back({Token::kCsi, std::string(s.substr(body, j + 1 - body))});
      i = j + 1;
    } else if (kind == '_' || kind == ']') {
      size_t st = s.find("\x1b\\", body);
      size_t bel = kind == ']' ? s.find('\x07', body) : std::string_view::npos;
      size_t end = std::min(st, bel);
      if (end == std::string_view::npos) {
        out.push_back({Token::kIncomplete, std::string(s.substr(esc))});
        break;
      }
      out.push_back({kind == '_' ? Token::kApc : Token::kOsc, std::string(s.substr(body, end - body))});
      i = end + (end == st ? 2 : 1);
    } else {
      out.push_back({Token::kEsc, std::string(1, kind)});
      i = esc + 2;
    }
  }
  return out;
}

std::vector<std::string> ApcBodies(std::string_view bytes, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& t : SplitEscapes(bytes))
    if (t.kind == Token::kApc && t.body.compare(0, prefix.size(), prefix) == 0) out.push_back(t.body);
  return out;
}

}  // namespace e2e
