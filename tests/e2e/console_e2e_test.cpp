// The chat binary as a user meets it: in a pseudo-terminal decoded by a terminal
// emulator, with standard output on a second pseudo-terminal, started in a scratch
// tree of contacts. Covers the console and the screen layout: frames and titles,
// the profile panel, resizing, typing, the keys that must do nothing, and every way
// the program ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>

#include "tests/e2e/harness/fixture.h"
#include "tests/e2e/harness/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// Frame cells as the emulator reports the line-drawing characters.
constexpr std::string_view kHorizontal = "\u2500";
constexpr std::string_view kVertical = "\u2502";
constexpr std::string_view kTopLeft = "\u250c";
constexpr std::string_view kTopRight = "\u2510";
constexpr std::string_view kBottomLeft = "\u2514";
constexpr std::string_view kBottomRight = "\u2518";

struct Box {
  int x0, y0, x1, y1;
  std::string title;
};

Box Users(int /*cols*/, int rows) { return {0, 0, 20, rows - 1, " Users "}; }
Box ChatPanel(int cols, int rows) { return {21, 0, cols - 1, rows - 5, " Chat "}; }
Box Input(int cols, int rows) { return {21, rows - 4, cols - 1, rows - 1, " Type your message: "}; }
Box Profile(int cols, int rows) {
  int x0 = cols - cols / 6 >= 21 ? cols - cols / 3 : 50;
  return {x0, 0, cols - 1, rows - 5, " Profile "};
}

// The title as the frame shows it: from column x0 + 2, cut before it would pass
// column x1 - 2, so it holds x1 - x0 - 3 characters at most (" Chat " shows whole
// from a width of 31, the input line's title from 45).
std::string VisibleTitle(const Box& b) {
  int room = std::max(0, b.x1 - b.x0 - 3);
  return b.title.substr(0, std::min<size_t>(b.title.size(), static_cast<size_t>(room)));
}

// What is wrong with the frame of `b` on the screen; empty when it is all there.
std::string FrameErrors(const Program& p, const Box& b) {
  std::ostringstream err;
  auto expect = [&](int x, int y, std::string_view want) {
    std::string got = p.CellAt(x, y).chars;
    if (got != want) err << "(" << x << "," << y << ") is '" << got << "' not '" << want << "'; ";
  };
  expect(b.x0, b.y0, kTopLeft);
  expect(b.x1, b.y0, kTopRight);
  expect(b.x0, b.y1, kBottomLeft);
  expect(b.x1, b.y1, kBottomRight);
  std::string title = VisibleTitle(b);
  int title_end = b.x0 + 2 + static_cast<int>(title.size());
  for (int x = b.x0 + 1; x < b.x1; ++x) {
    if (x < b.x0 + 2 || x >= title_end) expect(x, b.y0, kHorizontal);
    expect(x, b.y1, kHorizontal);
  }
  for (int y = b.y0 + 1; y < b.y1; ++y) {
    expect(b.x0, y, kVertical);
    expect(b.x1, y, kVertical);
  }
  if (!title.empty() && p.Text(b.x0 + 2, b.y0, static_cast<int>(title.size())) != title)
    err << "title '" << p.Text(b.x0 + 2, b.y0, static_cast<int>(title.size())) << "' not '"
        << title << "'; ";
  return err.str();
}

// What is not blank in the text area of `b`.
std::string NonBlankInside(const Program& p, const Box& b) {
  std::ostringstream err;
  for (int y = b.y0 + 1; y < b.y1; ++y)
    for (int x = b.x0 + 1; x < b.x1; ++x)
      if (p.CellAt(x, y).chars != " ") err << "(" << x << "," << y << ")='" << p.CellAt(x, y).chars << "' ";
  return err.str();
}

bool LayoutShown(const Program& p, int cols, int rows) {
  return FrameErrors(p, Users(cols, rows)).empty() && FrameErrors(p, ChatPanel(cols, rows)).empty() &&
         FrameErrors(p, Input(cols, rows)).empty();
}

std::string LayoutErrors(const Program& p, int cols, int rows) {
  return "users: " + FrameErrors(p, Users(cols, rows)) + "\nchat: " + FrameErrors(p, ChatPanel(cols, rows)) +
         "\ninput: " + FrameErrors(p, Input(cols, rows)) + "\n" + p.ScreenDump();
}

// Standard error lines that are log lines ("yyyy/mm/dd hh:mm:ss text"), as texts.
std::vector<std::string> LogTexts(const std::string& err) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";  // d: a decimal digit
  std::vector<std::string> out;
  for (const auto& line : Lines(err)) {
    if (line.size() < kShape.size()) continue;
    bool match = true;
    for (size_t i = 0; i < kShape.size() && match; ++i)
      match = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kShape[i];
    if (match) out.push_back(line.substr(kShape.size()));
  }
  return out;
}

