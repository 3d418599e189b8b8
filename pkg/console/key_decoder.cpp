#include "pkg/console/key_decoder.h"

#include <algorithm>
#include <optional>

#include "pkg/utf8/utf8.h"

namespace console {

namespace {

// The modifier parameter of xterm's sequences is 1 + a bit set: 1 Shift, 2 Alt, 4 Ctrl.
bool IsAltParam(int mod) { return mod >= 2 && ((mod - 1) & 2) != 0; }
bool IsCtrlParam(int mod) { return mod >= 2 && ((mod - 1) & 4) != 0; }

// Ctrl+Left and Ctrl+Right have keys of their own; with Alt as well they stay the
// arrows with Alt.
Key WithCtrl(Key k) {
  if (k == KeyArrowLeft) return KeyCtrlArrowLeft;
  if (k == KeyArrowRight) return KeyCtrlArrowRight;
  return k;
}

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
  size_t used = 0;             // bytes taken; 0: cut at the end of the bytes
  std::optional<KeyEvent> ev;  // none for an unknown sequence
  bool sequence = false;       // (used 0) cut inside an escape sequence, not a character
  bool paste = false;          // the start of a bracketed paste
  bool string = false;         // the start of a terminal string (OSC, DCS, APC, PM)
  bool osc = false;            // (string) an OSC, which BEL may also end
};

constexpr Decoded kCutSequence{0, std::nullopt, true, false};

// The longest cut sequence waited for; a longer one is taken as it stands.
constexpr size_t kMaxCarry = 32;

constexpr std::string_view kPasteEnd = "\x1b[201~";

// ESC ] (OSC), ESC P (DCS), ESC _ (APC), ESC ^ (PM).
bool IsStringIntroducer(char c) { return c == ']' || c == 'P' || c == '_' || c == '^'; }
// Their C1 forms U+009D, U+0090, U+009F, U+009E: the second byte of their UTF-8.
bool IsC1StringIntroducer(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == 0x9D || b == 0x90 || b == 0x9F || b == 0x9E;
}

// s starts with ESC '[' (csi) or ESC 'O'; returns the sequence's length and key.
// final: no more bytes follow, so a cut sequence is taken as it stands.
Decoded Sequence(std::string_view s, bool alt, bool final) {
  const bool csi = s[1] == '[';
  size_t i = 2;
  if (csi && i < s.size() && s[i] == '[') {  // Linux console F1-F5: ESC [ [ A..E
    if (i + 1 >= s.size() && !final) return kCutSequence;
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
  if (i >= s.size()) {
    if (!final) return kCutSequence;
    return {s.size(), std::nullopt};  // no final byte: dropped
  }
  const char final_byte = s[i];
  const size_t used = i + 1;
  if (final_byte < 0x40 || final_byte > 0x7E) return {i, std::nullopt};  // broken: stop before it
  if (!csi && (any || count > 0)) return {used, std::nullopt};
  if (csi && final_byte == '~' && count == 0 && params[0] == 200) return {used, std::nullopt, false, true};
  bool with_alt = alt || (count >= 1 && IsAltParam(params[1]));
  std::optional<Key> key;
  if (csi && final_byte == '~') {
    key = TildeKey(params[0]);
  } else if (!csi && (final_byte == 'c' || final_byte == 'd')) {
    key = final_byte == 'c' ? KeyCtrlArrowRight : KeyCtrlArrowLeft;  // rxvt's Ctrl+arrows
  } else if (csi && !any && count == 0 && (final_byte == 'I' || final_byte == 'O')) {
    key = final_byte == 'I' ? KeyFocusIn : KeyFocusOut;
  } else if (csi && final_byte == 'Z' && count == 0 && params[0] <= 1) {
    key = KeyBacktab;
  } else if (params[0] <= 1) {
    key = LetterKey(final_byte);
  }
  if (!key) return {used, std::nullopt};
  if (!with_alt && count >= 1 && IsCtrlParam(params[1])) key = WithCtrl(*key);
  return {used, KeyEvent{*key, 0, with_alt ? Modifier::Alt : Modifier::None}};
}

// One key at the start of s (not empty), without a leading ESC taken as Alt.
Decoded One(std::string_view s, bool alt, bool final) {
  const Modifier mod = alt ? Modifier::Alt : Modifier::None;
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == 0x1B) {
    if (s.size() == 1) {
      if (!final) return kCutSequence;  // the start of a sequence, or Escape
      return {1, KeyEvent{KeyEsc, 0, mod}};
    }
    if (s[1] == '[' || s[1] == 'O') {
      if (s.size() > 2) return Sequence(s, alt, final);
      if (!final) return kCutSequence;
    }
    // A terminal string starts (its body follows at once, as a reply comes); the
    // introducer alone, with nothing after it in time, is that key with Alt.
    if (!alt && IsStringIntroducer(s[1])) {
      if (s.size() > 2) return Decoded{2, std::nullopt, false, false, true, s[1] == ']'};
      if (!final) return kCutSequence;
    }
    if (alt) return {1, KeyEvent{KeyEsc, 0, mod}};  // ESC ESC x: Alt+Esc, then x
    Decoded next = One(s.substr(1), true, final);
    if (next.used == 0) return next;
    ++next.used;
    return next;
  }
  if (b < 0x20 || b == 0x7F) return {1, KeyEvent{static_cast<Key>(b), 0, mod}};
  // The same strings introduced by their C1 characters, written in UTF-8.
  if (b == 0xC2 && s.size() >= 2 && IsC1StringIntroducer(s[1])) {
    return Decoded{2, std::nullopt, false, false, true, static_cast<unsigned char>(s[1]) == 0x9D};
  }
  if (b == 0x20) return {1, KeyEvent{KeySpace, 0, mod}};
  char32_t cp;
  const size_t n = utf8::Decode(s, cp);
  if (n == 0) return {0, std::nullopt};
  return {n, KeyEvent{0, cp, mod}};
}

// The length of the longest end of s that begins the paste's end marker.
size_t MarkerStart(std::string_view s) {
  for (size_t n = std::min(s.size(), kPasteEnd.size() - 1); n > 0; --n) {
    if (kPasteEnd.substr(0, n) == s.substr(s.size() - n)) return n;
  }
  return 0;
}

}  // namespace

