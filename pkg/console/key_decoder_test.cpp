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

}  // namespace

void PrintTo(const Input& in, std::ostream* os) {
  if (in.paste) {
    *os << "paste \"" << in.text << "\"";
  } else {
    *os << "key " << in.key.key << " char " << static_cast<uint32_t>(in.key.ch)
        << (in.key.mod == Modifier::Alt ? " alt" : "");
  }
}

namespace {

Input K(Key key, Modifier mod = Modifier::None) { return Input{KeyEvent{key, 0, mod}, false, {}}; }
Input C(char32_t ch, Modifier mod = Modifier::None) { return Input{KeyEvent{0, ch, mod}, false, {}}; }
Input P(std::string text) { return Input{{}, true, std::move(text)}; }

// The inputs of bursts that follow each other closely, then the wait that runs
// out; pastes that the reads cut are joined again.
std::vector<Input> Decode(const std::vector<std::string>& bursts) {
  KeyDecoder d;
  std::vector<Input> got;
  for (const std::string& b : bursts) d.Feed(b, got);
  d.Flush(got);
  std::vector<Input> out;
  for (Input& in : got) {
    if (in.paste && !out.empty() && out.back().paste) {
      out.back().text += in.text;
    } else {
      out.push_back(std::move(in));
    }
  }
  return out;
}
std::vector<Input> Decode(const std::string& burst) { return Decode(std::vector<std::string>{burst}); }

struct Case {
  const char* name;
  std::string bytes;
  std::vector<Input> want;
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
      {"ctrl modifier ignored", "\x1b[1;5A\x1b[1;5H\x1b[5;5~", {K(KeyArrowUp), K(KeyHome), K(KeyPgup)}},
      {"ctrl-left and ctrl-right", "\x1b[1;5D\x1b[1;5C\x1b[1;6D\x1bOd\x1bOc",
       {K(KeyCtrlArrowLeft), K(KeyCtrlArrowRight), K(KeyCtrlArrowLeft), K(KeyCtrlArrowLeft), K(KeyCtrlArrowRight)}},
      {"ctrl-alt-left is alt-left", "\x1b[1;7D\x1b\x1b[1;5D", {K(KeyArrowLeft, kAlt), K(KeyArrowLeft, kAlt)}},
      {"word keys of readline", "\x1b" "b\x1b" "f\x1b\x7f\x17\x15\x01\x05",
       {C('b', kAlt), C('f', kAlt), K(KeyBackspace2, kAlt), K(KeyCtrlW), K(KeyCtrlU), K(KeyCtrlA), K(KeyCtrlE)}},
      {"alt by escape prefix", "\x1b\x1b[A", {K(KeyArrowUp, kAlt)}},
      {"unknown sequences dropped; Shift+Tab is a key", "\x1b[99~\x1b[?25hx\x1b[Z", {C('x'), K(KeyBacktab)}},
      {"focus reports; SS3 I and a parameter are not", "\x1b[I\x1b[O\x1bOI\x1b[1I\x1b[O",
       {K(KeyFocusIn), K(KeyFocusOut), K(KeyFocusOut)}},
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
    // The same bytes one by one, each closely after the other.
    std::vector<std::string> bytes;
    for (char b : c.bytes) bytes.emplace_back(1, b);
    EXPECT_EQ(Decode(bytes), c.want) << c.name << ", byte by byte";
  }
}

TEST(KeyDecoder, CharacterCutBetweenBursts) {
  KeyDecoder d;
  std::vector<Input> out;
  d.Feed("a\xF0\x9F", out);
  EXPECT_EQ(out, std::vector<Input>{C('a')});
  EXPECT_FALSE(d.Pending());  // a cut character waits for the next burst, however late
  d.Feed("\x98", out);
  EXPECT_EQ(out.size(), 1u);
  d.Feed("\x80z", out);
  EXPECT_EQ(out, (std::vector<Input>{C('a'), C(0x1F600), C('z')}));

  // A cut character that the next burst does not complete: each of its bytes is
  // a replacement character.
  out.clear();
  d.Feed("\xE2\x82", out);
  d.Feed("q", out);
  EXPECT_EQ(out, (std::vector<Input>{C(0xFFFD), C(0xFFFD), C('q')}));
}

TEST(KeyDecoder, SequencesCutBetweenBurstsThatFollowClosely) {
  struct Split {
    const char* name;
    std::vector<std::string> bursts;
    std::vector<Input> want;
  };
  const Split cases[] = {
      {"ESC [ | A", {"\x1b[", "A"}, {K(KeyArrowUp)}},
      {"ESC | [ A", {"\x1b", "[A"}, {K(KeyArrowUp)}},
      {"ESC [ 1 ; | 3 A", {"\x1b[1;", "3A"}, {K(KeyArrowUp, kAlt)}},
      {"ESC [ 3 | ~", {"x\x1b[3", "~y"}, {C('x'), K(KeyDelete), C('y')}},
      {"ESC O | P", {"\x1bO", "P"}, {K(KeyF1)}},
      {"ESC [ [ | A", {"\x1b[[", "A"}, {K(KeyF1)}},
      {"ESC ESC | [ A", {"\x1b\x1b", "[A"}, {K(KeyArrowUp, kAlt)}},
      {"ESC | x", {"\x1b", "x"}, {C('x', kAlt)}},
      {"ESC cut character", {"\x1b\xC3", "\xA9"}, {C(0xE9, kAlt)}},
      {"three pieces", {"\x1b", "[1", ";3A"}, {K(KeyArrowUp, kAlt)}},
  };
  for (const Split& c : cases) EXPECT_EQ(Decode(c.bursts), c.want) << c.name;
}