size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class ConsoleE2eTest : public ::testing::Test {
 protected:
  ConsoleE2eTest() {
    // Two contacts without avatars: "Error loading image: ..." goes to standard
    // output, which is fine here.
    tree_.AddContact("alice");
    tree_.AddContact("bob");
  }

  std::unique_ptr<Program> Start(int cols = 80, int rows = 24) {
    Options o;
    o.argv = {CHAT_BINARY};
    o.cwd = tree_.Path();
    o.cols = cols;
    o.rows = rows;
    std::string error;
    auto p = Program::Start(o, &error);
    EXPECT_TRUE(p) << error;
    return p;
  }

  // Starts at 80 x 24 and waits for the three frames.
  std::unique_ptr<Program> StartShown(int cols = 80, int rows = 24) {
    auto p = Start(cols, rows);
    if (p && !p->WaitFor([&] { return LayoutShown(*p, cols, rows); })) {
      ADD_FAILURE() << "layout never shown\n" << LayoutErrors(*p, cols, rows) << "stderr: " << p->Stderr();
      return nullptr;
    }
    return p;
  }

  // After the program has ended: the emulator back on the main screen with the
  // cursor shown, and the terminal modes as they were before the start.
  void ExpectTerminalRestored(const Program& p) {
    EXPECT_TRUE(p.WaitFor([&] { return !p.AltScreen() && p.CursorVisible(); })) << p.ScreenDump();
    auto modes = p.TerminalModes();
    ASSERT_TRUE(modes);
    EXPECT_TRUE(SameModes(*modes, p.InitialModes()))
        << "now " << DescribeModes(*modes) << "\nwas " << DescribeModes(p.InitialModes());
  }

  FixtureTree tree_;
};

TEST_F(ConsoleE2eTest, FramesAndTitlesAtEachSize) {
  struct Case {
    int cols, rows;
  };
  // 80 x 24 is the everyday screen; 24 x 6 the smallest that works, where the
  // titles of the chat panel and the input line are cut away entirely; at 30 and 44
  // columns the chat panel's and the input line's titles lose their last character.
  for (Case c : {Case{80, 24}, Case{24, 6}, Case{120, 40}, Case{30, 10}, Case{31, 10}, Case{44, 8},
                 Case{45, 8}}) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    auto p = StartShown(c.cols, c.rows);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->AltScreen());
    EXPECT_TRUE(p->WaitFor([&] { return p->CursorVisible() && p->CursorPos() == std::pair{22, c.rows - 3}; }))
        << "cursor " << p->CursorPos().first << "," << p->CursorPos().second;
    EXPECT_EQ(NonBlankInside(*p, Input(c.cols, c.rows)), "");
    EXPECT_FALSE(p->Status()) << p->Status()->Describe() << "\n" << p->Stderr();
  }
}

TEST_F(ConsoleE2eTest, ExactCornersAndTitlesAt80x24) {
  auto p = StartShown();
  ASSERT_TRUE(p);
  // The layout's own example, cell by cell where the frames meet.
  EXPECT_EQ(p->CellAt(20, 0).chars, kTopRight);
  EXPECT_EQ(p->CellAt(21, 0).chars, kTopLeft);
  EXPECT_EQ(p->CellAt(20, 23).chars, kBottomRight);
  EXPECT_EQ(p->CellAt(21, 19).chars, kBottomLeft);
  EXPECT_EQ(p->CellAt(21, 20).chars, kTopLeft);
  EXPECT_EQ(p->CellAt(79, 19).chars, kBottomRight);
  EXPECT_EQ(p->CellAt(79, 20).chars, kTopRight);
  EXPECT_EQ(p->Text(2, 0, 7), " Users ");
  EXPECT_EQ(p->Text(23, 0, 6), " Chat ");
  EXPECT_EQ(p->Text(23, 20, 20), " Type your message: ");
  // Frames and titles in the terminal's default colours.
  for (auto [x, y] : {std::pair{0, 0}, {3, 0}, {21, 5}, {24, 20}, {79, 23}}) {
    EXPECT_EQ(p->CellAt(x, y).fg, -1) << x << "," << y;
    EXPECT_FALSE(p->CellAt(x, y).reverse) << x << "," << y;
  }
}

