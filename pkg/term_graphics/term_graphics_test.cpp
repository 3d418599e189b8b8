/*
 * Checks the terminal query, the scanning of its replies and the choice of picture mode, mostly
 * through tables of cases. The pure functions are driven with literal byte strings: Scan turns
 * them into replies, which ModeFromReplies and ModeInTmux then judge. Detect runs against a
 * pseudo-terminal, where the test plays the terminal by writing answers to the master side while
 * Detect reads the slave. The reply strings at the top are shared by the scanner, mode and
 * detection tests, so a change to one of them shifts the expectations of several tables.
 */
#include "pkg/term_graphics/term_graphics.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace term_graphics {
namespace {

using Kind = Reply::Kind;

// These four builders fill every field that the kind does not use with its default (id -1, empty
// text, no numbers, no colour). Reply compares all its fields, so a scanner that left a stray
// value in an unused one would fail the tables.
Reply Graphics(int id, std::string message) { return Reply{Kind::kGraphics, id, std::move(message), {}, std::nullopt}; }
Reply Attributes(std::vector<int> a) { return Reply{Kind::kDeviceAttributes, -1, "", std::move(a), std::nullopt}; }
Reply Version(std::string text) { return Reply{Kind::kVersion, -1, std::move(text), {}, std::nullopt}; }
Reply Background(std::optional<Rgb> colour) { return Reply{Kind::kBackground, -1, "", {}, colour}; }

// What one scan gave: the replies, and the bytes that were passed on as keys.
struct Scanned {
  std::vector<Reply> replies;
  std::string other;
};

// Feeds the parts one after the other, then ends the input.
Scanned Scan(const std::vector<std::string_view>& parts) {
  // A new scanner for each scan, since it keeps the bytes of a cut reply between calls and would
  // carry them into the next case.
  ReplyScanner s;
  Scanned out;
  for (std::string_view p : parts) s.Feed(p, out.replies, out.other);
  // Without this a sequence cut at the end would show up in neither output. Finish decides its
  // fate: a lone Escape goes to other, while the start of a reply such as ESC [ ? 63;1 is dropped.
  s.Finish(out.other);
  return out;
}

// The semicolon before the final c leaves an empty last parameter, which the scanner reads as 0:
// ESC [ ? 62 ; c gives {62, 0}.
const std::string kKitty = "\x1b_Gi=31;OK\x1b\\\x1b[?62;c";
const std::string kXterm = "\x1b[?63;1;2;4;6;9;15;16;22;28c";
// Without a 4 among the numbers, so on its own this reply means no pictures.
const std::string kTmux = "\x1b[?1;2c";
// tmux's own answers to XTVERSION and the device attributes, then those of the
// terminal behind it, through passthrough.
const std::string kTmux35 = "\x1bP>|tmux 3.5a\x1b\\\x1b[?1;2;4c";
// Differs from kTmux35 where it matters by lacking the 4: this tmux does not take sixel itself, so
// no terminal behind it can lead to sixel mode.
const std::string kTmux33 = "\x1bP>|tmux 3.3a\x1b\\\x1b[?1;2c";
// What comes from behind tmux has to follow tmux's own answers in a test string, because
// ModeInTmux tells the two device attributes replies apart by their order alone.
const std::string kKittyBehind = "\x1b_Gi=31;OK\x1b\\\x1bP>|kitty(0.41.1)\x1b\\\x1b[?62;c";
const std::string kXtermBehind = "\x1bP>|XTerm(398)\x1b\\" + kXterm;
// The fields in order: TERM, TMUX set, STY not set, pane %0. STY has to be unset, as MultiplexerOf
// would otherwise answer screen.
const Environment kInTmux = {"tmux-256color", true, false, "%0"};

// Every case is scanned whole, in two parts and byte by byte, and has to give the same replies and
// the same leftover bytes each time.
TEST(ReplyScannerTest, TakesRepliesOutOfTheInput) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Reply> replies;
    std::string other;
  };
  // Colour channels are scaled from their own width to 8 bits: the single digit f is 15 of 15 and
  // becomes 255, and 00ff is 255 of 65535, about 0.99 of a step, so it rounds to 1 where cutting
  // off would give 0. An Escape inside an unfinished reply ends it: the bytes so far pass as keys
  // and a new sequence starts, which may itself be a reply.
  const Case cases[] = {
      {"kitty", kKitty, {Graphics(31, "OK"), Attributes({62, 0})}, ""},
      {"xterm", kXterm, {Attributes({63, 1, 2, 4, 6, 9, 15, 16, 22, 28})}, ""},
      {"tmux", kTmux, {Attributes({1, 2})}, ""},
      {"graphics error", "\x1b_Gi=31;ENOTSUPPORTED:no\x1b\\", {Graphics(31, "ENOTSUPPORTED:no")}, ""},
      {"graphics without id", "\x1b_G;OK\x1b\\", {Graphics(-1, "OK")}, ""},
      {"keys around replies", "ab\x1b[?1;2cc\rd", {Attributes({1, 2})}, "abc\rd"},
      {"arrow, Alt+x and a lone Escape pass", "\x1b[A\x1bx\x1b", {}, "\x1b[A\x1bx\x1b"},
      {"csi that is not a reply", "\x1b[?25h\x1b[1;5C", {}, "\x1b[?25h\x1b[1;5C"},
      {"apc of another kind", "\x1b_x\x1b\\", {}, "\x1b_x\x1b\\"},
      {"escape inside a graphics reply", "\x1b_Gi=1\x1b[?1c", {Attributes({1})}, "\x1b_Gi=1"},
      {"cut reply dropped at the end", "k\x1b[?63;1", {}, "k"},
      {"cut graphics reply dropped", "\x1b_Gi=31;O", {}, ""},
      {"Alt+[ at the end kept", "\x1b[", {}, "\x1b["},
      {"overlong graphics sequence is not a reply", "\x1b_G" + std::string(5000, 'a') + "\x1b\\", {},
       "\x1b_G" + std::string(5000, 'a') + "\x1b\\"},
      {"tmux's version, then its attributes", "\x1bP>|tmux 3.5a\x1b\\\x1b[?1;2;4c",
       {Version("tmux 3.5a"), Attributes({1, 2, 4})}, ""},
      {"Kitty's version through tmux", "\x1b_Gi=31;OK\x1b\\\x1bP>|kitty(0.41.1)\x1b\\\x1b[?62;c",
       {Graphics(31, "OK"), Version("kitty(0.41.1)"), Attributes({62, 0})}, ""},
      {"empty version", "\x1bP>|\x1b\\", {Version("")}, ""},
      {"Alt+P and a DCS of another kind pass", "\x1bPx\x1bP1$r0m\x1b\\", {}, "\x1bPx\x1bP1$r0m\x1b\\"},
      {"cut version dropped at the end", "\x1bP>|kit", {}, ""},
      {"tmux's background colour", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\", {Background(Rgb{255, 255, 255})}, ""},
      {"background of two and one digits, ended by BEL", "\x1b]11;rgb:1e/80/f\a",
       {Background(Rgb{0x1e, 0x80, 0xff})}, ""},
      {"background of 16 bits rounds", "\x1b]11;rgb:8080/0000/00ff\x1b\\", {Background(Rgb{0x80, 0, 1})}, ""},
      {"background in a form without channels", "\x1b]11;#ffffff\x1b\\", {Background(std::nullopt)}, ""},
      {"background with a channel too many", "\x1b]11;rgb:1/2/3/4\x1b\\", {Background(std::nullopt)}, ""},
      {"Alt+] and an OSC of another kind pass", "\x1b]x\x1b]10;rgb:0/0/0\x1b\\", {},
       "\x1b]x\x1b]10;rgb:0/0/0\x1b\\"},
      {"escape inside a background reply", "\x1b]11;rgb\x1b[?1c", {Attributes({1})}, "\x1b]11;rgb"},
      {"cut background dropped at the end", "\x1b]11;rgb:ff", {}, ""},
      {"overlong version is not a reply", "\x1bP>|" + std::string(300, 'v') + "\x1b\\", {},
       "\x1bP>|" + std::string(300, 'v') + "\x1b\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scanned whole = Scan({c.input});
    EXPECT_EQ(whole.replies, c.replies);
    EXPECT_EQ(whole.other, c.other);
    // Cut anywhere into two reads, and byte by byte: the same result.
    for (size_t cut = 1; cut < c.input.size() && cut < 200; ++cut) {
      // A view, so that substr gives views into c.input, which outlives the scan. The limit of 200
      // in the loop covers every cut of the short inputs and keeps the 5000-byte case from being
      // scanned thousands of times over.
      const std::string_view in = c.input;
      const Scanned two = Scan({in.substr(0, cut), in.substr(cut)});
      // Fatal, unlike the checks around the loop: one broken rule tends to fail at many cuts, and
      // the first is enough to find it.
      ASSERT_EQ(two.replies, c.replies) << "cut at " << cut;
      ASSERT_EQ(two.other, c.other) << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    // The view is made before substr is called: std::string::substr would return a temporary
    // string and leave the stored view dangling.
    for (size_t i = 0; i < c.input.size(); ++i) bytes.push_back(std::string_view(c.input).substr(i, 1));
    const Scanned single = Scan(bytes);
    EXPECT_EQ(single.replies, c.replies);
    EXPECT_EQ(single.other, c.other);
  }
}

// Replies are made by the real scanner, so this also covers the path from bytes to mode.
TEST(ReplyScannerTest, ModeFromReplies) {
  struct Case {
    const char* name;
    std::string input;
    Mode mode;
  };
  // The first number is the terminal's class and is skipped in the search for 4: {62, 4} means
  // sixel but {4} means none. An OK counts only with the query's id 31, so one for id 7 is passed
  // over and the attributes decide.
  const Case cases[] = {
      {"kitty", kKitty, Mode::kKitty},
      {"xterm -ti vt340", kXterm, Mode::kSixel},
      {"tmux", kTmux, Mode::kNone},
      {"no reply", "", Mode::kKitty},
      {"graphics OK without attributes", "\x1b_Gi=31;OK\x1b\\", Mode::kKitty},
      {"graphics error, then attributes with 4", "\x1b_Gi=31;EINVAL\x1b\\\x1b[?62;4c", Mode::kSixel},
      {"OK for another id", "\x1b_Gi=7;OK\x1b\\\x1b[?62c", Mode::kNone},
      {"4 only as the class", "\x1b[?4c", Mode::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModeFromReplies(Scan({c.input}).replies), c.mode);
  }
}

TEST(TermGraphicsTest, MultiplexersGetNoGraphicsQuery) {
  for (const char* term : {"screen", "screen-256color", "screen.xterm-256color", "tmux", "tmux-256color"}) {
    EXPECT_TRUE(IsMultiplexer(term)) << term;
  }
  // The name has to start with the word: "myscreen" contains "screen" but is an ordinary terminal,
  // and so is an empty TERM.
  for (const char* term : {"xterm-kitty", "xterm-256color", "foot", "vt340", "", "myscreen"}) {
    EXPECT_FALSE(IsMultiplexer(term)) << term;
  }
  EXPECT_EQ(QueryBytes(false), "\x1b[c");
  // The picture is one pixel of 24 bits, 3 bytes, which base64 writes as four characters. The
  // device attributes request stays last so that its reply ends the wait.
  EXPECT_EQ(QueryBytes(true), "\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\\x1b[c");
}

// Each name has to parse back to its own mode. Parsing takes whole names in lower case only, so
// "Kitty" and "sixels" are refused.
TEST(TermGraphicsTest, ModeNames) {
  for (Mode m : {Mode::kKitty, Mode::kSixel, Mode::kNone, Mode::kPlaceholders}) EXPECT_EQ(ParseMode(ModeName(m)), m);
  EXPECT_EQ(ParseMode("placeholders"), Mode::kPlaceholders);
  EXPECT_EQ(ParseMode("Kitty"), std::nullopt);
  EXPECT_EQ(ParseMode(""), std::nullopt);
  EXPECT_EQ(ParseMode("sixels"), std::nullopt);
}

TEST(TmuxTest, WhereTheProgramRuns) {
  struct Case {
    Environment env;
    Multiplexer where;
  };
  // STY wins over everything, then TMUX or a TERM starting with "tmux", then a TERM starting with
  // "screen". The third case needs this order: TERM alone would say screen, but TMUX is set.
  const Case cases[] = {
      {{"xterm-kitty", false, false, ""}, Multiplexer::kNone},
      {{"tmux-256color", false, false, ""}, Multiplexer::kTmux},
      {{"screen", true, false, "%1"}, Multiplexer::kTmux},  // tmux 3.3's default TERM
      {{"screen-256color", false, false, ""}, Multiplexer::kScreen},
      {{"xterm-256color", false, true, ""}, Multiplexer::kScreen},  // STY
      {{"tmux-256color", true, true, ""}, Multiplexer::kScreen},    // tmux inside screen
      {{"", false, false, ""}, Multiplexer::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.term);
    EXPECT_EQ(MultiplexerOf(c.env), c.where);
  }
  EXPECT_EQ(QueryBytes(Multiplexer::kNone), QueryBytes(true));
  EXPECT_EQ(QueryBytes(Multiplexer::kScreen), "\x1b[c");
  EXPECT_EQ(QueryBytes(Multiplexer::kTmux),
            "\x1b[>q\x1bPtmux;\x1b\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\x1b\\\x1b\x1b[c\x1b\x1b[>q\x1b\\"
            "\x1b]11;?\x1b\\\x1b[c");
  EXPECT_EQ(TmuxPassthrough(""), "\x1bPtmux;\x1b\\");
  EXPECT_EQ(TmuxPassthrough("a\x1b\x1b"), "\x1bPtmux;a\x1b\x1b\x1b\x1b\x1b\\");
  EXPECT_EQ(TmuxFactsCommand({"tmux", true, false, "%3"}),
            (std::vector<std::string>{"tmux", "display-message", "-p", "-t", "%3", std::string(kTmuxFactsFormat)}));
  // Without a pane the -t option is left out altogether, rather than passed with an empty target.
  EXPECT_EQ(TmuxFactsCommand({"tmux", true, false, ""}),
            (std::vector<std::string>{"tmux", "display-message", "-p", std::string(kTmuxFactsFormat)}));
  // TMUX decides here, not TERM or the pane: when it is not set there is no command, and Detect
  // then runs none.
  EXPECT_TRUE(TmuxFactsCommand({"tmux", false, false, "%3"}).empty());
}

TEST(TmuxTest, Facts) {
  using P = TmuxFacts::Passthrough;
  struct Case {
    std::string output;
    TmuxFacts facts;
  };
  // The line is split at its first bar, and the features are compared as whole entries between
  // commas, so "sixels" and "nosixel" do not count as sixel. Output without a bar, such as an
  // error message, or with a second line leaves both facts at their defaults.
  const Case cases[] = {
      {"on|256,RGB,sixel,title\n", {P::kOn, true}},
      {"all|sixel\n", {P::kOn, true}},
      {"1|bpaste,clipboard,focus\n", {P::kOn, false}},  // tmux 3.3's flag
      {"off|RGB,sixel\n", {P::kOff, true}},
      {"0|\n", {P::kOff, false}},
      {"|sixel\n", {P::kUnknown, true}},  // no such option
      {"on|sixels,nosixel\n", {P::kOn, false}},
      {"", {}},
      {"no server running on /tmp/tmux-0/default\n", {}},
      {"on|sixel\nmore\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(ParseTmuxFacts(c.output), c.facts);
  }
}

// Placeholders need two things from behind tmux: an OK to the graphics query and a version that
// draws them. Sixel also needs two: a 4 in tmux's own attributes, and a client that draws it, by
// tmux's facts or by the second attributes reply.
TEST(TmuxTest, ModeInTmux) {
  using P = TmuxFacts::Passthrough;
  struct Case {
    const char* name;
    std::string replies;
    TmuxFacts facts;
    Mode mode;
  };
  const Case cases[] = {
      {"Kitty 0.41 behind tmux 3.5", kTmux35 + kKittyBehind, {}, Mode::kPlaceholders},
      {"Kitty 0.41 behind tmux 3.3", kTmux33 + kKittyBehind, {}, Mode::kPlaceholders},
      {"Kitty 0.26: no placeholders, no sixel",
       kTmux35 + "\x1b_Gi=31;OK\x1b\\\x1bP>|kitty(0.26.5)\x1b\\\x1b[?62;c", {}, Mode::kNone},
      {"Ghostty", kTmux35 + "\x1b_Gi=31;OK\x1b\\\x1bP>|ghostty 1.1.3\x1b\\\x1b[?62;22c", {}, Mode::kPlaceholders},
      {"placeholders without the graphics reply", kTmux35 + "\x1bP>|kitty(0.41.1)\x1b\\\x1b[?62;c", {}, Mode::kNone},
      {"passthrough off in Kitty: only tmux answers", kTmux35, {P::kOff, false}, Mode::kNone},
      {"xterm behind tmux 3.5", kTmux35 + kXtermBehind, {}, Mode::kSixel},
      {"xterm behind tmux 3.5, passthrough off, tmux knows", kTmux35, {P::kOff, true}, Mode::kSixel},
      {"xterm behind tmux 3.3: tmux cannot take sixel", kTmux33 + kXtermBehind, {P::kOn, true}, Mode::kNone},
      {"silent terminal behind tmux 3.5", kTmux35, {P::kOn, false}, Mode::kNone},
      {"nothing at all", "", {}, Mode::kNone},
      {"tmux's own 4 alone is no sixel terminal", kTmux35 + "\x1b[?62;c", {}, Mode::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModeInTmux(Scan({c.replies}).replies, c.facts), c.mode);
  }
  // Versions compare as numbers, major first: 0.41.1 has 41 against the 28 required, and 1.0
  // passes on its major number alone. In 0.27.9 the third number is never looked at, since 27 is
  // already too low.
  for (const char* v : {"kitty(0.28.0)", "kitty(0.41.1)", "kitty(1.0)", "ghostty 1.0.1", "ghostty"})
    EXPECT_TRUE(DrawsPlaceholders(v)) << v;
  for (const char* v : {"kitty(0.27.9)", "kitty(0.26.5)", "kitty()", "kitty(x)", "kitty", "tmux 3.5a", "XTerm(398)",
                        "WezTerm 20240203", ""})
    EXPECT_FALSE(DrawsPlaceholders(v)) << v;
}

// A pseudo-terminal in raw mode: the program's side (slave) and the terminal's.
struct Pty {
  // The test writes answers to and reads queries from master, while Detect gets slave as both its
  // input and its output.
  int master = -1, slave = -1;
  Pty() {
    // Not an ASSERT, which returns from the function it stands in and so does not compile in a
    // constructor.
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // In the default line mode a read would wait for a newline that no reply contains, and echo
    // would send the answers back to the master side, mixed with the query.
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    close(master);
    close(slave);
  }
  // Reads what the program wrote until n bytes came.
  std::string ReadFromProgram(size_t n) const {
    // Blocks until n bytes have come, and may return more than n, since each read takes whatever
    // is there up to the buffer's size. An end of file or an error gives back what was read so
    // far, so the comparison in the test fails instead of hanging.
    std::string got;
    char buf[256];
    while (got.size() < n) {
      const ssize_t r = read(master, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  // ASSERT leaves only this method, not the test that called it; the test is marked as failed but
  // goes on.
  void Answer(std::string_view bytes) const { ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
};

TEST(DetectTest, AsksAndReadsTheAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // written one after the other
    Mode mode;
    std::string keys;
    Environment env = {};
  };
  // In screen the mode stays none even when the attributes list 4. In tmux both attributes replies
  // are waited for, so the key typed between them still ends up in keys.
  const Case cases[] = {
      {"kitty", {kKitty}, Mode::kKitty, ""},
      {"xterm, keys typed before and after", {"q" + kXterm + "w"}, Mode::kSixel, "qw"},
      {"tmux's reply with TERM=xterm", {kTmux}, Mode::kNone, ""},
      {"screen, asked for device attributes only", {kTmux}, Mode::kNone, "", {"screen", false, false, ""}},
      {"screen says 4: still nothing", {"\x1b[?1;2;4c"}, Mode::kNone, "", {"xterm", false, true, ""}},
      {"split across reads", {"\x1b_Gi=31;O", "K\x1b\\\x1b[?6", "2;c"}, Mode::kKitty, ""},
      {"tmux with Kitty behind it", {kTmux35 + kKittyBehind}, Mode::kPlaceholders, "", kInTmux},
      {"tmux, the outer replies in a later read, a key between",
       {kTmux35, "x", kKittyBehind}, Mode::kPlaceholders, "x", kInTmux},
      {"tmux with xterm behind it", {kTmux35, kXtermBehind}, Mode::kSixel, "", kInTmux},
      {"tmux 3.3 with xterm behind it", {kTmux33, kXtermBehind}, Mode::kNone, "", kInTmux},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One terminal for each case, so that unread answers or an old query cannot leak into the
    // next.
    Pty pty;
    const std::string query = QueryBytes(MultiplexerOf(c.env));
    // Detect blocks while it waits, so the terminal's side needs a thread of its own. It holds
    // references to c, pty and query, all of which outlive it because it is joined inside the loop
    // body.
    std::thread terminal([&] {
      // Reading the whole query first keeps the order of a real terminal, which answers only after
      // it has been asked.
      EXPECT_EQ(pty.ReadFromProgram(query.size()), query);
      for (const std::string& a : c.answers) {
        pty.Answer(a);
        // The next part only once the program has read this one.
        int queued = 1;
        while (queued > 0) ioctl(pty.slave, FIONREAD, &queued);
      }
    });
    // Generous: the answers end with the device attributes, which end the wait.
    const Detection d = Detect(pty.slave, pty.slave, std::chrono::seconds(20), c.env);
    terminal.join();
    EXPECT_TRUE(d.answered);
    // Counts down from the replies that were due: one outside tmux, two inside it.
    EXPECT_EQ(d.fencesLeft, 0);
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(d.keys, c.keys);
  }
}

// What the replies tell of the terminal itself (for the ways it takes notifications):
// the graphics reply, the version of the terminal (behind tmux: not tmux's own), and
// whether a reply came through tmux's passthrough.
TEST(DetectTest, TellsWhatTheTerminalIs) {
  struct Case {
    const char* name;
    std::string answers;
    Environment env;
    bool kitty;
    std::string version;
    bool passthrough;
    std::optional<Rgb> background = std::nullopt;
  };
  // The terminator is part of the string, so it can be put between tmux's version and its
  // attributes. It has to come before the attributes there, as they are tmux's fence.
  const std::string white = "\x1b]11;rgb:ffff/ffff/ffff\x1b\\";
  // kKitty holds no version reply, as outside tmux none is asked for, so version stays empty.
  // Behind tmux two version replies come, and the one naming tmux has to be passed over.
  const Case cases[] = {
      {"kitty", kKitty, {}, true, "", false},
      {"xterm", kXterm, {}, false, "", false},
      {"tmux with Kitty behind it", kTmux35 + kKittyBehind, kInTmux, true, "kitty(0.41.1)", true},
      {"tmux with xterm behind it", kTmux35 + kXtermBehind, kInTmux, false, "XTerm(398)", true},
      {"tmux tells the background", "\x1bP>|tmux 3.5a\x1b\\" + white + "\x1b[?1;2;4c" + kXtermBehind, kInTmux, false,
       "XTerm(398)", true, Rgb{255, 255, 255}},
      // Only tmux is asked for it.
      {"a reply outside tmux is no background", white + kXterm, {}, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    const std::string query = QueryBytes(MultiplexerOf(c.env));
    std::thread terminal([&] {
      EXPECT_EQ(pty.ReadFromProgram(query.size()), query);
      // Everything goes out in one write; how replies split over several reads is covered by the
      // test above.
      pty.Answer(c.answers);
    });
    const Detection d = Detect(pty.slave, pty.slave, std::chrono::seconds(20), c.env);
    terminal.join();
    EXPECT_EQ(d.kittyGraphics, c.kitty);
    EXPECT_EQ(d.version, c.version);
    EXPECT_EQ(d.passthrough, c.passthrough);
    EXPECT_EQ(d.background, c.background);
  }
}

TEST(DetectTest, SilenceMeansKitty) {
  Pty pty;
  // Only a graphics reply, no device attributes: the wait runs out.
  pty.Answer("x\x1b_Gi=31;EBADF\x1b\\");
  // The pseudo-terminal keeps the answer written before this call, so no thread is needed. No
  // fence ever comes, so the full 50 milliseconds pass.
  const Detection d = Detect(pty.slave, pty.slave, std::chrono::milliseconds(50));
  EXPECT_FALSE(d.answered);
  // Even a graphics error leaves Kitty here: with no device attributes reply, the replies count as
  // not having come in time.
  EXPECT_EQ(d.mode, Mode::kKitty);
  // The key is separated from the reply even when the wait ran out, so nothing the user typed is
  // lost.
  EXPECT_EQ(d.keys, "x");
  EXPECT_EQ(pty.ReadFromProgram(QueryBytes().size()), QueryBytes());
}

TEST(DetectTest, InTmuxTheFactsCommandRunsAlongside) {
  struct Case {
    const char* name;
    std::string command;  // run by /bin/sh -c
    std::string answers;
    Mode mode;
    bool answered;
  };
  // When the command fails or hangs, passthrough stays unknown and the outer terminal's fence is
  // still waited for. In the last case exec puts sleep in the shell's place, so the process that
  // was started is itself the one that hangs.
  const Case cases[] = {
      // Passthrough off: tmux's own fence is enough, nothing else is waited for.
      {"off, in xterm", "echo 'off|RGB,sixel'", kTmux35, Mode::kSixel, true},
      {"off, in Kitty", "echo 'off|RGB'", kTmux35, Mode::kNone, true},
      // On, but nothing came from behind: the wait runs out.
      {"on, silent terminal", "echo 'on|RGB'", kTmux35, Mode::kNone, false},
      {"no tmux to ask", "exit 1", kTmux35 + kKittyBehind, Mode::kPlaceholders, true},
      {"a command that hangs is given up", "exec sleep 30", kTmux35, Mode::kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    pty.Answer(c.answers);
    const auto start = std::chrono::steady_clock::now();
    const Detection d =
        Detect(pty.slave, pty.slave, std::chrono::milliseconds(400), kInTmux, {"/bin/sh", "-c", c.command});
    // Far more than the timeout of 400 milliseconds, to allow for a slow machine, but less than
    // the sleep of 30 seconds, so waiting for the hanging command to end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(d.answered, c.answered);
    // tmux's own fence comes in every case, so at most the outer terminal's is left. This is the
    // number LateReplies takes as its fences.
    EXPECT_EQ(d.fencesLeft, c.answered ? 0 : 1);
    EXPECT_EQ(d.keys, "");
  }
}

TEST(LateRepliesTest, DroppedUntilTheDeviceAttributesCame) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> keys;  // what each read gives
  };
  // Once the fence has come, ESC _ G x passes unchanged although it looks like the start of a
  // graphics reply. Before it, a lone Escape or ESC [ at the end of a read is given out at once,
  // as holding it would delay a real key press.
  const Case cases[] = {
      {"Kitty's replies late, keys around", {"a\x1b_Gi=31;OK\x1b\\b", "\x1b[?62;c", "\x1b_Gx"},
       {"ab", "", "\x1b_Gx"}},
      {"a reply cut across reads is held", {"\x1b_Gi=3", "1;OK\x1b\\", "\x1b[?6", "2;cq"}, {"", "", "", "q"}},
      {"an Escape at the end of a read is a key at once", {"x\x1b", "\x1b[", "A"}, {"x\x1b", "\x1b[", "A"}},
      {"keys only", {"hello", "\r"}, {"hello", "\r"}},
  };
  // The times are made up and handed to Feed, so the deadline is tested without sleeping.
  const auto start = LateReplies::Clock::time_point{};
  const auto until = start + std::chrono::seconds(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LateReplies late(until);
    ASSERT_EQ(c.reads.size(), c.keys.size());
    for (size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(late.Feed(c.reads[i], start), c.keys[i]) << "read " << i;
  }
  LateReplies late(until);
  EXPECT_FALSE(late.Done());
  (void)late.Feed("\x1b[?1;2c", start);
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(late.Feed("\x1b[?1;2c", start), "\x1b[?1;2c");  // after the fence, input as it is

  // In tmux, where the outer terminal's fence is still due after tmux's.
  LateReplies two(until, 2);
  // The first fence takes the count from 2 to 1: its bytes are dropped, but replies are still
  // filtered after it.
  EXPECT_EQ(two.Feed("a\x1b[?1;2;4c", start), "a");
  EXPECT_FALSE(two.Done());
  EXPECT_EQ(two.Feed("\x1bP>|kitty(0.41.1)\x1b\\b\x1b[?62;c", start), "b");
  EXPECT_TRUE(two.Done());

  // A terminal that never answers: once the time is up, input passes as it is (the
  // start of a reply still held is dropped, as at the end of the wait).
  LateReplies silent(until);
  // The bytes from the Escape on are held as the start of a graphics reply and do not show in this
  // read.
  EXPECT_EQ(silent.Feed("x\x1b_Gab", start), "x");
  // A read at exactly `until` already counts as too late. The held ESC _ G a b is dropped, not put
  // in front, and the new bytes pass whole even though they form a complete reply.
  EXPECT_EQ(silent.Feed("\x1b_Gi=1;OK\x1b\\", until), "\x1b_Gi=1;OK\x1b\\");
  EXPECT_TRUE(silent.Done());
}

TEST(SameTerminalTest, OneDeviceOnly) {
  Pty a, b;
  // A second open gives another descriptor for the same device, so the check has to compare
  // devices and not descriptor numbers. O_NOCTTY keeps the pseudo-terminal from becoming the
  // controlling terminal of the test process.
  const int again = open(ttyname(a.slave), O_RDWR | O_NOCTTY);
  ASSERT_GE(again, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int file = open("/dev/null", O_WRONLY);
  EXPECT_TRUE(SameTerminal(a.slave, again));
  EXPECT_FALSE(SameTerminal(a.slave, b.slave));
  // The two ends of one pseudo-terminal are still two devices.
  EXPECT_FALSE(SameTerminal(a.slave, a.master));
  EXPECT_FALSE(SameTerminal(a.slave, pipe_fds[1]));
  // The same descriptor twice is not enough: /dev/null is a character device but not a terminal.
  EXPECT_FALSE(SameTerminal(file, file));
  close(again);
  close(file);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
}  // namespace term_graphics
