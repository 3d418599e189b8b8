// How the avatars are drawn on each kind of terminal, end to end: the program asks
// the terminal at start (the harness answers as Kitty, xterm or tmux do, or stays
// silent), or is told by NATTER_GRAPHICS; then draws Kitty graphics commands, sixel
// pictures or nothing. Sixel pictures are decoded with libsixel and compared with
// the scaled avatars.
#include <sixel.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base64/base64.h"
#include "pkg/render_image/test_pictures.h"
#include "tests/e2e/harness/escapes.h"
#include "tests/e2e/harness/fixture.h"
#include "tests/e2e/harness/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A picture of a few colours in 10 x 10 blocks, its top-left block transparent.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // straight; the transparent pixels are all zero
};

Picture MakePicture(int width, int height, uint8_t tag) {
  Picture p{width, height, {}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (x < 10 && y < 10) {
        p.rgba.insert(p.rgba.end(), {0, 0, 0, 0});
      } else {
        p.rgba.insert(p.rgba.end(), {static_cast<uint8_t>(x / 10 * 40), static_cast<uint8_t>(y / 10 * 40), tag, 255});
      }
    }
  return p;
}

// Pixel (x, y) of the picture scaled by nearest neighbour to width x height.
std::array<uint8_t, 4> ScaledPixel(const Picture& src, int width, int height, int x, int y) {
  const double sx = double(src.width) / double(width), sy = double(src.height) / double(height);
  const auto at = static_cast<size_t>(int(double(y) * sy) * src.width + int(double(x) * sx)) * 4;
  return {src.rgba[at], src.rgba[at + 1], src.rgba[at + 2], src.rgba[at + 3]};
}

void AddPicture(const FixtureTree& tree, std::string_view relative, const Picture& pic) {
  const auto png = test_pictures::EncodeRgbaPng(static_cast<uint32_t>(pic.width), static_cast<uint32_t>(pic.height), pic.rgba);
  ASSERT_FALSE(png.empty());
  tree.Write(relative, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

std::string Said(std::string_view sender, std::string_view body) {
  return R"({"id": "1", "sender": ")" + std::string(sender) + R"(", "receiver": "amy", "content": ")" +
         base64::Encode(body) + R"(", "timestamp": "2024-11-05T18:42:07Z"})";
}

std::string Conversation(const std::vector<std::string>& msgs) {
  std::string s = R"({"messages": [)";
  for (size_t i = 0; i < msgs.size(); ++i) s += (i ? ", " : "") + msgs[i];
  return s + "]}";
}

// The bytes of a token as they were sent.
std::string Raw(const Token& t) {
  switch (t.kind) {
    case Token::kText: return t.body;
    case Token::kCsi: return "\x1b[" + t.body;
    case Token::kApc: return "\x1b_" + t.body + "\x1b\\";
    case Token::kOsc: return "\x1b]" + t.body + "\x1b\\";
    case Token::kDcs: return "\x1bP" + t.body + "\x1b\\";
    case Token::kEsc: return "\x1b" + t.body;
    case Token::kIncomplete: return t.body;
  }
  return t.body;
}

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

bool IsQuery(const Token& t) { return t.kind == Token::kApc && t.body.starts_with("G") && t.body.find("a=q") != std::string::npos; }

// What a stream holds of pictures: Kitty commands other than the query, and each
// span from a cursor save to its restore, whole.
std::string GraphicsOf(std::string_view bytes) {
  std::string out;
  bool open = false;
  for (const Token& t : SplitEscapes(bytes)) {
    if (t.kind == Token::kCsi && t.body == "s") open = true;
    if (open || (t.kind == Token::kApc && t.body.starts_with("G") && !IsQuery(t))) out += Raw(t);
    if (t.kind == Token::kCsi && t.body == "u") open = false;
  }
  return out;
}

// One sixel picture as sent and as libsixel reads it back.
struct Sixel {
  int row = 0, col = 0;  // the 1-based cell moved to after the cursor save
  int width = 0, height = 0;
  std::vector<std::optional<std::array<int, 3>>> pixels;  // none: not drawn
  std::optional<std::array<int, 3>> At(int x, int y) const {
    if (x >= width || y >= height) return std::nullopt;
    return pixels[static_cast<size_t>(y * width + x)];
  }
};

std::vector<Sixel> SixelsOf(std::string_view bytes) {
  std::vector<Sixel> out;
  int row = 0, col = 0;
  for (const Token& t : SplitEscapes(bytes)) {
    if (t.kind == Token::kCsi && t.body == "s") row = col = 0;
    if (t.kind == Token::kCsi && t.body.ends_with("H")) std::sscanf(t.body.c_str(), "%d;%d", &row, &col);
    if (t.kind != Token::kDcs) continue;
    std::string raw = Raw(t);
    unsigned char *px = nullptr, *pal = nullptr;
    Sixel s{row, col, 0, 0, {}};
    int colors = 0;
    if (sixel_decode_raw(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()), &px, &s.width,
                         &s.height, &pal, &colors, nullptr) != SIXEL_OK) {
      ADD_FAILURE() << "libsixel cannot read " << Printable(raw);
      continue;
    }
    // libsixel gives pixels that nothing was drawn on the index 255; the test
    // pictures have far fewer colours.
    EXPECT_LT(colors, 255);
    for (int i = 0; i < s.width * s.height; ++i) {
      const int c = px[i];
      if (c == 255) {
        s.pixels.push_back(std::nullopt);
      } else {
        s.pixels.push_back(std::array<int, 3>{pal[3 * c], pal[3 * c + 1], pal[3 * c + 2]});
      }
    }
    free(px);
    free(pal);
    out.push_back(std::move(s));
  }
  return out;
}