TEST_F(ConsoleE2eTest, TabShowsAndHidesProfile) {
  auto p = StartShown();
  ASSERT_TRUE(p);
  p->SendKeys("abc");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 4) == "abc "; })) << p->ScreenDump();

  const Box profile = Profile(80, 24);
  ASSERT_EQ(profile.x0, 54);
  p->SendKeys(keys::kTab);
  // The selected contact's profile: below the avatar's six rows the name, the count
  // of an empty conversation and its file's size; nothing else.
  const auto profileText = [&] {
    std::string rows;
    for (int y = profile.y0 + 1; y < profile.y1; ++y) rows += p->Text(profile.x0 + 1, y, profile.x1 - profile.x0 - 1) + "|";
    return rows;
  };
  std::string want;
  for (const std::string line : {"", "", "", "", "", "", "alice", "", "Messages: 0 (0 yours)", "File: 16 bytes"})
    want += line + std::string(24 - line.size(), ' ') + "|";
  for (int y = 11; y < 19; ++y) want += std::string(24, ' ') + "|";
  ASSERT_TRUE(p->WaitFor([&] { return FrameErrors(*p, profile).empty() && profileText() == want; }))
      << FrameErrors(*p, profile) << "\n" << p->ScreenDump();
  EXPECT_EQ(p->Text(56, 0, 9), " Profile ");
  // The chat panel still stands to its left, and typing still goes to the input.
  EXPECT_EQ(p->CellAt(21, 0).chars, kTopLeft);
  EXPECT_EQ(p->Text(23, 0, 6), " Chat ");
  EXPECT_EQ(p->Text(22, 21, 4), "abc ");
  p->SendKeys("d");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 5) == "abcd "; })) << p->ScreenDump();

  // Hidden: the chat panel whole again, nothing left of the profile's frame.
  p->SendKeys(keys::kTab);
  ASSERT_TRUE(p->WaitFor([&] {
    return FrameErrors(*p, ChatPanel(80, 24)).empty() && NonBlankInside(*p, ChatPanel(80, 24)).empty();
  })) << FrameErrors(*p, ChatPanel(80, 24)) << "\n" << p->ScreenDump();
  EXPECT_FALSE(p->Find("Profile"));
  EXPECT_EQ(p->Text(22, 21, 5), "abcd ");

  // Shown again, for the same size.
  p->SendKeys(keys::kTab);
  ASSERT_TRUE(p->WaitFor([&] { return FrameErrors(*p, profile).empty(); })) << p->ScreenDump();
}

TEST_F(ConsoleE2eTest, ProfileAtOtherWidths) {
  struct Case {
    int cols;
    int x0;  // of the profile panel
  };
  // At 25 columns the panel's left frame falls inside the sidebar (which it covers);
  // at 31 it meets the chat panel's left frame.
  for (Case c : {Case{25, 17}, Case{31, 21}, Case{100, 67}}) {
    SCOPED_TRACE(std::to_string(c.cols) + " columns");
    auto p = StartShown(c.cols, 24);
    ASSERT_TRUE(p);
    ASSERT_EQ(Profile(c.cols, 24).x0, c.x0);
    p->SendKeys(keys::kTab);
    ASSERT_TRUE(p->WaitFor([&] { return FrameErrors(*p, Profile(c.cols, 24)).empty(); }))
        << FrameErrors(*p, Profile(c.cols, 24)) << "\n" << p->ScreenDump();
    EXPECT_EQ(FrameErrors(*p, Input(c.cols, 24)), "");
  }
}

TEST_F(ConsoleE2eTest, TabAtTheSmallestWidthChangesNothing) {
  auto p = StartShown(24, 6);
  ASSERT_TRUE(p);
  std::vector<std::string> before;
  for (int y = 0; y < 6; ++y) before.push_back(p->RowText(y));
  p->SendKeys(keys::kTab);
  p->SendKeys("z");  // the marker, in the input line's one-cell-wide text area
  ASSERT_TRUE(p->WaitFor([&] { return p->CellAt(22, 3).chars == "z"; })) << p->ScreenDump();
  for (int y = 0; y < 6; ++y) {
    if (y != 3) {
      EXPECT_EQ(p->RowText(y), before[static_cast<size_t>(y)]) << "row " << y;
    }
  }
  EXPECT_FALSE(p->Status());
}

TEST_F(ConsoleE2eTest, ResizeMovesTheFrames) {
  auto p = StartShown();
  ASSERT_TRUE(p);
  struct Size {
    int cols, rows;
  };
  for (Size s : {Size{100, 30}, Size{60, 20}, Size{24, 6}, Size{80, 24}}) {
    SCOPED_TRACE(std::to_string(s.cols) + "x" + std::to_string(s.rows));
    p->Resize(s.cols, s.rows);
    ASSERT_TRUE(p->WaitFor([&] { return LayoutShown(*p, s.cols, s.rows); }))
        << LayoutErrors(*p, s.cols, s.rows);
    EXPECT_FALSE(p->Status());
  }
  // Typing still reaches the input line after all that.
  p->SendKeys("ok");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 3) == "ok "; })) << p->ScreenDump();
}