size_t KeyDecoder::Paste(std::string_view s, std::vector<Input>& out) {
  const size_t end = s.find(kPasteEnd);
  std::string_view text = s.substr(0, end);
  size_t keep = 0;  // bytes carried to the next burst
  if (end == std::string_view::npos) {
    keep = MarkerStart(s);
    text.remove_suffix(keep);
  }
  std::string pasted;
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    char32_t cp = b;
    size_t n = 1;
    if (b >= 0x80) {
      n = utf8::Decode(text, cp);
      if (n == 0) {
        if (end == std::string_view::npos) {  // completed by the next burst
          keep += text.size();
          break;
        }
        n = 1;  // cut by the end of the paste
        cp = utf8::kReplacementChar;
      }
    }
    text.remove_prefix(n);
    if (cp == 0x11) open_ctrl_q_ = true;
    const bool after_cr = paste_cr_;
    paste_cr_ = cp == U'\r';
    if (cp == U'\r' || (cp == U'\n' && !after_cr)) {
      pasted += '\n';
    } else if (cp == U'\t') {
      pasted += '\t';
    } else if (cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp < 0xA0)) {
      utf8::Append(pasted, cp);
    }
  }
  if (!pasted.empty()) {
    if (!out.empty() && out.back().paste) {
      out.back().text += pasted;
    } else {
      out.push_back(Input{{}, true, std::move(pasted)});
    }
  }
  if (end != std::string_view::npos) {
    in_paste_ = false;
    return end + kPasteEnd.size();
  }
  carry_.assign(s.substr(s.size() - keep));
  return s.size();
}

size_t KeyDecoder::SkipString(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == 0x07 && in_osc_) {
      in_string_ = false;
      return i + 1;
    }
    if (b == 0x11) open_ctrl_q_ = true;
    if (b != 0x1B && b != 0xC2) continue;
    if (i + 1 == s.size()) {  // ESC or the start of U+009C: the next burst tells
      carry_.assign(s.substr(i));
      return s.size();
    }
    if (b == 0xC2) {
      if (static_cast<unsigned char>(s[i + 1]) != 0x9C) continue;
      in_string_ = false;
      return i + 2;
    }
    // ST (ESC \) ends the string; any other ESC ends it too, and begins what
    // follows (a key typed into a string that was cut off).
    in_string_ = false;
    return s[i + 1] == '\\' ? i + 2 : i;
  }
  return s.size();
}

void KeyDecoder::Decode(std::string_view s, bool final, std::vector<Input>& out) {
  while (!s.empty()) {
    if (in_paste_) {
      s.remove_prefix(Paste(s, out));
      continue;
    }
    if (in_string_) {
      s.remove_prefix(SkipString(s));
      continue;
    }
    Decoded d = One(s, false, final);
    if (d.used == 0 && s.size() > kMaxCarry) d = One(s, false, true);
    if (d.used == 0) {
      if (s.size() <= kMaxCarry) {  // cut at the end of the burst
        carry_.assign(s);
        sequence_pending_ = d.sequence;
        return;
      }
      d.used = 1;
      d.ev = KeyEvent{0, utf8::kReplacementChar, Modifier::None};
    }
    if (d.paste) {
      in_paste_ = true;
      paste_cr_ = false;
      open_ctrl_q_ = false;
    } else if (d.string) {
      in_string_ = true;
      in_osc_ = d.osc;
      open_ctrl_q_ = false;
    } else if (d.ev) {
      out.push_back(Input{*d.ev, false, {}});
    }
    s.remove_prefix(d.used);
  }
}

void KeyDecoder::Feed(std::string_view burst, std::vector<Input>& out) {
  std::string joined = std::move(carry_);
  carry_.clear();
  sequence_pending_ = false;
  joined.append(burst);
  Decode(joined, false, out);
}

void KeyDecoder::Flush(std::vector<Input>& out) {
  if (!sequence_pending_) return;
  std::string s = std::move(carry_);
  carry_.clear();
  sequence_pending_ = false;
  Decode(s, true, out);
}

void KeyDecoder::Expire(std::vector<Input>& out) {
  if (!Open()) return;
  // A cut marker or character at the end of what came is dropped with the rest.
  carry_.clear();
  sequence_pending_ = false;
  in_paste_ = false;
  in_string_ = false;
  if (open_ctrl_q_) out.push_back(Input{KeyEvent{KeyCtrlQ, 0, Modifier::None}, false, {}});
  open_ctrl_q_ = false;
}

}  // namespace console