// What the program asks inside tmux: tmux's version, the terminal behind it through
// passthrough, the default background, then tmux's device attributes as the fence.
constexpr std::string_view kTmuxQuery =
    "\x1b[>q\x1bPtmux;\x1b\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\x1b\\\x1b\x1b[c\x1b\x1b[>q\x1b\\"
    "\x1b]11;?\x1b\\\x1b[c";

class GraphicsE2eTest : public ::testing::Test {
 protected:
  // amy and bob with pictures, amy's conversation with two avatars in the chat panel.
  void SetUp() override {
    tree_.AddContact("amy", Conversation({Said("amy", "hi"), Said("You", "hello amy")}));
    tree_.AddContact("bob", Conversation({Said("bob", "hi")}));
    AddPicture(tree_, UserDir("amy") + "/icon.png", amy_);
    AddPicture(tree_, UserDir("bob") + "/icon.png", bob_);
    AddPicture(tree_, "configs/icon.png", own_);
  }

  // The program in tmux's pane %3, its terminal answering as `answers`, with the
  // fake tmux of the tree's bin first on PATH.
  Options InsideTmux(TerminalAnswers answers) {
    Options o;
    o.env["TERM"] = "tmux-256color";
    o.env["TMUX"] = "/tmp/tmux-1000/default,4242,0";
    o.env["TMUX_PANE"] = "%3";
    o.env["PATH"] = tree_.PathOf("bin") + ":" + o.env["PATH"];
    o.stdout_mode = StdoutMode::kTerminal;
    o.answers = std::move(answers);
    return o;
  }

  std::unique_ptr<Program> Start(Options o, std::vector<std::string> args = {}) {
    o.argv = {CHAT_BINARY};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = tree_.Path();
    std::string error;
    auto p = Program::Start(o, &error);
    EXPECT_TRUE(p) << error;
    return p;
  }

  // The screen with amy selected and her conversation shown.
  static bool AmyShown(const Program& p) {
    return p.Text(5, 2, 3) == "amy" && p.CellAt(5, 2).reverse && p.Text(27, 4, 9) == "You (2024";
  }
  // Bob selected and his one message shown, amy's second one gone: the whole update
  // arrived, not its first part.
  static bool BobShown(const Program& p) {
    return p.Text(5, 4, 3) == "bob" && p.CellAt(5, 4).reverse && !p.CellAt(5, 2).reverse &&
           p.Text(27, 1, 5) == "bob (" && p.Text(22, 4, 57) == std::string(57, ' ') &&
           p.Text(22, 5, 57) == std::string(57, ' ');
  }

  // Starts, waits for amy's screen and `amy_done`, moves to bob with Ctrl+J, waits for
  // `bob_done`, quits; returns the program ended.
  template <typename Done1, typename Done2>
  std::unique_ptr<Program> RunThrough(Options o, Done1 amy_done, Done2 bob_done) {
    auto p = Start(std::move(o));
    if (!p) return p;
    EXPECT_TRUE(p->WaitFor([&] { return AmyShown(*p) && amy_done(*p); })) << p->ScreenDump();
    p->SendKeys(keys::kCtrlJ);
    EXPECT_TRUE(p->WaitFor([&] { return BobShown(*p) && bob_done(*p); })) << p->ScreenDump();
    p->SendKeys(keys::kCtrlQ);
    auto st = p->WaitExit();
    EXPECT_TRUE(st && st->exited && st->code == 0) << (st ? st->Describe() : "still running");
    return p;
  }

  // Complete Kitty transmissions (a restore after the last) seen in bytes.
  static int Transmissions(std::string_view bytes) {
    int n = 0;
    bool open = false, image = false;
    for (const Token& t : SplitEscapes(bytes)) {
      if (t.kind == Token::kCsi && t.body == "s") open = true, image = false;
      if (open && t.kind == Token::kApc) image = true;
      if (t.kind == Token::kCsi && t.body == "u") {
        if (open && image) ++n;
        open = false;
      }
    }
    return n;
  }

  FixtureTree tree_;
  const Picture amy_ = MakePicture(60, 60, 1), bob_ = MakePicture(40, 20, 2), own_ = MakePicture(30, 20, 3);
};