TEST_F(ConsoleE2eTest, ProfileKeepsItsCornersThroughAResize) {
  auto p = StartShown();
  ASSERT_TRUE(p);
  p->SendKeys(keys::kTab);
  ASSERT_TRUE(p->WaitFor([&] { return FrameErrors(*p, Profile(80, 24)).empty(); })) << p->ScreenDump();
  p->Resize(120, 24);
  // Created at 80 columns, it stays at columns 54 to 79 in the middle of the chat
  // panel, which now reaches column 119.
  auto resized = [&] {
    return FrameErrors(*p, Users(120, 24)).empty() && FrameErrors(*p, Input(120, 24)).empty() &&
           FrameErrors(*p, Profile(80, 24)).empty() && p->CellAt(119, 0).chars == kTopRight &&
           p->CellAt(119, 19).chars == kBottomRight && p->CellAt(100, 0).chars == kHorizontal;
  };
  ASSERT_TRUE(p->WaitFor(resized)) << FrameErrors(*p, Profile(80, 24)) << "\n" << LayoutErrors(*p, 120, 24);
  EXPECT_EQ(p->Text(23, 0, 6), " Chat ");
  EXPECT_EQ(p->CellAt(21, 0).chars, kTopLeft);
  // Tab twice re-creates it for the current size.
  p->SendKeys(std::string(keys::kTab) + std::string(keys::kTab));
  const Box wide = Profile(120, 24);
  ASSERT_EQ(wide.x0, 80);
  ASSERT_TRUE(p->WaitFor([&] {
    return FrameErrors(*p, wide).empty() && p->CellAt(54, 0).chars == kHorizontal &&
           p->CellAt(54, 19).chars == kHorizontal && p->CellAt(54, 5).chars == " ";
  })) << FrameErrors(*p, wide) << "\n" << p->ScreenDump();
}

TEST_F(ConsoleE2eTest, ProfileOutsideANarrowScreenIsStillDeletedByTab) {
  auto p = StartShown();
  ASSERT_TRUE(p);
  p->SendKeys(keys::kTab);
  ASSERT_TRUE(p->WaitFor([&] { return FrameErrors(*p, Profile(80, 24)).empty(); })) << p->ScreenDump();
  // At 50 columns the panel (54 to 79) lies wholly outside the screen.
  p->Resize(50, 24);
  ASSERT_TRUE(p->WaitFor([&] { return LayoutShown(*p, 50, 24); })) << LayoutErrors(*p, 50, 24);
  EXPECT_FALSE(p->Status());
  p->SendKeys(keys::kTab);  // deletes the hidden panel
  p->SendKeys("m");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 2) == "m "; })) << p->ScreenDump();
  // Back at 80 columns no panel shows, until the next Tab makes one for 80 columns.
  p->Resize(80, 24);
  ASSERT_TRUE(p->WaitFor([&] { return LayoutShown(*p, 80, 24); })) << LayoutErrors(*p, 80, 24);
  EXPECT_FALSE(p->Find("Profile")) << p->ScreenDump();
  p->SendKeys(keys::kTab);
  ASSERT_TRUE(p->WaitFor([&] { return FrameErrors(*p, Profile(80, 24)).empty(); })) << p->ScreenDump();
}

TEST_F(ConsoleE2eTest, ManyResizesInARowEndAtTheLastSize) {
  auto p = StartShown();
  ASSERT_TRUE(p);
  for (int i = 0; i < 30; ++i) p->Resize(60 + i, 20 + i % 7);
  p->Resize(101, 33);
  ASSERT_TRUE(p->WaitFor([&] { return LayoutShown(*p, 101, 33); })) << LayoutErrors(*p, 101, 33);
  p->SendKeys("k");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 30, 2) == "k "; })) << p->ScreenDump();
  EXPECT_EQ(FrameErrors(*p, Input(101, 33)), "");
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(ConsoleE2eTest, TypedTextShowsInTheInputLine) {
  auto p = StartShown();
  ASSERT_TRUE(p);
  p->SendKeys("hello world");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 12) == "hello world "; })) << p->ScreenDump();
  EXPECT_TRUE(p->WaitFor([&] { return p->CursorVisible() && p->CursorPos() == std::pair{33, 21}; }));
  // Backspace edits; a non-ASCII letter takes one cell even with no locale set.
  p->SendKeys(std::string(keys::kBackspace) + "D \u00e9t\u00e9");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 16) == "hello worlD \u00e9t\u00e9 "; }))
      << p->ScreenDump();
  EXPECT_EQ(FrameErrors(*p, Input(80, 24)), "");
  EXPECT_TRUE(p->WaitFor([&] { return p->CursorVisible() && p->CursorPos() == std::pair{37, 21}; }));
}

