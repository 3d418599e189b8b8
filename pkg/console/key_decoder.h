// Turns the bytes a terminal sends for key presses into key events.
#ifndef CHAT_PKG_CONSOLE_KEY_DECODER_H
#define CHAT_PKG_CONSOLE_KEY_DECODER_H

#include <string>
#include <string_view>
#include <vector>

#include "pkg/console/keys.h"

namespace console {

// Decodes one read burst at a time: UTF-8 characters (key 0, the character), control
// bytes as their key codes (Space as KeySpace), CSI and SS3 sequences for the arrows,
// Home/End, Insert/Delete, PgUp/PgDn and F1-F12. ESC followed by another key in the
// same burst is that key with Alt; a lone ESC is KeyEsc. Unknown sequences give no
// event; a byte that is no UTF-8 gives U+FFFD. A character cut at the end of a burst
// is completed by the next one.
class KeyDecoder {
 public:
  // Appends the events of one burst to out.
  void Feed(std::string_view burst, std::vector<KeyEvent>& out);

 private:
  std::string carry_;  // the start of a cut UTF-8 character
};

}  // namespace console

#endif