TEST_F(GraphicsE2eTest, KittyRepliesSilenceAndOtherOutputsKeepTodaysStream) {
  // Today's stream: standard output on a terminal of its own, so nothing is asked.
  // Sidebar and chat panel at start (2 + 2 avatars), again after Ctrl+J (2 + 1).
  auto done_at = [](int n) { return [n](const Program& p) { return Transmissions(p.Stdout()) >= n; }; };
  auto reference = RunThrough({}, done_at(4), done_at(7));
  ASSERT_TRUE(reference);
  const std::string today = reference->Stdout();
  ASSERT_EQ(Transmissions(today), 7);
  EXPECT_EQ(GraphicsOf(today), today) << "standard output holds more than pictures";
  EXPECT_THAT(today, Not(HasSubstr("a=q")));
  EXPECT_THAT(today, Not(HasSubstr("\x1b[c")));

  struct Case {
    const char* name;
    TerminalAnswers answers;
  };
  TerminalAnswers split = TerminalAnswers::Kitty();
  split.split_at = 9;  // inside the graphics reply
  TerminalAnswers split_attributes = TerminalAnswers::Kitty();
  split_attributes.split_at = 18;  // inside the device attributes
  const Case cases[] = {
      {"Kitty's replies", TerminalAnswers::Kitty()},
      {"Kitty's replies split across reads", split},
      {"split inside the device attributes", split_attributes},
      {"no reply at all", TerminalAnswers::Silent()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.stdout_mode = StdoutMode::kTerminal;
    o.answers = c.answers;
    auto on_tty = [](int n) { return [n](const Program& p) { return Transmissions(p.TerminalOutput()) >= n; }; };
    auto p = RunThrough(o, on_tty(4), on_tty(7));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->QueriesSeen(), 1);
    EXPECT_EQ(p->AttributeRequestsSeen(), 1);
    EXPECT_EQ(Printable(GraphicsOf(p->TerminalOutput()), 1u << 20), Printable(today, 1u << 20));
    // No reply ever reached the input line as keys.
    EXPECT_EQ(p->Text(22, 21, 10), std::string(10, ' ')) << p->ScreenDump();
  }
}

TEST_F(GraphicsE2eTest, RepliesThatComeTooLateAreNeverTyped) {
  // Kitty's replies after the program stopped waiting: the Kitty protocol (as without
  // a reply), and the replies never reach the input line, while typing works.
  for (const TerminalAnswers& base : {TerminalAnswers::Kitty(), TerminalAnswers::XtermVt340()}) {
    TerminalAnswers answers = base;
    answers.late = true;
    SCOPED_TRACE(answers.graphics.empty() ? "xterm" : "Kitty");
    Options o;
    o.stdout_mode = StdoutMode::kTerminal;
    o.answers = answers;
    auto p = Start(o);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitFor([&] { return AmyShown(*p) && Transmissions(p->TerminalOutput()) >= 4; }))
        << p->ScreenDump();
    p->SendKeys("ok");
    ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 3) == "ok "; })) << p->ScreenDump();
    EXPECT_EQ(p->Text(22, 21, 10), "ok        ");
    p->SendKeys(keys::kCtrlQ);
    ASSERT_TRUE(p->WaitExit());
    EXPECT_THAT(p->TerminalOutput(), Not(HasSubstr("\x1bP")));
  }
}

TEST_F(GraphicsE2eTest, SixelPicturesCarryTheScaledAvatarsAndTheirCellsAreWrittenAgain) {
  TerminalAnswers split = TerminalAnswers::XtermVt340();
  split.split_at = 7;
  for (const TerminalAnswers& answers : {TerminalAnswers::XtermVt340(), split}) {
    SCOPED_TRACE(answers.split_at ? "reply split across reads" : "reply whole");
    Options o;
    o.stdout_mode = StdoutMode::kTerminal;
    o.answers = answers;
    auto p = Start(o);
    ASSERT_TRUE(p);
    auto sixels = [&] { return SixelsOf(p->TerminalOutput()); };
    ASSERT_TRUE(p->WaitFor([&] { return AmyShown(*p) && sixels().size() >= 4; })) << p->ScreenDump();

    struct Want {
      int row, col;
      const Picture* pic;
      int width, height;
    };
    // Sidebar: 30 x 30; chat panel (cells of 10 x 20): 40 pixels high.
    const std::vector<Want> at_start = {
        {3, 2, &amy_, 30, 30}, {5, 2, &bob_, 30, 30}, {2, 23, &amy_, 40, 40}, {5, 23, &own_, 60, 40}};
    std::vector<Sixel> got = sixels();
    ASSERT_EQ(got.size(), at_start.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      const Want& w = at_start[i];
      const Sixel& s = got[i];
      EXPECT_EQ(s.row, w.row);
      EXPECT_EQ(s.col, w.col);
      EXPECT_EQ(s.width, w.width);
      EXPECT_GE(s.height, w.height - 5);  // libsixel counts the rows drawn on
      for (int y = 0; y < w.height; ++y) {
        for (int x = 0; x < w.width; ++x) {
          const std::array<uint8_t, 4> want = ScaledPixel(*w.pic, w.width, w.height, x, y);
          const auto px = s.At(x, y);
          if (want[3] < 128) {
            ASSERT_FALSE(px) << "drawn on the transparent pixel " << x << "," << y;
            continue;
          }
          ASSERT_TRUE(px) << "pixel " << x << "," << y << " not drawn";
          for (size_t ch = 0; ch < 3; ++ch) {
            // Registers hold percent: within 255 / 100 of the colour.
            ASSERT_LE(std::abs((*px)[ch] - want[ch]), 2) << "pixel " << x << "," << y << " channel " << ch;
          }
        }
      }
    }
    EXPECT_EQ(ApcBodies(p->TerminalOutput()).size(), 1u) << "Kitty commands besides the query";

    // Ctrl+J: every cell the pictures covered is written again, then bob's pictures.
    p->ForgetWrites();
    p->SendKeys(keys::kCtrlJ);
    ASSERT_TRUE(p->WaitFor([&] { return BobShown(*p) && sixels().size() >= 7; })) << p->ScreenDump();
    for (const Want& w : at_start) {
      for (int y = w.row - 1; y < w.row - 1 + (w.height + 19) / 20; ++y)
        for (int x = w.col - 1; x < w.col - 1 + (w.width + 9) / 10; ++x)
          EXPECT_TRUE(p->Written(x, y)) << "cell " << x << "," << y << " of a removed picture";
    }
    got = sixels();
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(std::pair(got[6].row, got[6].col), std::pair(2, 23));
    EXPECT_EQ(got[6].width, 80);  // bob's 40 x 20 at 40 pixels high
    p->SendKeys(keys::kCtrlQ);
    ASSERT_TRUE(p->WaitExit());
  }
}