TEST_F(ConsoleE2eTest, LongInputWrapsAndScrollsInsideTheInputLine) {
  auto p = StartShown();
  ASSERT_TRUE(p);
  // The text area is 57 cells wide and 2 rows high.
  const std::string a(57, 'a'), b(57, 'b');
  p->SendKeys(a + b.substr(0, 3));
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 57) == a && p->Text(22, 22, 4) == "bbb "; }))
      << p->ScreenDump();
  p->SendKeys(b.substr(3) + "ccc");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 57) == b && p->Text(22, 22, 4) == "ccc "; }))
      << p->ScreenDump();
  // Nothing spilled over the frames.
  EXPECT_EQ(FrameErrors(*p, Input(80, 24)), "");
  EXPECT_EQ(FrameErrors(*p, ChatPanel(80, 24)), "");
}

TEST_F(ConsoleE2eTest, KeysInOneBurstAreAllHandledInOrder) {
  auto p = StartShown();
  ASSERT_TRUE(p);
  // Typing, the profile shown, more typing, all in one write.
  p->SendKeys("abc" + std::string(keys::kTab) + "def");
  ASSERT_TRUE(p->WaitFor([&] {
    return p->Text(22, 21, 7) == "abcdef " && FrameErrors(*p, Profile(80, 24)).empty();
  })) << p->ScreenDump();
  // Ctrl+Q at the end of a burst still ends the program normally.
  p->SendKeys("ghi" + std::string(keys::kCtrlQ));
  auto st = p->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  ExpectTerminalRestored(*p);
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(ConsoleE2eTest, AltKeysReachTheEditorOnlyAsLineBreaks) {
  auto p = StartShown();
  ASSERT_TRUE(p);
  // Alt+Enter breaks the line at the cursor; Alt with a letter does nothing, which
  // the marker "d" typed after it shows.
  p->SendKeys("ab");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 3) == "ab "; })) << p->ScreenDump();
  p->SendKeys(keys::kAltEnter);
  p->SendKeys("c");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 22, 2) == "c "; })) << p->ScreenDump();
  p->SendKeys("\x1bx");
  p->SendKeys("d");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 22, 3) == "cd "; })) << p->ScreenDump();
  EXPECT_EQ(p->Text(22, 21, 3), "ab ");
  EXPECT_EQ(FrameErrors(*p, Input(80, 24)), "");
  EXPECT_EQ(NonBlankInside(*p, ChatPanel(80, 24)), "");
  EXPECT_FALSE(p->Status());
}

TEST_F(ConsoleE2eTest, MissingContactsDirectoryIsLoggedAndTheProgramRuns) {
  FixtureTree empty;
  Options o;
  o.argv = {CHAT_BINARY};
  o.cwd = empty.Path();
  std::string error;
  auto p = Program::Start(o, &error);
  ASSERT_TRUE(p) << error;
  ASSERT_TRUE(p->WaitFor([&] { return LayoutShown(*p, 80, 24); })) << LayoutErrors(*p, 80, 24);
  // The reason under "No Contacts", broken into the sidebar's 19 cells.
  const std::vector<std::string> reason = {"No Contacts", "open configs/", "servers/default/", "users: no such file",
                                           "or directory", ""};
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(1, 1, 11) == "No Contacts"; })) << p->ScreenDump();
  for (size_t i = 0; i < reason.size(); ++i) {
    const int row = 1 + static_cast<int>(i);
    EXPECT_EQ(p->Text(1, row, 19), reason[i] + std::string(19 - reason[i].size(), ' ')) << "row " << row;
  }
  p->SendKeys("still here");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 11) == "still here "; })) << p->ScreenDump();
  p->SendKeys(keys::kCtrlQ);
  auto st = p->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  auto logs = LogTexts(p->Stderr());
  ASSERT_EQ(logs.size(), 1u) << p->Stderr();
  EXPECT_THAT(logs[0], ::testing::StartsWith("Error reading contacts directory: "));
  ExpectTerminalRestored(*p);
}