TEST(KeyDecoder, WhenTheRestDoesNotComeTheSequenceIsTakenAsItStands) {
  KeyDecoder d;
  std::vector<Input> out;
  d.Feed("\x1b", out);
  EXPECT_TRUE(d.Pending());
  EXPECT_TRUE(out.empty());
  d.Flush(out);
  EXPECT_FALSE(d.Pending());
  d.Feed("x", out);
  EXPECT_EQ(out, (std::vector<Input>{K(KeyEsc), C('x')}));

  const std::pair<std::string, std::vector<Input>> alone[] = {
      {"\x1b[", {C('[', kAlt)}},
      {"\x1bO", {C('O', kAlt)}},
      {"\x1b\x1b", {K(KeyEsc, kAlt)}},
      {"\x1b[1;", {}},  // a sequence without its final byte
      {"\x1b[[", {C('[')}},  // ESC [ [ without its letter: the last "[" alone
      {"\x1b[" + std::string(30, '1'), {}},  // the longest cut sequence waited for
  };
  for (const auto& [bytes, want] : alone) {
    EXPECT_EQ(Decode(bytes), want) << bytes.substr(1);
    KeyDecoder fresh;
    std::vector<Input> pending;
    fresh.Feed(bytes, pending);
    EXPECT_TRUE(fresh.Pending()) << bytes.substr(1);
    EXPECT_TRUE(pending.empty()) << bytes.substr(1);
  }

  // A sequence that never ends is not waited on forever.
  KeyDecoder d2;
  std::vector<Input> long_out;
  d2.Feed("\x1b[" + std::string(100, '1'), long_out);
  EXPECT_FALSE(d2.Pending());
  d2.Feed("z", long_out);
  EXPECT_EQ(long_out, std::vector<Input>{C('z')});
}

TEST(KeyDecoder, BracketedPasteIsTextHoweverTheReadsCutIt) {
  struct Split {
    const char* name;
    std::vector<std::string> bursts;
    std::vector<Input> want;
  };
  const Split cases[] = {
      {"line breaks as one each, tab kept, controls dropped",
       {"\x1b[200~a\r\nb\rc\nd\te\x03\x7f\x1b\xc2\x9b" "f\x1b[201~\r"},
       {P("a\nb\nc\nd\tef"), K(KeyEnter)}},
      {"no key acts", {"\x1b[200~\r\x11\x0b\x0a\t\x1b[A\x1b[201~"}, {P("\n\n\t[A")}},
      {"keys around it", {"x\x1b[200~y\x1b[201~z"}, {C('x'), P("y"), C('z')}},
      {"markers cut", {"\x1b[2", "00~hel", "lo\x1b[20", "1~!"}, {P("hello"), C('!')}},
      {"CR | LF", {"\x1b[200~a\r", "\nb\x1b[201~"}, {P("a\nb")}},
      {"CR | CR", {"\x1b[200~a\r", "\rb\x1b[201~"}, {P("a\n\nb")}},
      {"character cut", {"\x1b[200~\xC3", "\xA9\x1b[201~"}, {P("\xC3\xA9")}},
      {"ESC cut, no marker", {"\x1b[200~a\x1b", "x\x1b[201~"}, {P("ax")}},
      {"invalid bytes", {"\x1b[200~\xff\xC3\x1b[201~"}, {P("\xEF\xBF\xBD\xEF\xBF\xBD")}},
      {"empty", {"\x1b[200~\x1b[201~a"}, {C('a')}},
      {"CR LF from before the paste", {"\r", "\x1b[200~\nb\x1b[201~"}, {K(KeyEnter), P("\nb")}},
  };
  for (const Split& c : cases) EXPECT_EQ(Decode(c.bursts), c.want) << c.name;

  // Inside a paste nothing is waited on with a time-out: the end marker may come
  // much later, and until then every byte is text.
  KeyDecoder d;
  std::vector<Input> out;
  d.Feed("\x1b[200~abc", out);
  EXPECT_FALSE(d.Pending());
  d.Flush(out);
  d.Feed("\x11\rdef\x1b[201~\x11", out);
  EXPECT_EQ(out, (std::vector<Input>{P("abc\ndef"), K(KeyCtrlQ)}));
}

