// Turns the bytes a terminal sends for key presses and pastes into inputs.
#ifndef CHAT_PKG_CONSOLE_KEY_DECODER_H
#define CHAT_PKG_CONSOLE_KEY_DECODER_H

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/console/keys.h"

namespace console {

// One decoded input: a key, or a piece of text the terminal marked as pasted.
struct Input {
  KeyEvent key;        // when !paste
  bool paste = false;
  std::string text;    // when paste: UTF-8; "\n" for each line break, tabs kept,
                       // no other control character
  bool operator==(const Input&) const = default;
};

// Decodes one read burst at a time: UTF-8 characters (key 0, the character), control
// bytes as their key codes (Space as KeySpace), CSI and SS3 sequences for the arrows,
// Home/End, Insert/Delete, PgUp/PgDn and F1-F12 (Ctrl+Left and Ctrl+Right as keys of
// their own; Ctrl with the others is ignored). ESC followed by another key is
// that key with Alt; a lone ESC is KeyEsc. Unknown sequences give no input; a byte
// that is no UTF-8 gives U+FFFD.
//
// A burst may end inside a character or an escape sequence. A cut character is
// completed by the next burst. A cut sequence (ESC alone included) is Pending():
// the reader waits briefly for the rest, which the next Feed joins to it, and
// calls Flush when none came, which takes what there is as it stands (a lone ESC
// is then KeyEsc, "ESC [" Alt+[).
//
// Bracketed paste: the text between ESC [ 200 ~ and ESC [ 201 ~ comes as paste
// inputs, however the reads cut it, never as keys; LF, CR and CR LF each become
// one "\n", a tab stays, other control characters are dropped.
//
// Terminal strings (OSC, DCS, APC and PM: ESC ], ESC P, ESC _, ESC ^ or their C1
// characters in UTF-8, up to ST, or BEL for an OSC) are replies and reports, never
// keys: each is consumed whole, however the reads cut it, and nothing of it is
// kept. Any other ESC inside one ends it and begins what follows. An introducer
// that ends the bytes with nothing after it in time is that key with Alt.
//
// A string or a paste whose end does not come is Open(): the reader calls Expire
// once kOpenWait has passed since the last byte came, which drops the string, or
// ends the paste with the text it gave; a Ctrl+Q that came inside either is then
// the key it was, so that Ctrl+Q quits within a second whatever came before it.
class KeyDecoder {
 public:
  // How long an open string or paste waits for more bytes (see Open).
  static constexpr std::chrono::milliseconds kOpenWait{500};

  // Appends the inputs of one burst to out.
  void Feed(std::string_view burst, std::vector<Input>& out);
  // True when the bytes so far end inside an escape sequence.
  bool Pending() const { return sequence_pending_; }
  // Takes a pending sequence as complete (no more bytes came in time).
  void Flush(std::vector<Input>& out);
  // True inside a terminal string or a paste that has not ended.
  bool Open() const { return in_paste_ || in_string_; }
  // Gives up an open string or paste: no end came within kOpenWait.
  void Expire(std::vector<Input>& out);

 private:
  void Decode(std::string_view s, bool final, std::vector<Input>& out);
  // Pasted bytes up to the end marker; returns the bytes taken.
  size_t Paste(std::string_view s, std::vector<Input>& out);
  // The bytes of a terminal string up to and with its end; returns the bytes taken.
  size_t SkipString(std::string_view s);

  std::string carry_;  // the start of a cut character or sequence
  bool sequence_pending_ = false;
  bool in_paste_ = false;
  bool paste_cr_ = false;  // the pasted text so far ends in CR
  bool in_string_ = false;
  bool in_osc_ = false;        // the open string is an OSC
  bool open_ctrl_q_ = false;   // a Ctrl+Q came inside the open string or paste
};

}  // namespace console

#endif