TEST_F(ConsoleE2eTest, CtrlCAndCtrlZChangeNothing) {
  auto p = StartShown();
  ASSERT_TRUE(p);
  p->SendKeys("a");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 2) == "a "; })) << p->ScreenDump();
  std::vector<std::string> before;
  for (int y = 0; y < 24; ++y) before.push_back(p->RowText(y));
  const std::string before_input_left = p->Text(0, 21, 23);
  const std::string before_input_right = p->Text(24, 21, 56);

  p->SendKeys(keys::kCtrlC);
  p->SendKeys(keys::kCtrlZ);
  // The marker: once "b" shows, both keys have been handled before it.
  p->SendKeys("b");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 3) == "ab "; })) << p->ScreenDump();
  EXPECT_FALSE(p->Status()) << p->Status()->Describe();
  for (int y = 0; y < 24; ++y) {
    if (y != 21) {
      EXPECT_EQ(p->RowText(y), before[static_cast<size_t>(y)]) << "row " << y;
    }
  }
  EXPECT_EQ(p->Text(0, 21, 23), before_input_left);
  EXPECT_EQ(p->Text(24, 21, 56), before_input_right);
  EXPECT_TRUE(p->AltScreen());
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(ConsoleE2eTest, CtrlQExitsWithTheTerminalRestored) {
  auto p = StartShown();
  ASSERT_TRUE(p);
  p->SendKeys("typed");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 6) == "typed "; })) << p->ScreenDump();
  p->SendKeys(keys::kCtrlQ);
  auto st = p->WaitExit();
  ASSERT_TRUE(st) << "still running\n" << p->ScreenDump();
  EXPECT_TRUE(st->exited) << st->Describe();
  EXPECT_EQ(st->code, 0);
  ExpectTerminalRestored(*p);
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(ConsoleE2eTest, QuittingWritesNothingToStandardOutput) {
  // Standard output carries only graphics commands and picture errors; the console
  // speaks to the terminal device alone, and no pass runs after Ctrl+Q.
  auto p = StartShown();
  ASSERT_TRUE(p);
  // A resize and the profile panel give the console passes of every kind.
  p->Resize(90, 30);
  ASSERT_TRUE(p->WaitFor([&] { return LayoutShown(*p, 90, 30); })) << LayoutErrors(*p, 90, 30);
  p->SendKeys(std::string(keys::kTab) + "x");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 27, 2) == "x " && p->Find(" Profile "); }))
      << p->ScreenDump();
  const std::string before = p->Stdout();
  p->SendKeys(keys::kCtrlQ);
  auto st = p->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  const std::string after = p->Stdout();
  ASSERT_TRUE(after.starts_with(before));
  std::string extra;
  for (unsigned char c : after.substr(before.size())) {
    char buf[8];
    std::snprintf(buf, sizeof buf, c < 32 || c > 126 ? "\\x%02x" : "%c", c);
    extra += buf;
  }
  EXPECT_EQ(extra, "") << "written to standard output while quitting";
}

TEST_F(ConsoleE2eTest, TextWrittenOntoTheTerminalIsRepaintedOver) {
  // As a user starts it: standard output (and standard error) is the terminal itself,
  // so the picture errors of the missing avatars, and the log line of a missing
  // conversation file, land on the screen; the console then repaints every cell and
  // the layout stands whole, without a stray character.
  for (bool with_stderr : {false, true}) {
    SCOPED_TRACE(with_stderr ? "standard output and error" : "standard output");
    FixtureTree tree;
    tree.MakeDir(std::string(FixtureTree::kUsersDir) + "/alice");  // no messages.json
    tree.AddContact("bob");
    Options o;
    o.argv = {CHAT_BINARY};
    o.cwd = tree.Path();
    o.stdout_mode = StdoutMode::kTerminal;
    o.stderr_on_terminal = with_stderr;
    o.answers = TerminalAnswers::Kitty();  // pictures, and so their errors, on the screen
    std::string error;
    auto p = Program::Start(o, &error);
    ASSERT_TRUE(p) << error;
    auto healed = [&](int cols) {
      if (!LayoutShown(*p, cols, 24) || p->Find("Error") || p->Find("image") || p->Find("chat file"))
        return false;
      for (const Box& b : {ChatPanel(cols, 24), Input(cols, 24)})
        if (!NonBlankInside(*p, b).empty()) return false;
      return p->Text(1, 2, 19) == "    alice          " && p->Text(1, 4, 19) == "    bob            ";
    };
    ASSERT_TRUE(p->WaitFor([&] { return healed(80); })) << LayoutErrors(*p, 80, 24);
    // The picture errors did reach the terminal before they were painted over; the
    // log line of the missing conversation waits until the terminal is restored.
    EXPECT_THAT(p->TerminalOutput(), HasSubstr("Error loading image: "));
    EXPECT_THAT(p->TerminalOutput(), ::testing::Not(HasSubstr("Error reading chat file: ")));
    // A resize redraws both panels, which print the errors again.
    p->Resize(90, 24);
    ASSERT_TRUE(p->WaitFor([&] { return healed(90); })) << LayoutErrors(*p, 90, 24);
    p->SendKeys(keys::kCtrlQ);
    auto st = p->WaitExit();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    ExpectTerminalRestored(*p);
    if (with_stderr) {
      const std::string out = p->TerminalOutput();
      const size_t line = out.find("Error reading chat file: ");
      EXPECT_NE(line, std::string::npos);
      EXPECT_GT(line, out.rfind("\x1b[?1049l"));
    }
  }
}