// Replies and reports the terminal sends (a colour answer, a DCS reply, a Kitty
// graphics reply that came late, a PM) never reach the editor, wherever the reads
// cut them; the keys around them come through.
TEST(KeyDecoder, TerminalStringsAreConsumedWholeHoweverTheReadsCutThem) {
  const Case cases[] = {
      {"osc by ST", "a\x1b]11;rgb:ffff/ffff/dddd\x1b\\b", {C('a'), C('b')}},
      {"osc by BEL", "a\x1b]0;title\x07" "b", {C('a'), C('b')}},
      {"dcs reply", "\x1bP1+r544e=787465726d\x1b\\\r", {K(KeyEnter)}},
      {"apc graphics reply", "\x1b_Gi=31;OK\x1b\\x", {C('x')}},
      {"pm", "\x1b^private\x07 still\x1b\\y", {C('y')}},  // BEL ends an OSC only
      {"c1 forms", "\xc2\x9d" "0;t\x07\xc2\x90" "q\xc2\x9c\xc2\x9f" "G\xc2\x9c\xc2\x9e" "p\x1b\\z", {C('z')}},
      {"utf-8 and controls inside", "\x1b]2;caf\xc3\xa9 \xc2\xa0\r\n\x03\x1b\\.", {C('.')}},
      {"another ESC ends it and begins a key", "\x1b]11;rgb:0\x1b[A\x1bx", {K(KeyArrowUp), C('x', kAlt)}},
      {"two in a row", "\x1b_Ga=q\x1b\\\x1bP>|kitty\x1b\\\x1b[?62;c!", {C('!')}},
      {"inside a paste it is text", "\x1b[200~\x1b]x\x07\x1b[201~", {P("]x")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.bytes), c.want) << c.name;
    // Cut in two at every position, and byte by byte.
    for (size_t i = 1; i < c.bytes.size(); ++i) {
      EXPECT_EQ(Decode(std::vector<std::string>{c.bytes.substr(0, i), c.bytes.substr(i)}), c.want) << c.name << ", cut at " << i;
    }
    std::vector<std::string> bytes;
    for (char b : c.bytes) bytes.emplace_back(1, b);
    EXPECT_EQ(Decode(bytes), c.want) << c.name << ", byte by byte";
  }

  // The introducer typed alone, with nothing after it in time: the key with Alt.
  for (char x : {']', 'P', '_', '^'}) EXPECT_EQ(Decode(std::string{'\x1b', x}), std::vector<Input>{C(x, kAlt)}) << x;
}

// A string or a paste whose end never comes holds no key for long: once the reader
// finds nothing more came within the wait, the string is dropped (nothing of it
// kept, however long it ran), the paste keeps what it gave, and a Ctrl+Q typed into
// either acts.
TEST(KeyDecoder, AStringOrPasteWithoutEndIsGivenUp) {
  struct Run {
    const char* name;
    std::vector<std::string> bursts;  // the wait runs out after the last
    std::vector<Input> want;          // then "z" is typed
  };
  const Run runs[] = {
      {"endless apc", {"\x1b_G" + std::string(200000, 'A'), std::string(1000, 'A')}, {C('z')}},
      {"osc cut at its ESC", {"\x1b]11;rgb:0/0/0\x1b"}, {C('z')}},
      {"ctrl-q typed into a string", {"\x1bP1$r", "ab", "\x11"}, {K(KeyCtrlQ), C('z')}},
      {"paste without end", {"\x1b[200~pasted\r", "typed"}, {P("pasted\ntyped"), C('z')}},
      {"ctrl-q typed into a paste", {"\x1b[200~x", "\x11"}, {P("x"), K(KeyCtrlQ), C('z')}},
      {"paste cut in its end marker", {"\x1b[200~x\x1b[20"}, {P("x"), C('z')}},
  };
  for (const Run& r : runs) {
    KeyDecoder d;
    std::vector<Input> out;
    for (const std::string& b : r.bursts) {
      d.Feed(b, out);
      d.Flush(out);  // the short wait for a cut key ends nothing of it
      EXPECT_TRUE(d.Open()) << r.name;
    }
    d.Expire(out);
    EXPECT_FALSE(d.Open()) << r.name;
    d.Feed("z", out);
    EXPECT_EQ(out, r.want) << r.name;
  }

  // Ended in time, a Ctrl+Q inside is the paste's (dropped), not a key.
  EXPECT_EQ(Decode(std::vector<std::string>{"\x1b[200~a\x11", "b\x1b[201~"}), std::vector<Input>{P("ab")});
  KeyDecoder d;
  std::vector<Input> out;
  d.Expire(out);  // nothing open: nothing happens
  d.Feed("\x1b", out);
  d.Expire(out);  // a cut key is Flush's, not Expire's
  EXPECT_TRUE(d.Pending());
  EXPECT_TRUE(out.empty());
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
      EXPECT_EQ(Decode(seq), std::vector<Input>{K(key)}) << term << " " << cap;
    }
    del_curterm(cur_term);
    ++checked;
  }
  ::close(null);
  EXPECT_GT(checked, 0) << "no terminal description installed";
}

}  // namespace
}  // namespace console
