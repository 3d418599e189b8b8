// The text model and the default line editor of a view.
#include "pkg/console/view.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/console/console.h"
#include "pkg/console/fake_backend.h"

namespace console {
namespace {

// A console on a 40 x 12 fake terminal with one view "v" at (0, 0)-(11, 4): a text
// area of 10 x 3 cells.
struct Fixture {
  FakeBackend* fake;
  std::unique_ptr<Gui> gui;
  View* v;

  explicit Fixture(int x1 = 11, int y1 = 4) {
    auto backend = std::make_unique<FakeBackend>(40, 12);
    fake = backend.get();
    gui = std::make_unique<Gui>(std::move(backend));
    v = gui->SetView("v", 0, 0, x1, y1).first;
  }
  // Row r of the drawn text area.
  std::string AreaRow(int r) {
    EXPECT_FALSE(gui->RunPass());
    return fake->RowText(v->Y0() + 1 + r, v->X0() + 1, v->X1());
  }
};

struct TextCase {
  const char* name;
  std::vector<std::string> writes;
  std::string buffer;
  std::vector<int> cells;  // LineCells of each line
};

TEST(ViewText, WritesReadBack) {
  const std::vector<TextCase> cases = {
      {"nothing", {}, "", {}},
      {"empty write", {""}, "", {}},
      {"one line", {"hello"}, "hello\n", {5}},
      {"leading newline only makes the first line", {"\n"}, "\n", {0}},
      {"two newlines then a name: the name is on line 1", {"\n\n", "name"}, "\nname\n", {0, 4}},
      {"trailing newline opens a line", {"a\n"}, "a\n\n", {1, 0}},
      {"writes continue the last line", {"ab", "cd\nef", "g"}, "abcd\nefg\n", {4, 3}},
      {"carriage return empties the last line", {"one\ntwo\rxy"}, "one\nxy\n", {3, 2}},
      {"carriage return on an empty view makes one line", {"\r"}, "\n", {0}},
      {"colour sequences take no cell", {"\x1b[33ma\x1b[0mb\x1b[7;36mc\x1b[m"}, "abc\n", {3}},
      {"tab and control characters are one cell each", {"a\tb\x01\x7f"}, "a\tb\x01\x7f\n", {5}},
      {"nul reads as a blank", {std::string("a\0b", 3)}, "a b\n", {3}},
      {"utf-8, one cell per character", {"w\xC3\xB6rld \xE2\x82\xAC\xF0\x9F\x98\x80"},
       "w\xC3\xB6rld \xE2\x82\xAC\xF0\x9F\x98\x80\n", {8}},
      {"invalid utf-8 becomes a replacement", {"a\xff" "b"}, "a\xEF\xBF\xBD" "b\n", {3}},
      {"other escape sequences are text", {"\x1b[2J"}, "\x1b[2J\n", {4}},
      {"unterminated colour sequence is text", {"\x1b[33"}, "\x1b[33\n", {4}},
  };
  for (const TextCase& c : cases) {
    Fixture f;
    for (const std::string& w : c.writes) f.v->Write(w);
    EXPECT_EQ(f.v->Buffer(), c.buffer) << c.name;
    ASSERT_EQ(f.v->LineCount(), static_cast<int>(c.cells.size())) << c.name;
    for (size_t i = 0; i < c.cells.size(); ++i) {
      EXPECT_EQ(f.v->LineCells(static_cast<int>(i)), c.cells[i]) << c.name << " line " << i;
    }
  }
}

TEST(ViewText, ClearEmptiesTextButKeepsColours) {
  Fixture f;
  f.v->Write("\x1b[36m");
  f.v->Write("a\x1b[7mb");
  f.v->Clear();
  EXPECT_EQ(f.v->Buffer(), "");
  EXPECT_EQ(f.v->LineCount(), 0);
  f.v->Write("c\x1b[0md\x1b[31;7me");
  ASSERT_FALSE(f.gui->RunPass());
  const int y = 1;
  EXPECT_EQ(f.fake->RowText(y, 1, 4), "cde");
  // Colours carried over the previous write and over the clearing.
  EXPECT_EQ(f.fake->At(1, y), (Cell{U'c', 6, true}));
  EXPECT_EQ(f.fake->At(2, y), (Cell{U'd', kDefaultColor, false}));
  EXPECT_EQ(f.fake->At(3, y), (Cell{U'e', 1, true}));
  EXPECT_EQ(f.fake->At(4, y), Cell{});
}

TEST(ViewText, ControlCharactersShowAsOneBlankCell) {
  Fixture f;
  f.v->Write("\x1b[33ma\tb\x02" "c");
  EXPECT_EQ(f.AreaRow(0), "a b c     ");
  EXPECT_EQ(f.fake->At(2, 1), (Cell{U' ', 3, false}));  // the tab keeps the colour
}

struct DrawCase {
  const char* name;
  bool wrap;
  bool autoscroll;
  std::string text;
  std::vector<std::string> rows;  // the 3 rows of the 10-cell text area
};

TEST(ViewDraw, WrapAndAutoscroll) {
  const std::vector<DrawCase> cases = {
      {"long line cut", false, false, "abcdefghijKLM", {"abcdefghij", "          ", "          "}},
      {"long line wrapped", true, false, "abcdefghijKLM", {"abcdefghij", "KLM       ", "          "}},
      {"wrapped, more rows than the area, no auto-scroll", true, false,
       "0123456789abcdefghij\nx\ny", {"0123456789", "abcdefghij", "x         "}},
      {"wrapped with auto-scroll: last rows fill the area", true, true,
       "0123456789abcdefghij\nx\ny", {"abcdefghij", "x         ", "y         "}},
      {"auto-scroll without wrap counts lines", false, true, "1\n2\n3\n4\n5", {"3", "4", "5"}},
      {"auto-scroll with fewer rows leaves the origin", false, true, "1\n2", {"1", "2", ""}},
      {"two leading newlines: the name on line 1", false, false, "\n\nname", {"", "name", ""}},
  };
  for (const DrawCase& c : cases) {
    Fixture f;
    f.v->wrap = c.wrap;
    f.v->autoscroll = c.autoscroll;
    f.v->Write(c.text);
    for (int r = 0; r < 3; ++r) {
      std::string want = c.rows[static_cast<size_t>(r)];
      want.resize(10, ' ');
      EXPECT_EQ(f.AreaRow(r), want) << c.name << " row " << r;
    }
  }
}

TEST(ViewDraw, WrappedRowsMeasureTextAsADrawnViewWrapsIt) {
  struct Case {
    const char* text;
    int width;
    std::vector<int> rows;
  } cases[] = {
      // Tabs take a cell each, colours none; exactly the width is one row.
      {"\t\t\x1b[33mabc\x1b[0m\nxxxxxxxxxx\n\n", 4, {2, 3, 1, 1}},
      {"abcd\nabcde", 4, {1, 2}},
      {"abcdef\rxy", 4, {1}},  // the carriage return empties the line
      {"", 4, {}},
      {"abcdef", 0, {1}},  // no width: nothing wraps
  };
  for (const auto& c : cases) EXPECT_EQ(View::WrappedRows(c.text, c.width), c.rows) << c.text;
  // The same text drawn: the second line starts on the row the first one's count gives.
  Fixture f;
  f.v->wrap = true;
  f.v->Write("0123456789abc\nnext");
  EXPECT_EQ(View::WrappedRows("0123456789abc\nnext", f.v->InnerWidth()), (std::vector<int>{2, 1}));
  EXPECT_EQ(f.AreaRow(2), "next      ");
}

TEST(ViewDraw, OriginScrollsAndTextIsRewrappedAfterNewCorners) {
  Fixture f;
  f.v->Write("l0\nl1\nl2\nl3\nl4");
  ASSERT_FALSE(f.v->SetOrigin(1, 2));
  EXPECT_EQ(f.AreaRow(0), "2         ");
  EXPECT_EQ(f.AreaRow(2), "4         ");
  EXPECT_TRUE(f.v->SetOrigin(-1, 0));

  Fixture g;
  g.v->wrap = true;
  g.v->Write("abcdefghijklmno");
  EXPECT_EQ(g.AreaRow(1), "klmno     ");
  ASSERT_FALSE(g.gui->SetView("v", 0, 0, 6, 4).second);  // text area now 5 wide
  ASSERT_FALSE(g.gui->RunPass());
  EXPECT_EQ(g.fake->RowText(1, 1, 6), "abcde");
  EXPECT_EQ(g.fake->RowText(2, 1, 6), "fghij");
  EXPECT_EQ(g.fake->RowText(3, 1, 6), "klmno");
}

struct RowCase {
  const char* name;
  int width, height;  // the text area of the next draw
  bool wrap, autoscroll;
  std::vector<int> cells;  // cells of each line; the first is not empty
  std::vector<int> rows;   // RowOfLine of each line
};

// RowOfLine answers for the area of the next draw while the view still has its
// old corners (a 30 x 10 area), and the draw then shows each line's start there.
TEST(ViewDraw, RowOfLineIsWhereTheNextDrawShowsTheLine) {
  const std::vector<RowCase> cases = {
      {"lines that fit", 57, 18, true, true, {10, 5, 0, 10, 5, 0, 0}, {0, 1, 2, 3, 4, 5, 6}},
      {"a line of 120 cells in 57 takes three rows", 57, 18, true, true, {10, 120, 0, 10},
       {0, 1, 4, 5}},
      {"exactly as wide as the area: one row", 57, 18, true, true, {57, 58}, {0, 1}},
      {"taller than the area: the last rows fill it", 10, 3, true, true, {1, 1, 1, 1, 1},
       {-2, -1, 0, 1, 2}},
      {"wrapped rows push earlier lines out", 10, 3, true, true, {25, 1}, {-1, 2}},
      {"without auto-scroll nothing moves", 10, 3, true, false, {1, 1, 1, 1, 1}, {0, 1, 2, 3, 4}},
      {"without wrap a long line is one row", 10, 3, false, true, {100, 1}, {0, 1}},
      {"without wrap auto-scroll counts lines", 10, 3, false, true, {100, 1, 1, 1}, {-1, 0, 1, 2}},
      {"no rows at all: everything above", 1, 0, true, true, {3, 1}, {-4, -1}},
  };
  for (const RowCase& c : cases) {
    auto backend = std::make_unique<FakeBackend>(80, 24);
    FakeBackend* fake = backend.get();
    Gui gui(std::move(backend));
    View* v = gui.SetView("v", 0, 0, 31, 11).first;
    v->wrap = c.wrap;
    v->autoscroll = c.autoscroll;
    std::string text;
    for (size_t i = 0; i < c.cells.size(); ++i) {
      if (i > 0) text += '\n';
      text.append(static_cast<size_t>(c.cells[i]), static_cast<char>('a' + i));
    }
    v->Write(text);
    ASSERT_EQ(v->LineCount(), static_cast<int>(c.cells.size())) << c.name;
    std::vector<int> rows;
    for (int i = 0; i < v->LineCount(); ++i) rows.push_back(v->RowOfLine(i, c.width, c.height));
    EXPECT_EQ(rows, c.rows) << c.name;

    ASSERT_FALSE(gui.SetView("v", 0, 0, c.width + 1, c.height + 1).second);
    ASSERT_FALSE(gui.RunPass()) << c.name;
    for (size_t i = 0; i < c.cells.size(); ++i) {
      if (c.cells[i] == 0 || rows[i] < 0 || rows[i] >= c.height) continue;
      const std::string shown = fake->RowText(1 + rows[i], 1, 2);
      EXPECT_EQ(shown, std::string(1, static_cast<char>('a' + i))) << c.name << " line " << i;
    }
  }
}

TEST(ViewCursor, RefusedWithoutCells) {
  Fixture f;
  EXPECT_FALSE(f.v->SetCursor(0, 0));
  EXPECT_FALSE(f.v->SetCursor(9, 2));
  EXPECT_TRUE(f.v->SetCursor(10, 0));
  EXPECT_TRUE(f.v->SetCursor(0, -1));
  Fixture flat(11, 1);  // text area 10 x 0
  EXPECT_TRUE(flat.v->SetCursor(0, 0));
  EXPECT_FALSE(flat.v->SetOrigin(0, 0));
}

// Keys for the editor tables.
KeyEvent Ch(char32_t c) { return KeyEvent{0, c, Modifier::None}; }
KeyEvent AltCh(char32_t c) { return KeyEvent{0, c, Modifier::Alt}; }
KeyEvent Code(Key k) { return KeyEvent{k, 0, Modifier::None}; }
const KeyEvent kAltEnter{KeyEnter, 0, Modifier::Alt};
const KeyEvent kLeft = Code(KeyArrowLeft);
const KeyEvent kRight = Code(KeyArrowRight);
const KeyEvent kUp = Code(KeyArrowUp);
const KeyEvent kDown = Code(KeyArrowDown);

std::vector<KeyEvent> Typed(std::string_view s) {
  std::vector<KeyEvent> out;
  for (char c : s) out.push_back(Ch(static_cast<unsigned char>(c)));
  return out;
}
std::vector<KeyEvent> operator+(std::vector<KeyEvent> a, const std::vector<KeyEvent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct EditCase {
  const char* name;
  std::vector<KeyEvent> keys;
  std::string buffer;
};

TEST(ViewEditor, KeyTable) {
  const std::vector<EditCase> cases = {
      {"typing inserts", Typed("abc"), "abc\n"},
      {"typing at the cursor inserts", Typed("abc") + std::vector{kLeft, kLeft, Ch('X')}, "aXbc\n"},
      {"utf-8 characters", {Ch(0xE9), Ch(0x1F600)}, "\xC3\xA9\xF0\x9F\x98\x80\n"},
      {"insert switches overwrite on", Typed("abc") + std::vector{kLeft, kLeft, Code(KeyInsert), Ch('X'), Ch('Y'), Ch('Z')},
       "aXYZ\n"},
      {"insert twice is insert mode again", Typed("abc") + std::vector{Code(KeyInsert), Code(KeyInsert), kLeft, Ch('X')},
       "abXc\n"},
      {"space key writes a blank", {Ch('a'), Code(KeySpace), Ch('b')}, "a b\n"},
      {"backspace 8", Typed("abc") + std::vector{Code(KeyBackspace)}, "ab\n"},
      {"backspace 127", Typed("abc") + std::vector{kLeft, Code(KeyBackspace2)}, "ac\n"},
      {"backspace at line start joins", Typed("ab") + std::vector{kAltEnter} + Typed("cd") + std::vector{kLeft, kLeft, Code(KeyBackspace2)},
       "abcd\n"},
      {"backspace at the very start does nothing", Typed("ab") + std::vector{kLeft, kLeft, Code(KeyBackspace)}, "ab\n"},
      {"delete at the cursor", Typed("abc") + std::vector{kLeft, kLeft, Code(KeyDelete)}, "ac\n"},
      {"delete at line end joins the next line",
       Typed("ab") + std::vector{kAltEnter} + Typed("cd") + std::vector{kLeft, kLeft, kLeft, Code(KeyDelete)}, "abcd\n"},
      {"delete at the end of the text does nothing", Typed("ab") + std::vector{Code(KeyDelete)}, "ab\n"},
      {"alt-enter breaks the line at the cursor", Typed("abcd") + std::vector{kLeft, kLeft, kAltEnter, Ch('X')},
       "ab\nXcd\n"},
      {"alt-enter on an empty view", {kAltEnter}, "\n\n"},
      {"enter without alt does nothing", Typed("ab") + std::vector{Code(KeyEnter)}, "ab\n"},
      {"alt-letter does nothing", {Ch('a'), AltCh('x'), AltCh(U'é')}, "a\n"},
      {"other keys do nothing",
       Typed("ab") + std::vector{Code(KeyHome), Code(KeyEnd), Code(KeyPgup), Code(KeyPgdn), Code(KeyF1), Code(KeyF12),
                                 Code(KeyCtrlA), Code(KeyTab), Code(KeyEsc), Code(KeyCtrlC), Ch('X')},
       "abX\n"},
      {"control characters are not typed", {Ch('a'), Ch(U'\t'), Ch(0x1b), Ch(0x85), Ch(0xD800), Ch(0x110000)}, "a\n"},
      {"left wraps to the end of the previous line",
       Typed("ab") + std::vector{kAltEnter, kLeft, Ch('X')}, "abX\n\n"},
      {"right wraps to the start of the next line",
       Typed("ab") + std::vector{kAltEnter} + Typed("cd") + std::vector{kUp, kRight, Ch('X')}, "ab\nXcd\n"},
      {"right stops at the end of the text", Typed("ab") + std::vector{kRight, kRight, Ch('X')}, "abX\n"},
      {"up keeps the column, within the shorter line",
       Typed("ab") + std::vector{kAltEnter} + Typed("cdef") + std::vector{kUp, Ch('X')}, "abX\ncdef\n"},
      {"down moves one row", Typed("abcd") + std::vector{kAltEnter} + Typed("ef") + std::vector{kUp, kLeft, kLeft, kDown, Ch('X')},
       "abcd\nXef\n"},
      {"up on the first row does nothing", Typed("ab") + std::vector{kUp, Ch('X')}, "abX\n"},
      {"down on the last row does nothing", Typed("ab") + std::vector{kDown, Ch('X')}, "abX\n"},
  };
  for (const EditCase& c : cases) {
    Fixture f;
    f.v->wrap = true;
    for (const KeyEvent& k : c.keys) f.v->Edit(k);
    EXPECT_EQ(f.v->Buffer(), c.buffer) << c.name;
  }
}

TEST(ViewEditor, TypingPastTheRightEdgeGoesOnInTheNextRow) {
  Fixture f;  // 10 x 3
  f.v->wrap = true;
  for (const KeyEvent& k : Typed("abcdefghijkl")) f.v->Edit(k);
  EXPECT_EQ(f.v->Buffer(), "abcdefghijkl\n");  // one line of text, two rows
  EXPECT_EQ(f.v->Cursor(), (std::pair{2, 1}));
  EXPECT_EQ(f.AreaRow(0), "abcdefghij");
  EXPECT_EQ(f.AreaRow(1), "kl        ");
  // Up from the second row reaches the same column of the first row.
  f.v->Edit(kUp);
  f.v->Edit(Ch('X'));
  EXPECT_EQ(f.v->Buffer(), "abXcdefghijkl\n");
}

TEST(ViewEditor, CursorBelowTheLastRowScrollsByOneRow) {
  Fixture f;  // 3 rows
  f.v->wrap = true;
  for (const KeyEvent& k : Typed("a") + std::vector{kAltEnter} + Typed("b") + std::vector{kAltEnter} + Typed("c")) {
    f.v->Edit(k);
  }
  EXPECT_EQ(f.v->Origin(), (std::pair{0, 0}));
  f.v->Edit(kAltEnter);
  EXPECT_EQ(f.v->Origin(), (std::pair{0, 1}));
  EXPECT_EQ(f.v->Cursor(), (std::pair{0, 2}));
  f.v->Edit(Ch('d'));
  EXPECT_EQ(f.AreaRow(0), "b         ");
  EXPECT_EQ(f.AreaRow(2), "d         ");
  // Moving back up past the first shown row scrolls back.
  f.v->Edit(kUp);
  f.v->Edit(kUp);
  f.v->Edit(kUp);
  EXPECT_EQ(f.v->Origin(), (std::pair{0, 0}));
}

TEST(ViewEditor, CursorAndOriginResetForANewMessage) {
  // What the input line's sender does: read the text, clear, cursor and origin to 0.
  Fixture f;
  f.v->wrap = true;
  for (const KeyEvent& k : Typed("first") + std::vector{kAltEnter, kAltEnter, kAltEnter} + Typed("x")) f.v->Edit(k);
  EXPECT_EQ(f.v->Buffer(), "first\n\n\nx\n");
  f.v->Clear();
  ASSERT_FALSE(f.v->SetCursor(0, 0));
  ASSERT_FALSE(f.v->SetOrigin(0, 0));
  for (const KeyEvent& k : Typed("second")) f.v->Edit(k);
  EXPECT_EQ(f.v->Buffer(), "second\n");
  EXPECT_EQ(f.AreaRow(0), "second    ");
}

TEST(ViewEditor, CursorSetBeyondTheTextPadsWithBlanks) {
  Fixture f;
  f.v->Write("ab");
  ASSERT_FALSE(f.v->SetCursor(4, 1));
  f.v->Edit(Ch('x'));
  EXPECT_EQ(f.v->Buffer(), "ab\n    x\n");
}

}  // namespace
}  // namespace console