TEST_F(ConsoleE2eTest, TerminalTypesAndLocales) {
  struct Case {
    std::map<std::string, std::string> env;  // over the default TERM=xterm-256color
    std::string failure;  // empty: the program runs
  };
  const Case cases[] = {
      {{{"TERM", "xterm-kitty"}}, ""},
      {{{"TERM", "xterm"}}, ""},
      {{{"TERM", "screen"}}, ""},
      {{{"TERM", "linux"}}, ""},
      {{{"TERM", "vt100"}}, ""},
      {{{"LC_ALL", "C"}}, ""},
      {{{"LANG", "C.UTF-8"}}, ""},
      {{{"LC_ALL", "POSIX"}, {"LANG", "C.UTF-8"}}, ""},
      {{{"TERM", ""}}, "TERM is not set"},
      {{{"TERM", "dumb"}}, "terminal type \"dumb\" cannot move the cursor"},
      {{{"TERM", "no-such-terminal"}}, "terminal type \"no-such-terminal\" is not known"},
  };
  for (const Case& c : cases) {
    Options o;
    o.argv = {CHAT_BINARY};
    o.cwd = tree_.Path();
    std::string trace;
    for (const auto& [k, v] : c.env) {
      trace += k + "=" + v + " ";
      if (k == "TERM" && v.empty())
        o.env.erase(k);
      else
        o.env[k] = v;
    }
    SCOPED_TRACE(trace);
    std::string error;
    auto p = Program::Start(o, &error);
    ASSERT_TRUE(p) << error;
    if (c.failure.empty()) {
      ASSERT_TRUE(p->WaitFor([&] { return LayoutShown(*p, 80, 24); })) << LayoutErrors(*p, 80, 24);
      p->SendKeys("\u00e9t\u00e9 \u2603");
      ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 6) == "\u00e9t\u00e9 \u2603 "; }))
          << p->ScreenDump();
      p->SendKeys(keys::kCtrlQ);
      auto st = p->WaitExit();
      ASSERT_TRUE(st);
      EXPECT_EQ(st->code, 0);
      EXPECT_EQ(p->Stderr(), "");
      ExpectTerminalRestored(*p);
    } else {
      // An open failure leaves the terminal untouched: not one byte is written to it.
      auto st = p->WaitExit();
      ASSERT_TRUE(st);
      EXPECT_EQ(st->code, 2);
      EXPECT_EQ(LogTexts(p->Stderr()), std::vector<std::string>{c.failure}) << p->Stderr();
      EXPECT_EQ(Count(p->Stderr(), c.failure), 2u) << p->Stderr();
      EXPECT_EQ(p->TerminalOutput(), "");
      auto modes = p->TerminalModes();
      ASSERT_TRUE(modes);
      EXPECT_TRUE(SameModes(*modes, p->InitialModes()));
    }
  }
}

TEST_F(ConsoleE2eTest, NoControllingTerminalEndsWithOneLogLine) {
  Options o;
  o.argv = {CHAT_BINARY};
  o.cwd = tree_.Path();
  o.controlling_terminal = false;
  o.stdin_mode = StdinMode::kDevNull;
  o.stdout_mode = StdoutMode::kPipe;
  std::string error;
  auto p = Program::Start(o, &error);
  ASSERT_TRUE(p) << error;
  auto st = p->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited) << st->Describe();
  EXPECT_EQ(st->code, 2);
  std::string err = p->Stderr();
  auto logs = LogTexts(err);
  ASSERT_EQ(logs.size(), 1u) << err;
  EXPECT_FALSE(logs[0].empty());
  EXPECT_EQ(Count(err, logs[0]), 2u) << err;
  // The screen was never taken over: no escape sequence on standard output.
  EXPECT_EQ(p->Stdout().find('\x1b'), std::string::npos);
}

TEST_F(ConsoleE2eTest, EndedFromOutsideRestoresTheTerminal) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    auto p = StartShown();
    ASSERT_TRUE(p);
    p->Signal(sig);
    auto st = p->WaitExit();
    ASSERT_TRUE(st) << "still running\n" << p->ScreenDump();
    // Either way of dying is fine as long as it is this signal's doing, not a crash.
    if (st->exited) {
      EXPECT_NE(st->code, 0);
    } else {
      EXPECT_EQ(st->signal, sig) << st->Describe();
    }
    ExpectTerminalRestored(*p);
  }
}