TEST_F(GraphicsE2eTest, TheProfilePanelsAvatarIsASixelPictureToo) {
  Options o;
  o.stdout_mode = StdoutMode::kTerminal;
  o.answers = TerminalAnswers::XtermVt340();
  auto p = Start(o);
  ASSERT_TRUE(p);
  auto sixels = [&] { return SixelsOf(p->TerminalOutput()); };
  ASSERT_TRUE(p->WaitFor([&] { return AmyShown(*p) && sixels().size() >= 4; })) << p->ScreenDump();
  const size_t before = sixels().size();

  // Tab: amy's avatar at 12 x 6 cells of 10 x 20 pixels, the panel's first text cell.
  p->SendKeys(keys::kTab);
  ASSERT_TRUE(p->WaitFor([&] {
    for (const Sixel& s : sixels())
      if (s.row == 2 && s.col == 56) return true;
    return false;
  })) << p->ScreenDump();
  const std::vector<Sixel> got = sixels();
  ASSERT_GT(got.size(), before);
  const Sixel& s = got.back();
  EXPECT_EQ(std::pair(s.row, s.col), std::pair(2, 56));
  EXPECT_EQ(s.width, 120);
  int opaque = 0;
  for (const auto& [x, y] : {std::pair{0, 0}, {60, 60}, {119, 100}, {30, 90}, {90, 30}, {10, 110}}) {
    const std::array<uint8_t, 4> want = ScaledPixel(amy_, 120, 120, x, y);
    const auto px = s.At(x, y);
    if (want[3] < 128) {
      EXPECT_FALSE(px) << "drawn on the transparent pixel " << x << "," << y;
      continue;
    }
    ASSERT_TRUE(px) << "pixel " << x << "," << y << " not drawn";
    ++opaque;
    for (size_t ch = 0; ch < 3; ++ch) EXPECT_LE(std::abs((*px)[ch] - want[ch]), 2) << x << "," << y << " " << ch;
  }
  EXPECT_GE(opaque, 2);
  EXPECT_TRUE(p->Find("Messages: 2 (1 yours)")) << p->ScreenDump();
  p->SendKeys(keys::kCtrlQ);
  ASSERT_TRUE(p->WaitExit());
}

TEST_F(GraphicsE2eTest, ASixelPictureThatWouldReachTheLastRowIsCutAboveIt) {
  // 12 rows: five contacts, the last one's avatar on rows 11 and 12 (1-based) of
  // 20-pixel cells; the terminal would scroll for a picture in the last row.
  for (const char* name : {"cat", "dan", "eve"}) {
    tree_.AddContact(name, Conversation({}));
    AddPicture(tree_, UserDir(name) + "/icon.png", amy_);
  }
  Options o;
  o.rows = 12;
  o.env["NATTER_GRAPHICS"] = "sixel";
  auto p = Start(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(5, 10, 3) == "eve" && SixelsOf(p->Stdout()).size() >= 5; }))
      << p->ScreenDump();
  const std::vector<Sixel> got = SixelsOf(p->Stdout());
  ASSERT_GE(got.size(), 5u);
  const Sixel& last = got[4];
  EXPECT_EQ(std::pair(last.row, last.col), std::pair(11, 2));
  EXPECT_EQ(last.width, 30);
  EXPECT_EQ(last.height, 18);  // the whole bands of six rows above row 12
  for (int y = 0; y < 18; ++y)
    for (int x = 10; x < 30; ++x) {
      const std::array<uint8_t, 4> want = ScaledPixel(amy_, 30, 30, x, y);
      const auto px = last.At(x, y);
      ASSERT_TRUE(px) << x << "," << y;
      ASSERT_LE(std::abs((*px)[0] - want[0]), 2) << x << "," << y;
    }
  // The others are whole.
  EXPECT_EQ(got[3].height, 30);
  p->SendKeys(keys::kCtrlQ);
  ASSERT_TRUE(p->WaitExit());
}

