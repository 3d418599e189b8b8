#include "pkg/console/key_decoder.h"

#include <optional>

#include "pkg/console/utf8.h"

namespace console {

namespace {

bool IsAltParam(int mod) { return mod >= 2 && ((mod - 1) & 2) != 0; }

// The key of "CSI number ~".
std::optional<Key> TildeKey(int n) {
  switch (n) {
    case 1: case 7: return KeyHome;
    case 2: return KeyInsert;
    case 3: return KeyDelete;
    case 4: case 8: return KeyEnd;
    case 5: return KeyPgup;
    case 6: return KeyPgdn;
    case 11: return KeyF1;
    case 12: return KeyF2;
    case 13: return KeyF3;
    case 14: return KeyF4;
    case 15: return KeyF5;
    case 17: return KeyF6;
    case 18: return KeyF7;
    case 19: return KeyF8;
    case 20: return KeyF9;
    case 21: return KeyF10;
    case 23: return KeyF11;
    case 24: return KeyF12;
    default: return std::nullopt;
  }
}

// The key of a final letter of CSI or SS3.
std::optional<Key> LetterKey(char c) {
  switch (c) {
    case 'A': return KeyArrowUp;
    case 'B': return KeyArrowDown;
    case 'C': return KeyArrowRight;
    case 'D': return KeyArrowLeft;
    case 'H': return KeyHome;
    case 'F': return KeyEnd;
    case 'P': return KeyF1;
    case 'Q': return KeyF2;
    case 'R': return KeyF3;
    case 'S': return KeyF4;
    default: return std::nullopt;
  }
}

struct Decoded {
  size_t used = 0;          // bytes taken; 0: cut character, wait for more
  std::optional<KeyEvent> ev;  // none for an unknown sequence
};

// s starts with ESC '[' (csi) or ESC 'O'; returns the sequence's length and key.
Decoded Sequence(std::string_view s, bool alt) {
  const bool csi = s[1] == '[';
  size_t i = 2;
  if (csi && i < s.size() && s[i] == '[') {  // Linux console F1-F5: ESC [ [ A..E
    if (i + 1 < s.size() && s[i + 1] >= 'A' && s[i + 1] <= 'E') {
      const Key k = static_cast<Key>(KeyF1 - (s[i + 1] - 'A'));
      return {i + 2, KeyEvent{k, 0, alt ? Modifier::Alt : Modifier::None}};
    }
    return {i, std::nullopt};
  }
  int params[2] = {0, 0};
  int count = 0;
  bool any = false;
  // Parameter and intermediate bytes, then one final byte.
  while (i < s.size()) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      if (count < 2) params[count] = std::min(params[count] * 10 + (c - '0'), 10000);
      any = true;
    } else if (c == ';') {
      ++count;
    } else if (c >= 0x20 && c <= 0x3F) {
      // other parameter or intermediate bytes: part of the sequence
    } else {
      break;
    }
    ++i;
  }
  if (i >= s.size()) return {s.size(), std::nullopt};  // no final byte: dropped
  const char final = s[i];
  const size_t used = i + 1;
  if (final < 0x40 || final > 0x7E) return {i, std::nullopt};  // broken: stop before it
  if (!csi && (any || count > 0)) return {used, std::nullopt};
  bool with_alt = alt || (count >= 1 && IsAltParam(params[1]));
  std::optional<Key> key;
  if (csi && final == '~') {
    key = TildeKey(params[0]);
  } else if (params[0] <= 1) {
    key = LetterKey(final);
  }
  if (!key) return {used, std::nullopt};
  return {used, KeyEvent{*key, 0, with_alt ? Modifier::Alt : Modifier::None}};
}

// One key at the start of s (not empty), without a leading ESC taken as Alt.
Decoded One(std::string_view s, bool alt) {
  const Modifier mod = alt ? Modifier::Alt : Modifier::None;
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == 0x1B) {
    if (s.size() == 1) return {1, KeyEvent{KeyEsc, 0, mod}};
    if ((s[1] == '[' || s[1] == 'O') && s.size() > 2) return Sequence(s, alt);
    if (alt) return {1, KeyEvent{KeyEsc, 0, mod}};  // ESC ESC x: Alt+Esc, then x
    Decoded next = One(s.substr(1), true);
    if (next.used == 0) return next;
    ++next.used;
    return next;
  }
  if (b < 0x20 || b == 0x7F) return {1, KeyEvent{static_cast<Key>(b), 0, mod}};
  if (b == 0x20) return {1, KeyEvent{KeySpace, 0, mod}};
  char32_t cp;
  const size_t n = DecodeUtf8(s, cp);
  if (n == 0) return {0, std::nullopt};
  return {n, KeyEvent{0, cp, mod}};
}

}  // namespace

void KeyDecoder::Feed(std::string_view burst, std::vector<KeyEvent>& out) {
  std::string joined;
  std::string_view s = burst;
  if (!carry_.empty()) {
    joined = carry_;
    joined.append(burst);
    s = joined;
    carry_.clear();
  }
  while (!s.empty()) {
    Decoded d = One(s, false);
    if (d.used == 0) {  // a character cut at the end of the burst
      if (s.size() < 5) {  // at most ESC and three bytes of a character
        carry_.assign(s);
        return;
      }
      d.used = 1;
      d.ev = KeyEvent{0, kReplacementChar, Modifier::None};
    }
    if (d.ev) out.push_back(*d.ev);
    s.remove_prefix(d.used);
  }
}

}  // namespace console
