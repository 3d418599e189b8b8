#include "pkg/console/key_decoder.h"

#include <curses.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <term.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace console {
namespace {

constexpr Modifier kAlt = Modifier::Alt;

KeyEvent K(Key key, Modifier mod = Modifier::None) { return KeyEvent{key, 0, mod}; }
KeyEvent C(char32_t ch, Modifier mod = Modifier::None) { return KeyEvent{0, ch, mod}; }

std::vector<KeyEvent> Decode(const std::string& burst) {
  KeyDecoder d;
  std::vector<KeyEvent> out;
  d.Feed(burst, out);
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<KeyEvent> want;
};

TEST(KeyDecoder, OneBurst) {
  const std::vector<Case> cases = {
      {"letter", "a", {C('a')}},
      {"utf8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {C(0xE9), C(0x20AC), C(0x1F600)}},
      {"enter", "\r", {K(KeyEnter)}},
      {"ctrl-j", "\n", {K(KeyCtrlJ)}},
      {"ctrl-k", "\x0b", {K(KeyCtrlK)}},
      {"tab", "\t", {K(KeyTab)}},
      {"ctrl-q ctrl-c ctrl-z", "\x11\x03\x1a", {K(KeyCtrlQ), K(KeyCtrlC), K(KeyCtrlZ)}},
      {"backspaces", "\x08\x7f", {K(KeyBackspace), K(KeyBackspace2)}},
      {"space", " ", {K(KeySpace)}},
      {"lone escape", "\x1b", {K(KeyEsc)}},
      {"alt-enter", "\x1b\r", {K(KeyEnter, kAlt)}},
      {"alt-letter", "\x1bx", {C('x', kAlt)}},
      {"alt-utf8", "\x1b\xC3\xA9", {C(0xE9, kAlt)}},
      {"alt-escape", "\x1b\x1b", {K(KeyEsc, kAlt)}},
      {"alt-bracket", "\x1b[", {C('[', kAlt)}},
      {"csi arrows", "\x1b[A\x1b[B\x1b[C\x1b[D",
       {K(KeyArrowUp), K(KeyArrowDown), K(KeyArrowRight), K(KeyArrowLeft)}},
      {"ss3 arrows", "\x1bOA\x1bOD", {K(KeyArrowUp), K(KeyArrowLeft)}},
      {"home end", "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
       {K(KeyHome), K(KeyEnd), K(KeyHome), K(KeyEnd), K(KeyHome), K(KeyEnd), K(KeyHome), K(KeyEnd)}},
      {"insert delete pages", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
       {K(KeyInsert), K(KeyDelete), K(KeyPgup), K(KeyPgdn)}},
      {"function keys", "\x1bOP\x1bOS\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~\x1b[[A\x1b[[E",
       {K(KeyF1), K(KeyF4), K(KeyF5), K(KeyF6), K(KeyF10), K(KeyF11), K(KeyF12), K(KeyF1), K(KeyF5)}},
      {"alt by modifier parameter", "\x1b[1;3A\x1b[3;3~", {K(KeyArrowUp, kAlt), K(KeyDelete, kAlt)}},
      {"ctrl modifier ignored", "\x1b[1;5C", {K(KeyArrowRight)}},
      {"alt by escape prefix", "\x1b\x1b[A", {K(KeyArrowUp, kAlt)}},
      {"unknown sequences dropped", "\x1b[99~\x1b[?25hx\x1b[Z", {C('x')}},
      {"mixed burst", "ab\x1b[Cc\r", {C('a'), C('b'), K(KeyArrowRight), C('c'), K(KeyEnter)}},
      {"invalid bytes", "\xff\xC3(\xED\xA0\x80",
       {C(0xFFFD), C(0xFFFD), C('('), C(0xFFFD), C(0xFFFD), C(0xFFFD)}},
      {"overlong", "\xC0\xAF", {C(0xFFFD), C(0xFFFD)}},
      {"nul", std::string(1, '\0'), {K(0)}},
      {"control inside csi", "\x1b[1\x03", {K(KeyCtrlC)}},
      {"csi without final byte", "\x1b[12;", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.bytes), c.want) << c.name;
  }
}

TEST(KeyDecoder, CharacterCutBetweenBursts) {
  KeyDecoder d;
  std::vector<KeyEvent> out;
  d.Feed("a\xF0\x9F", out);
  EXPECT_EQ(out, std::vector<KeyEvent>{C('a')});
  d.Feed("\x98", out);
  EXPECT_EQ(out.size(), 1u);
  d.Feed("\x80z", out);
  EXPECT_EQ(out, (std::vector<KeyEvent>{C('a'), C(0x1F600), C('z')}));

  // A cut character that the next burst does not complete: each of its bytes is
  // a replacement character.
  out.clear();
  d.Feed("\xE2\x82", out);
  d.Feed("q", out);
  EXPECT_EQ(out, (std::vector<KeyEvent>{C(0xFFFD), C(0xFFFD), C('q')}));
}

TEST(KeyDecoder, EscapeAloneAtEndOfBurstIsEscape) {
  // ESC ends one burst, the next key arrives in another: two keys, no Alt.
  KeyDecoder d;
  std::vector<KeyEvent> out;
  d.Feed("\x1b", out);
  d.Feed("x", out);
  EXPECT_EQ(out, (std::vector<KeyEvent>{K(KeyEsc), C('x')}));
}

TEST(KeyDecoder, PageKeysAsTheTerminalDescriptionsSendThem) {
  // What the installed terminfo entries give for kpp and knp decodes as PgUp and PgDn.
  const int null = ::open("/dev/null", O_WRONLY);
  int checked = 0;
  for (const char* term : {"xterm-256color", "xterm-kitty", "linux", "screen", "tmux-256color",
                           "rxvt-unicode", "vt220"}) {
    int status = 0;
    if (setupterm(term, null, &status) != OK) continue;
    for (auto [cap, key] : {std::pair{"kpp", KeyPgup}, std::pair{"knp", KeyPgdn}}) {
      const char* seq = tigetstr(cap);
      ASSERT_TRUE(seq != nullptr && seq != reinterpret_cast<const char*>(-1)) << term << " " << cap;
      EXPECT_EQ(Decode(seq), std::vector<KeyEvent>{K(key)}) << term << " " << cap;
    }
    del_curterm(cur_term);
    ++checked;
  }
  ::close(null);
  EXPECT_GT(checked, 0) << "no terminal description installed";
}

}  // namespace
}  // namespace console