TEST_F(GraphicsE2eTest, AnswersWithoutSixelDrawNothingAndTheScreenIsTheSame) {
  // The same run with tmux's reply and in Kitty: the screens agree cell for cell.
  // This terminal emulator shows graphics commands as text until the console's
  // repaint covers them, so the Kitty run waits for the whole repainted screen.
  std::string tmux_screen;
  for (bool pictures : {false, true}) {
    SCOPED_TRACE(pictures ? "Kitty" : "tmux");
    Options o;
    o.stdout_mode = StdoutMode::kTerminal;
    o.answers = pictures ? TerminalAnswers::Kitty() : TerminalAnswers::Tmux();
    auto p = Start(o);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitFor([&] { return AmyShown(*p) && (!pictures || Transmissions(p->TerminalOutput()) >= 4); }));
    p->SendKeys(keys::kCtrlJ);
    ASSERT_TRUE(p->WaitFor([&] { return BobShown(*p) && (!pictures || Transmissions(p->TerminalOutput()) >= 7); }));
    if (pictures) {
      EXPECT_TRUE(p->WaitFor([&] { return p->ScreenDump() == tmux_screen; }))
          << p->ScreenDump() << "\nwanted\n" << tmux_screen;
    } else {
      tmux_screen = p->ScreenDump();
      const std::string out = p->TerminalOutput();
      EXPECT_EQ(ApcBodies(out).size(), 1u) << "graphics commands besides the query";
      EXPECT_THAT(out, Not(HasSubstr("\x1bP")));
      EXPECT_THAT(out, Not(HasSubstr("\x1b[s")));
    }
    p->SendKeys(keys::kCtrlQ);
    ASSERT_TRUE(p->WaitExit());
  }
}

TEST_F(GraphicsE2eTest, InsideAMultiplexerOnlyTheDeviceAttributesAreAsked) {
  // screen and tmux would show the graphics query as the window's title.
  for (const char* term : {"screen", "screen-256color"}) {
    SCOPED_TRACE(term);
    Options o;
    o.env["TERM"] = term;
    o.stdout_mode = StdoutMode::kTerminal;
    o.answers = TerminalAnswers::Tmux();
    auto p = Start(o);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitFor([&] { return AmyShown(*p); })) << p->ScreenDump();
    p->SendKeys(keys::kCtrlQ);
    ASSERT_TRUE(p->WaitExit());
    EXPECT_EQ(p->QueriesSeen(), 0);
    EXPECT_EQ(p->AttributeRequestsSeen(), 1);
    EXPECT_THAT(p->TerminalOutput(), Not(HasSubstr("\x1b_")));
  }
}

TEST_F(GraphicsE2eTest, TheCommandLineChoosesOverTheEnvironment) {
  for (const char* mode : {"none", "kitty"}) {
    SCOPED_TRACE(mode);
    Options o;
    o.env["NATTER_GRAPHICS"] = "sixel";
    o.stdout_mode = StdoutMode::kTerminal;
    o.answers = TerminalAnswers::XtermVt340();
    auto p = Start(o, {"--graphics", mode});
    ASSERT_TRUE(p);
    const bool kitty = std::string(mode) == "kitty";
    ASSERT_TRUE(p->WaitFor([&] { return AmyShown(*p) && (!kitty || Transmissions(p->TerminalOutput()) >= 4); }));
    p->SendKeys(keys::kCtrlQ);
    ASSERT_TRUE(p->WaitExit());
    EXPECT_EQ(p->AttributeRequestsSeen(), 0);
    EXPECT_THAT(p->TerminalOutput(), Not(HasSubstr("\x1bP")));
    EXPECT_EQ(ApcBodies(p->TerminalOutput()).empty(), !kitty);
  }
}