// The terminal's cursor shows where the next character goes in the input line: the
// 57 x 2 text area of 80 x 24 starts at column 22 of row 21.
TEST_F(ConsoleE2eTest, TheCursorShowsAtTheEditingPosition) {
  auto p = StartShown();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor([&] { return p->CursorVisible() && p->CursorPos() == std::pair{22, 21}; }))
      << p->ScreenDump() << "cursor " << p->CursorPos().first << "," << p->CursorPos().second;
  struct Step {
    const char* what;
    std::string keys;
    std::string input;  // the text area's first row, the first 8 cells
    std::pair<int, int> cursor;
  };
  const std::string left = "\x1b[D", right = "\x1b[C", up = "\x1b[A", down = "\x1b[B";
  const std::string home = "\x1b[H", end = "\x1b[F";
  const Step steps[] = {
      {"typing", "hello", "hello   ", {27, 21}},
      {"left twice", left + left, "hello   ", {25, 21}},
      {"typing in the middle", "X", "helXlo  ", {26, 21}},
      {"home", home, "helXlo  ", {22, 21}},
      {"right", right, "helXlo  ", {23, 21}},
      {"end", end, "helXlo  ", {28, 21}},
      {"a CJK character, two cells", "\u4e2d", "helXlo\u4e2d", {30, 21}},
      {"a line break", std::string(keys::kAltEnter) + "ab", "helXlo\u4e2d", {24, 22}},
      {"up to the first line", up, "helXlo\u4e2d", {24, 21}},
      {"down again, then home", down + home, "helXlo\u4e2d", {22, 22}},
      {"end of the second line", end, "helXlo\u4e2d", {24, 22}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    p->SendKeys(s.keys);
    EXPECT_TRUE(p->WaitFor([&] {
      return p->Text(22, 21, 8) == s.input && p->CursorVisible() && p->CursorPos() == s.cursor;
    })) << p->ScreenDump() << "cursor " << p->CursorPos().first << "," << p->CursorPos().second;
  }
  EXPECT_EQ(p->Text(22, 22, 3), "ab ");
}

// A draft longer than a row wraps, and the cursor follows it to the next row and
// stays at the end through scrolling.
TEST_F(ConsoleE2eTest, TheCursorFollowsAWrappedDraft) {
  auto p = StartShown();
  ASSERT_TRUE(p);
  p->SendKeys(std::string(57, 'a'));
  ASSERT_TRUE(p->WaitFor([&] { return p->CursorVisible() && p->CursorPos() == std::pair{22, 22}; }))
      << p->ScreenDump() << "cursor " << p->CursorPos().first << "," << p->CursorPos().second;
  p->SendKeys(std::string(60, 'b'));
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 22, 4) == "bbb " && p->CursorPos() == std::pair{25, 22}; }))
      << p->ScreenDump() << "cursor " << p->CursorPos().first << "," << p->CursorPos().second;
  EXPECT_TRUE(p->CursorVisible());
}

// After a resize the cursor is where the input line now is; under "Terminal too
// small" it is hidden, and it comes back when the screen grows again.
TEST_F(ConsoleE2eTest, TheCursorFollowsAResizeAndHidesWhenTooSmall) {
  auto p = StartShown();
  ASSERT_TRUE(p);
  p->SendKeys("abc");
  ASSERT_TRUE(p->WaitFor([&] { return p->CursorVisible() && p->CursorPos() == std::pair{25, 21}; }))
      << p->ScreenDump();
  struct Case {
    int cols, rows;
    bool visible;
    std::pair<int, int> cursor;  // when visible
  };
  for (Case c : {Case{100, 30, true, {25, 27}}, Case{23, 6, false, {}}, Case{24, 5, false, {}},
                 Case{30, 10, true, {25, 7}}, Case{80, 24, true, {25, 21}}}) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    p->Resize(c.cols, c.rows);
    if (c.visible) {
      EXPECT_TRUE(p->WaitFor([&] {
        return LayoutShown(*p, c.cols, c.rows) && p->CursorVisible() && p->CursorPos() == c.cursor;
      })) << p->ScreenDump() << "cursor " << p->CursorPos().first << "," << p->CursorPos().second;
    } else {
      EXPECT_TRUE(p->WaitFor([&] { return p->Find("Terminal too small").has_value() && !p->CursorVisible(); }))
          << p->ScreenDump();
    }
  }
  // Nothing was lost, and typing goes on at the cursor.
  p->SendKeys("d");
  EXPECT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 5) == "abcd " && p->CursorPos() == std::pair{26, 21}; }))
      << p->ScreenDump();
}

}  // namespace
}  // namespace e2e
