/*
 * Cuts a captured byte stream into text and escape sequences in one pass from left to right, then
 * reads meaning out of the resulting tokens. ApcBodies only filters them, while ParseGraphics
 * walks them in order and remembers the last cursor move, whether the cursor is saved and which
 * image still expects chunks. Nothing is kept between calls, so callers pass the whole capture: a
 * sequence cut in two becomes an incomplete token. Printable works on raw bytes alone.
 */
#include "tests/e2e/harness/escapes.h"

#include <cstdio>
#include <cstdlib>

namespace e2e {

std::vector<Token> SplitEscapes(std::string_view s) {
  std::vector<Token> out;
  auto text = [&](std::string_view t) {
    // Two sequences back to back leave no empty text token between them.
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
      // Parameters such as digits and ';' lie below 0x40, so the first byte in 0x40-0x7e ends the
      // sequence. "\x1b[5;23H" gives the body "5;23H" and scanning goes on after the H.
      size_t j = body;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
      if (j >= s.size()) {
        out.push_back({Token::kIncomplete, std::string(s.substr(esc))});
        break;
      }
      out.push_back({Token::kCsi, std::string(s.substr(body, j + 1 - body))});
      i = j + 1;
    } else if (kind == '_' || kind == ']' || kind == 'P') {
      size_t st = s.find("\x1b\\", body);
      size_t bel = kind == ']' ? s.find('\x07', body) : std::string_view::npos;
      // npos is the largest size_t, so the minimum is whichever terminator comes first, and npos
      // only when neither was found.
      size_t end = std::min(st, bel);
      if (end == std::string_view::npos) {
        out.push_back({Token::kIncomplete, std::string(s.substr(esc))});
        break;
      }
      const Token::Kind k = kind == '_' ? Token::kApc : kind == ']' ? Token::kOsc : Token::kDcs;
      out.push_back({k, std::string(s.substr(body, end - body))});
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

namespace {

// "a=T,m,,f=1" gives a="T", m="" and f="1": a key without '=' has an empty value and empty pairs
// are skipped. A repeated key keeps its last value.
std::map<std::string, std::string> ParseKeys(std::string_view control) {
  std::map<std::string, std::string> keys;
  while (!control.empty()) {
    size_t comma = control.find(',');
    std::string_view pair = control.substr(0, comma);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      keys[std::string(pair.substr(0, eq))] =
          eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    }
    if (comma == std::string_view::npos) break;
    control.remove_prefix(comma + 1);
  }
  return keys;
}

}  // namespace

std::vector<GraphicsEvent> ParseGraphics(std::string_view bytes) {
  std::vector<GraphicsEvent> out;
  bool saved = false;
  int row = 0, col = 0;
  // Indexes into out: a transmission whose last chunk is still to come, and the
  // image completed last (until the cursor is restored).
  long open = -1, last_image = -1;
  for (const Token& t : SplitEscapes(bytes)) {
    switch (t.kind) {
      case Token::kText:
        out.push_back({GraphicsEvent::kText, {}, t.body});
        // Text breaks off an unfinished transmission, so a later chunk starts a new event, and a
        // later restore no longer belongs to the image before the text.
        open = last_image = -1;
        break;
      case Token::kCsi:
        if (t.body == "s") {
          saved = true;
          // Forgets moves made before the save; an image then reports only a move that followed
          // it.
          row = col = 0;
        } else if (t.body == "u") {
          // The sequence s, 5;23H, image, u yields one image with row 5, col 23, saved and
          // restored set.
          if (last_image >= 0 && saved) out[static_cast<size_t>(last_image)].restored = true;
          saved = false;
          last_image = -1;
        } else if (!t.body.empty() && t.body.back() == 'H') {
          std::string_view p(t.body);
          p.remove_suffix(1);
          size_t semi = p.find(';');
          // Absent numbers read as 0 and then become 1: "H" means 1,1 and "5H" means 5,1.
          row = std::atoi(std::string(p.substr(0, semi)).c_str());
          col = semi == std::string_view::npos ? 1 : std::atoi(std::string(p.substr(semi + 1)).c_str());
          if (row == 0) row = 1;
          if (col == 0) col = 1;
        }
        break;
      case Token::kApc: {
        if (t.body.empty() || t.body[0] != 'G') break;
        std::string_view body(t.body);
        body.remove_prefix(1);
        size_t semi = body.find(';');
        auto keys = ParseKeys(body.substr(0, semi));
        std::string payload = semi == std::string_view::npos ? "" : std::string(body.substr(semi + 1));
        if (keys.count("a") && keys["a"] == "d") {
          out.push_back({GraphicsEvent::kDelete, std::move(keys), std::move(payload)});
          open = last_image = -1;
          break;
        }
        bool more = keys.count("m") && keys["m"] == "1";
        last_image = -1;
        // Only the first chunk makes an event, so keys, position and saved state are those at its
        // start.
        if (open < 0) {
          GraphicsEvent e{GraphicsEvent::kImage, keys, {}};
          e.row = row;
          e.col = col;
          e.saved = saved;
          out.push_back(std::move(e));
          open = static_cast<long>(out.size()) - 1;
        }
        // Taken after the push_back above, which may move the elements of out.
        GraphicsEvent& img = out[static_cast<size_t>(open)];
        img.payload += payload;
        ++img.chunks;
        // An image sent in a single command without m=1 is opened and completed in this same pass.
        if (!more) {
          img.complete = true;
          last_image = open;
          open = -1;
        }
        break;
      }
      default:
        break;
    }
  }
  return out;
}

std::string Printable(std::string_view bytes, size_t limit) {
  std::string out;
  // Unsigned, so that a byte such as 0xe2 prints as \xe2 and not as a sign-extended number.
  for (unsigned char c : bytes.substr(0, limit)) {
    if (c < 32 || c > 126) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return bytes.size() > limit ? out + "..." : out;
}

}  // namespace e2e