TEST_F(GraphicsE2eTest, TheEnvironmentChoosesWithoutAQuery) {
  // A missing picture too: in none nothing is loaded, so not even its error shows.
  tree_.AddContact("cid", Conversation({}));
  struct Case {
    const char* mode;
    std::string stdout_has;  // empty: standard output stays empty
  };
  const Case cases[] = {{"kitty", "\x1b_Gq=2,a=T"}, {"sixel", "\x1bP0;1;0q"}, {"none", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    for (StdoutMode mode : {StdoutMode::kPty, StdoutMode::kTerminal}) {
      Options o;
      o.env["NATTER_GRAPHICS"] = c.mode;
      o.stdout_mode = mode;
      o.answers = TerminalAnswers::Tmux();  // it would say none, were it asked
      auto p = Start(o);
      ASSERT_TRUE(p);
      auto out = [&] { return mode == StdoutMode::kPty ? p->Stdout() : p->TerminalOutput(); };
      ASSERT_TRUE(p->WaitFor([&] { return AmyShown(*p) && out().find(c.stdout_has) != std::string::npos; }))
          << Printable(out());
      p->SendKeys(keys::kCtrlJ);
      ASSERT_TRUE(p->WaitFor([&] { return BobShown(*p); }));
      p->SendKeys(keys::kCtrlQ);
      ASSERT_TRUE(p->WaitExit());
      EXPECT_EQ(p->QueriesSeen(), 0);
      EXPECT_EQ(p->AttributeRequestsSeen(), 0);
      if (mode == StdoutMode::kPty) {
        if (c.stdout_has.empty()) {
          EXPECT_EQ(p->Stdout(), "");
        } else {
          EXPECT_THAT(p->Stdout(), HasSubstr("Error loading image: open ./configs/servers/default/users/cid/icon.png"));
        }
      }
    }
  }
}

// Inside tmux the program asks tmux (its version and device attributes), the
// terminal behind it through passthrough, and `tmux display-message` (here a script
// that answers as tmux would) whether passthrough is on and the client draws sixel.
TEST_F(GraphicsE2eTest, InsideTmuxPicturesOnlyWhereTheTerminalBehindDrawsThem) {
  // The screen as --graphics none draws it, to compare the runs that draw nothing.
  std::string none_screen;
  {
    Options o;
    o.stdout_mode = StdoutMode::kTerminal;
    auto p = Start(o, {"--graphics", "none"});
    ASSERT_TRUE(p);
    // The last cell drawn is the input line's bottom-right corner.
    ASSERT_TRUE(p->WaitFor([&] { return AmyShown(*p) && p->Text(79, 23, 1) == "\u2518"; })) << p->ScreenDump();
    none_screen = p->ScreenDump();
    p->SendKeys(keys::kCtrlQ);
    ASSERT_TRUE(p->WaitExit());
  }
  const std::string query(kTmuxQuery);
  tree_.MakeDir("bin");
  const std::string fake_tmux = tree_.PathOf("bin/tmux");

  struct Case {
    const char* name;
    TerminalAnswers answers;
    std::string facts;  // what display-message prints; empty: it fails
    bool sixel;         // sixel pictures
    bool placeholders = false;  // Kitty's placeholders; neither: nothing at all
  };
  const TerminalAnswers kitty = TerminalAnswers::Kitty041(), xterm = TerminalAnswers::XtermVt340();
  const Case cases[] = {
      // Kitty behind tmux: placeholders with passthrough on, never sixel.
      {"tmux 3.5, passthrough on, Kitty 0.41", TerminalAnswers::Tmux35(kitty), "on|RGB,clipboard", false, true},
      {"tmux 3.5, passthrough off, Kitty 0.41", TerminalAnswers::Tmux35(std::nullopt), "off|RGB,clipboard", false},
      {"tmux 3.3, passthrough on, Kitty 0.41", TerminalAnswers::Tmux33(kitty), "1|clipboard", false, true},
      {"tmux 3.3, passthrough off, Kitty 0.41", TerminalAnswers::Tmux33(std::nullopt), "0|clipboard", false},
      {"tmux 3.5, passthrough on, xterm -ti vt340", TerminalAnswers::Tmux35(xterm), "on|RGB", true},
      {"tmux 3.5, passthrough off, xterm -ti vt340",
       TerminalAnswers::WhiteBackground(TerminalAnswers::Tmux35(std::nullopt)), "off|RGB,sixel", true},
      {"tmux 3.5, no tmux to ask, xterm -ti vt340", TerminalAnswers::Tmux35(xterm), "", true},
      {"tmux 3.3, passthrough on, xterm -ti vt340", TerminalAnswers::Tmux33(xterm), "1|sixel", false},
      {"tmux 3.5, passthrough on, a silent terminal", TerminalAnswers::Tmux35(TerminalAnswers::Silent()), "on|RGB",
       false},
      {"tmux 3.5, passthrough off, a silent terminal", TerminalAnswers::Tmux35(std::nullopt), "off|RGB", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree_.Write("bin/tmux", "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$0.args\"\n" +
                                (c.facts.empty() ? std::string("exit 1\n") : "echo '" + c.facts + "'\n"));
    ASSERT_EQ(::chmod(fake_tmux.c_str(), 0755), 0);
    auto p = Start(InsideTmux(c.answers));
    ASSERT_TRUE(p);
    auto after_query = [&] {
      std::string out = p->TerminalOutput();
      const size_t at = out.find(query);
      return at == std::string::npos ? std::string() : out.substr(at + query.size());
    };
    ASSERT_TRUE(p->WaitFor([&] { return AmyShown(*p) && (!c.sixel || SixelsOf(after_query()).size() >= 2); }))
        << p->ScreenDump() << Printable(p->TerminalOutput());
    if (!c.sixel && !c.placeholders) {
      EXPECT_TRUE(p->WaitFor([&] { return p->ScreenDump() == none_screen; })) << p->ScreenDump();
    }
    // The sidebar's first avatar, 30 x 30 pixels in cells of 10 x 20: 3 x 2 cells at
    // terminal column 2, row 3, each U+10EEEE with the marks of its row and column.
    const std::string kPlaceholder = "\U0010EEEE";
    auto placeholders_shown = [&] {
      return p->CellAt(1, 2).chars == kPlaceholder + "\u0305\u0305" &&
             p->CellAt(3, 2).chars == kPlaceholder + "\u0305\u030E" &&
             p->CellAt(2, 3).chars == kPlaceholder + "\u030D\u030D";
    };
    if (c.placeholders) {
      EXPECT_TRUE(p->WaitFor(placeholders_shown)) << p->ScreenDump();
    }
    const size_t sent_at_start = Count(after_query(), "\x1bPtmux;\x1b\x1b_Ga=t,");
    p->SendKeys(keys::kCtrlJ);
    ASSERT_TRUE(p->WaitFor([&] { return BobShown(*p) && (!c.sixel || SixelsOf(after_query()).size() >= 4); }))
        << p->ScreenDump();
    p->SendKeys(keys::kCtrlQ);
    ASSERT_TRUE(p->WaitExit());
    EXPECT_EQ(tree_.Read("bin/tmux.args"), "display-message\n-p\n-t\n%3\n#{allow-passthrough}|#{client_termfeatures}\n");
    // Asked once: tmux's version and device attributes, one passthrough for the
    // terminal behind, and no graphics query that tmux would see itself.
    const std::string out = p->TerminalOutput();
    EXPECT_NE(out.find(query), std::string::npos) << Printable(out);
    EXPECT_EQ(p->QueriesSeen(), 0);
    EXPECT_EQ(p->VersionRequestsSeen(), 1);
    EXPECT_EQ(p->AttributeRequestsSeen(), 1);
    const std::string rest = after_query();
    // One passthrough to ask; any others carry pictures.
    EXPECT_EQ(static_cast<size_t>(p->PassthroughsSeen()), 1 + Count(rest, "\x1bPtmux;"));
    // Graphics commands only inside passthrough, their ESCs doubled.
    EXPECT_EQ(Count(rest, "\x1b_"), Count(rest, "\x1b\x1b_"));
    if (c.placeholders) {
      // Four pictures at the start (amy and bob in the sidebar, amy and the user in
      // the chat panel), then bob's in the chat panel: each sent once and given one
      // virtual placement; what Ctrl+J redraws again is not sent again. The sidebar's
      // 30 x 30 go with clear rows below them, as high as their 2 cells (40 pixels):
      // the terminal fits a picture into its cells, and draws it at its own size so.
      EXPECT_EQ(sent_at_start, 4u);
      EXPECT_EQ(Count(rest, "\x1bPtmux;\x1b\x1b_Ga=t,q=2,f=32,s=30,v=40,i="), 2u);
      EXPECT_EQ(Count(rest, "\x1bPtmux;\x1b\x1b_Ga=t,"), 5u);
      EXPECT_EQ(Count(rest, "\x1bPtmux;\x1b\x1b_Ga=p,U=1,q=2,i="), 5u);
      // The cells are written in the colour of their image's id.
      const size_t at = rest.find("\x1b\x1b_Ga=t,q=2,f=32,s=30,v=40,i=");
      ASSERT_NE(at, std::string::npos);
      const unsigned long id = std::stoul(rest.substr(rest.find("i=", at) + 2));
      const std::string sgr = "\x1b[38;2;" + std::to_string(id >> 16 & 255) + ";" + std::to_string(id >> 8 & 255) +
                              ";" + std::to_string(id & 255) + "m";
      EXPECT_THAT(rest, HasSubstr(sgr + "\x1b[3;2H" + kPlaceholder + "\u0305\u0305"));
      // Its pixels, from its chunks: amy's 30 rows, then 10 clear ones.
      std::string sent;
      for (size_t from = at;;) {
        const size_t semi = rest.find(';', from), end = rest.find("\x1b\x1b\\", from);
        ASSERT_LT(semi, end);
        sent += rest.substr(semi + 1, end - semi - 1);
        if (rest.substr(from, semi - from).find("m=1") == std::string::npos) break;
        from = rest.find("\x1b\x1b_G", end);
        ASSERT_NE(from, std::string::npos);
      }
      const auto [pixels, err] = base64::Decode(sent);
      ASSERT_FALSE(err) << err.Message();
      ASSERT_EQ(pixels.size(), 30u * 40u * 4u);
      size_t drawn_above = 0, drawn_below = 0;
      for (size_t i = 3; i < pixels.size(); i += 4) (i < 30u * 30u * 4u ? drawn_above : drawn_below) += pixels[i] != 0;
      EXPECT_GT(drawn_above, 0u);
      EXPECT_EQ(drawn_below, 0u);
      EXPECT_THAT(rest, Not(HasSubstr("\x1bP0;1;0q")));
    } else {
      EXPECT_THAT(rest, Not(HasSubstr("\x1bPtmux;")));
    }
    if (c.sixel) {
      // One picture a panel redraw: both panels at the start, both after Ctrl+J.
      EXPECT_EQ(SixelsOf(rest).size(), 4u);
    } else if (!c.placeholders) {
      // No picture of any kind, and the text exactly as without graphics.
      EXPECT_THAT(rest, Not(HasSubstr("\x1bP")));
      EXPECT_THAT(rest, Not(HasSubstr("\x1b[s")));
    }
    // No reply reached the input line as keys.
    EXPECT_EQ(p->Text(22, 21, 10), std::string(10, ' ')) << p->ScreenDump();
  }
}

// tmux 3.5a keeps only its newest few sixel pictures, so there each panel's avatars
// go as one picture: the avatar column from its first avatar's row, every avatar at
// its own row. tmux redraws a stored picture with its clear pixels in register 0 and
// without the bands of six rows that have nothing drawn, so every pixel of it is
// drawn: the terminal's background (white, as tmux tells it) between the avatars and
// in register 0, whole cells wide, whole bands high ending in its last cell row.
TEST_F(GraphicsE2eTest, InsideTmuxEachPanelsAvatarsAreOneSixelPicture) {
  tree_.MakeDir("bin");
  tree_.Write("bin/tmux", "#!/bin/sh\necho 'on|RGB'\n");
  ASSERT_EQ(::chmod(tree_.PathOf("bin/tmux").c_str(), 0755), 0);
  auto p = Start(InsideTmux(TerminalAnswers::Tmux35(TerminalAnswers::XtermVt340())));
  ASSERT_TRUE(p);
  // What the program wrote after the query (whose passthrough is a DCS string too).
  auto after_query = [&] {
    const std::string out = p->TerminalOutput();
    const size_t at = out.find(kTmuxQuery);
    return at == std::string::npos ? std::string() : out.substr(at + kTmuxQuery.size());
  };
  auto sixels = [&] { return SixelsOf(after_query()); };

  struct Avatar {
    int row;  // 1-based terminal row of its top-left corner
    const Picture* pic;
    int width, height;
  };
  struct Strip {
    int row, col;
    int width, height;  // in pixels
    std::vector<Avatar> avatars;
  };
  // Each strip's pixels (cells of 10 x 20): every avatar where its row puts it, white
  // on every other pixel.
  auto check = [&](const Sixel& s, const Strip& want) {
    EXPECT_EQ(s.row, want.row);
    EXPECT_EQ(s.col, want.col);
    ASSERT_EQ(s.width, want.width);
    ASSERT_EQ(s.height, want.height);
    for (int y = 0; y < want.height; ++y) {
      for (int x = 0; x < want.width; ++x) {
        std::array<int, 3> want_px = {255, 255, 255};
        for (const Avatar& a : want.avatars) {
          const int ay = y - (a.row - want.row) * 20;
          if (ay < 0 || ay >= a.height || x >= a.width) continue;
          const auto px = ScaledPixel(*a.pic, a.width, a.height, x, ay);
          if (px[3] >= 128) want_px = {px[0], px[1], px[2]};
        }
        const auto px = s.At(x, y);
        ASSERT_TRUE(px) << "pixel " << x << "," << y << " not drawn";
        for (size_t ch = 0; ch < 3; ++ch)
          ASSERT_LE(std::abs((*px)[ch] - want_px[ch]), 2) << "pixel " << x << "," << y << " channel " << ch;
      }
    }
  };
  // Register 0 of every picture is the background.
  auto first_registers_white = [&] {
    const std::string out = after_query();
    int pictures = 0;
    for (size_t at = out.find("\x1bP0;1;0q\"1;1;"); at != std::string::npos; at = out.find("\x1bP0;1;0q\"1;1;", at + 1)) {
      ++pictures;
      const size_t palette = out.find('#', at);
      EXPECT_EQ(out.substr(palette, 17), "#0;2;100;100;100#") << "picture " << pictures;
    }
    return pictures;
  };
  // Sidebar: amy and bob, 30 x 30 at rows 3 and 5; chat panel: amy's 40 x 40 at row
  // 2, the user's 60 x 40 at row 5.
  // Their strips: the sidebar's 2 + 30 px = 4 cells, 78 rows the bands in them (80
  // would end in a fifth cell for tmux); the chat's 3 + 40 px would be 96 rows in 5
  // cells, short of the 100 drawn, so 6 cells, 120 rows.
  const Strip sidebar{3, 2, 30, 78, {{3, &amy_, 30, 30}, {5, &bob_, 30, 30}}};
  ASSERT_TRUE(p->WaitFor([&] { return AmyShown(*p) && sixels().size() >= 2; })) << p->ScreenDump();
  std::vector<Sixel> got = sixels();
  ASSERT_EQ(got.size(), 2u);
  {
    SCOPED_TRACE("sidebar at the start");
    check(got[0], sidebar);
  }
  {
    SCOPED_TRACE("chat panel at the start");
    check(got[1], {2, 23, 60, 120, {{2, &amy_, 40, 40}, {5, &own_, 60, 40}}});
  }
  // Ctrl+J redraws both panels: one picture each again, bob's 80 x 40 in the chat.
  p->ForgetWrites();
  p->SendKeys(keys::kCtrlJ);
  ASSERT_TRUE(p->WaitFor([&] { return BobShown(*p) && sixels().size() >= 4; })) << p->ScreenDump();
  got = sixels();
  ASSERT_EQ(got.size(), 4u);
  {
    SCOPED_TRACE("sidebar after Ctrl+J");
    check(got[2], sidebar);
  }
  {
    SCOPED_TRACE("chat panel after Ctrl+J");
    check(got[3], {2, 23, 80, 60, {{2, &bob_, 80, 40}}});
  }
  EXPECT_EQ(first_registers_white(), 4);
  p->SendKeys(keys::kCtrlQ);
  ASSERT_TRUE(p->WaitExit());
}

}  // namespace
}  // namespace e2e
