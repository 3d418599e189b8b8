// Key events of the console layer.
#ifndef CHAT_PKG_CONSOLE_KEYS_H
#define CHAT_PKG_CONSOLE_KEYS_H

#include <cstdint>

namespace console {

// 16-bit key codes. Control keys equal the byte the terminal sends; special keys
// count down from 0xFFFF.
using Key = uint16_t;

enum class Modifier : uint8_t { None, Alt };

struct KeyEvent {
  Key key = 0;
  char32_t ch = 0;  // the character for character keys (key is then 0), else 0
  Modifier mod = Modifier::None;
  bool operator==(const KeyEvent&) const = default;
};

inline constexpr Key KeyCtrlA = 0x01;
inline constexpr Key KeyCtrlC = 0x03;
inline constexpr Key KeyCtrlE = 0x05;
inline constexpr Key KeyCtrlF = 0x06;
inline constexpr Key KeyBackspace = 0x08;
inline constexpr Key KeyTab = 0x09;
inline constexpr Key KeyCtrlJ = 0x0A;
inline constexpr Key KeyCtrlK = 0x0B;
inline constexpr Key KeyEnter = 0x0D;
inline constexpr Key KeyCtrlQ = 0x11;
inline constexpr Key KeyCtrlR = 0x12;
inline constexpr Key KeyCtrlU = 0x15;
inline constexpr Key KeyCtrlW = 0x17;
inline constexpr Key KeyCtrlZ = 0x1A;
inline constexpr Key KeyEsc = 0x1B;
inline constexpr Key KeySpace = 0x20;
inline constexpr Key KeyBackspace2 = 0x7F;

inline constexpr Key KeyF1 = 0xFFFF;
inline constexpr Key KeyF2 = KeyF1 - 1;
inline constexpr Key KeyF3 = KeyF1 - 2;
inline constexpr Key KeyF4 = KeyF1 - 3;
inline constexpr Key KeyF5 = KeyF1 - 4;
inline constexpr Key KeyF6 = KeyF1 - 5;
inline constexpr Key KeyF7 = KeyF1 - 6;
inline constexpr Key KeyF8 = KeyF1 - 7;
inline constexpr Key KeyF9 = KeyF1 - 8;
inline constexpr Key KeyF10 = KeyF1 - 9;
inline constexpr Key KeyF11 = KeyF1 - 10;
inline constexpr Key KeyF12 = KeyF1 - 11;
inline constexpr Key KeyInsert = KeyF1 - 12;
inline constexpr Key KeyDelete = KeyF1 - 13;
inline constexpr Key KeyHome = KeyF1 - 14;
inline constexpr Key KeyEnd = KeyF1 - 15;
inline constexpr Key KeyPgup = KeyF1 - 16;
inline constexpr Key KeyPgdn = KeyF1 - 17;
inline constexpr Key KeyArrowUp = KeyF1 - 18;
inline constexpr Key KeyArrowDown = KeyF1 - 19;
inline constexpr Key KeyArrowLeft = KeyF1 - 20;
inline constexpr Key KeyArrowRight = KeyF1 - 21;
// Ctrl with Left or Right, which line editors take as moves by words; Ctrl with any
// other special key arrives as that key alone.
inline constexpr Key KeyCtrlArrowLeft = KeyF1 - 22;
inline constexpr Key KeyCtrlArrowRight = KeyF1 - 23;

// The terminal's focus reports, sent while focus reporting (ESC [ ? 1004 h) is on:
// its window got (ESC [ I) or lost (ESC [ O) the keyboard focus.
inline constexpr Key KeyFocusIn = KeyF1 - 24;
inline constexpr Key KeyFocusOut = KeyF1 - 25;

// Shift+Tab, which terminals send as ESC [ Z ("back tab").
inline constexpr Key KeyBacktab = KeyF1 - 26;

}  // namespace console

#endif
