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
  // Points into the backend that gui takes over, so it may be used only while gui lives. The tests
  // read the drawn cells through it.
  FakeBackend* fake;
  std::unique_ptr<Gui> gui;
  View* v;

  // x1 and y1 are the right and bottom frame cells, not a size: with the left and top frame at 0,
  // the text area is x1 - 1 by y1 - 1 cells. The defaults 11 and 4 give 10 x 3, Fixture(31, 4)
  // gives 30 x 3, and Fixture(11, 1) gives a view with no text row.
  explicit Fixture(int x1 = 11, int y1 = 4) {
    auto backend = std::make_unique<FakeBackend>(40, 12);
    // The raw pointer has to be taken before the move on the next line, which leaves backend null.
    fake = backend.get();
    gui = std::make_unique<Gui>(std::move(backend));
    v = gui->SetView("v", 0, 0, x1, y1).first;
  }
  // Row r of the drawn text area.
  std::string AreaRow(int r) {
    // Written text shows on the fake terminal only after a pass has drawn it, so each call runs
    // one first. Several tests lean on this and read fake->At right after AreaRow without a
    // RunPass of their own. An Error tests true when it holds a failure, hence EXPECT_FALSE for
    // success.
    EXPECT_FALSE(gui->RunPass());
    // The columns run from X0 + 1 up to but not including X1, the right frame, and row 0 of the
    // area lies one below the top frame. A wide cluster comes back once for its two cells, so the
    // string can hold fewer characters than the area has cells.
    return fake->RowText(v->Y0() + 1 + r, v->X0() + 1, v->X1());
  }
};

struct TextCase {
  const char* name;
  std::vector<std::string> writes;
  std::string buffer;
  // The size is also the expected LineCount: an empty vector stands for a view without lines, {0}
  // for one empty line.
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
      {"utf-8, one cell per narrow character", {"w\xC3\xB6rld \xE2\x82\xAC"}, "w\xC3\xB6rld \xE2\x82\xAC\n", {7}},
      {"invalid utf-8 becomes a replacement", {"a\xff" "b"}, "a\xEF\xBF\xBD" "b\n", {3}},
      {"other escape sequences are text", {"\x1b[2J"}, "\x1b[2J\n", {4}},
      {"unterminated colour sequence is text", {"\x1b[33"}, "\x1b[33\n", {4}},
  };
  for (const TextCase& c : cases) {
    Fixture f;
    // Each string goes in by a call of its own, so the cases with several writes check that a line
    // is continued across calls.
    for (const std::string& w : c.writes) f.v->Write(w);
    EXPECT_EQ(f.v->Buffer(), c.buffer) << c.name;
    // A wrong line count ends the test here, before LineCells is asked for lines that may not
    // exist.
    ASSERT_EQ(f.v->LineCount(), static_cast<int>(c.cells.size())) << c.name;
    for (size_t i = 0; i < c.cells.size(); ++i) {
      EXPECT_EQ(f.v->LineCells(static_cast<int>(i)), c.cells[i]) << c.name << " line " << i;
    }
  }
}

// Each text written between "[" and "]": the cells it takes, what shows in them, and
// the text read back, which is always what was written.
TEST(ViewText, GraphemeClustersTakeTheirCells) {
  struct Case {
    const char* name;
    std::string text;
    // Without the two brackets, which the checks add as + 2.
    int cells;
    std::string shown;  // the cells' clusters as the fake terminal holds them
    std::string read;   // Buffer() without the brackets; empty: the text itself
  };
  const Case cases[] = {
      {"ascii", "abc", 3, "abc", ""},
      {"e acute as one code point", "\u00E9", 1, "\u00E9", ""},
      {"e and a combining acute: one cluster", "e\u0301", 1, "e\u0301", ""},
      {"CJK: two cells each", "\u4F60\u597D", 4, "\u4F60\u597D", ""},
      {"emoji", "\U0001F44D", 2, "\U0001F44D", ""},
      {"emoji with a skin tone", "\U0001F44D\U0001F3FD", 2, "\U0001F44D\U0001F3FD", ""},
      {"presentation selector makes it wide", "\u2764\uFE0F", 2, "\u2764\uFE0F", ""},
      {"without it narrow", "\u2764", 1, "\u2764", ""},
      {"ZWJ family: one cluster", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 2,
       "\U0001F468\u200D\U0001F469\u200D\U0001F467", ""},
      {"flag: two regional indicators", "\U0001F1EB\U0001F1F7", 2, "\U0001F1EB\U0001F1F7", ""},
      {"three regional indicators: a flag and a lone one", "\U0001F1EB\U0001F1F7\U0001F1EA", 3,
       "\U0001F1EB\U0001F1F7\U0001F1EA", ""},
      {"East Asian ambiguous is narrow", "\u00A7\u00B1", 2, "\u00A7\u00B1", ""},
      {"a tab is one blank", "a\tb", 3, "a b", ""},
      {"a mark after a tab stands alone", "\t\u0301", 2, " \u0301", ""},
      {"a format character is one blank", "a\u200Bb", 3, "a\u200Bb", ""},
      {"invalid bytes: one replacement each", "a\xFF\xFE" "b", 4, "a\uFFFD\uFFFD" "b", "a\uFFFD\uFFFD" "b"},
      {"a mark after an invalid byte joins its replacement", "\xFF\u0301", 1, "\uFFFD\u0301",
       "\uFFFD\u0301"},
  };
  for (const Case& c : cases) {
    Fixture f(31, 4);
    // The closing bracket shows where the terminal places the cell after the text, so a width that
    // the model and the draw count differently is caught even when the text itself reads back
    // unchanged.
    f.v->Write("[" + c.text + "]");
    EXPECT_EQ(f.v->LineCells(0), c.cells + 2) << c.name;
    EXPECT_EQ(f.v->Buffer(), "[" + (c.read.empty() ? c.text : c.read) + "]\n") << c.name;
    ASSERT_FALSE(f.gui->RunPass());
    // Column 0 is the frame and column 1 the "[", so the text starts at column 2. A flag of two
    // cells takes columns 2 and 3 and puts the "]" at column 4.
    EXPECT_EQ(f.fake->Char(2 + c.cells, 1), U']') << c.name << ": " << f.fake->Row(1);
    EXPECT_EQ(f.fake->RowText(1, 2, 2 + c.cells), c.shown) << c.name;
  }
}

TEST(ViewText, ACombiningMarkWrittenLaterJoinsItsCluster) {
  Fixture f;
  f.v->Write("e");
  f.v->Write("\x1b[33m\u0301");  // the cluster keeps the colours of its first character
  // This write ends in a joiner, so the cluster is still open and the woman in the next write has
  // to be added to it.
  f.v->Write("\U0001F468\u200D");
  f.v->Write("\U0001F469");
  // One cell for the accented letter and two for the joined pair. Had the woman started a cluster
  // of her own, the line would be 5 cells long.
  EXPECT_EQ(f.v->LineCells(0), 3);
  EXPECT_EQ(f.v->Buffer(), "e\u0301\U0001F468\u200D\U0001F469\n");
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->At(1, 1).fg, kDefaultColor);
  // A wide cluster is held in its left cell with width 2, and the cell to its right has width 0.
  EXPECT_EQ(f.fake->At(2, 1).width, 2);
  EXPECT_EQ(f.fake->At(3, 1).width, 0);
}

TEST(ViewText, AClusterOfAnyLengthIsOneCell) {
  std::string marks;
  for (int i = 0; i < 20000; ++i) marks += "\u0301";
  const std::string text = "xe" + marks + "y";
  Fixture written;
  // The cut falls between two marks, not inside one: "xe" is 2 bytes and each mark is 2 bytes in
  // UTF-8, so the first 1000 bytes hold 499 whole marks. The second write therefore begins with a
  // mark that must join the cluster already in the line.
  written.v->Write(text.substr(0, 1000));  // in two writes, cut inside the marks
  written.v->Write(text.substr(1000));
  Fixture typed;
  typed.v->InsertText(text);
  for (Fixture* f : {&written, &typed}) {
    EXPECT_EQ(f->v->LineCells(0), 3);
    EXPECT_EQ(f->v->Buffer(), text + "\n");
    // The text takes 3 of the 10 cells, whatever its length in bytes, which leaves 7 blanks.
    EXPECT_EQ(f->AreaRow(0), text + "       ");
  }
  // The cursor counts cells, so some 20000 typed code points move it by 3.
  EXPECT_EQ(typed.v->Cursor(), (std::pair{3, 0}));
}

TEST(ViewText, ClearEmptiesTextButKeepsColours) {
  Fixture f;
  f.v->Write("\x1b[36m");
  f.v->Write("a\x1b[7mb");
  f.v->Clear();
  EXPECT_EQ(f.v->Buffer(), "");
  EXPECT_EQ(f.v->LineCount(), 0);
  // The "c" gets colour 6 from the 36 written before the clearing and reverse video from the 7.
  // The 0 then takes both back for "d", and one sequence with two parameters sets colour 1 and
  // reverse for "e".
  f.v->Write("c\x1b[0md\x1b[31;7me");
  ASSERT_FALSE(f.gui->RunPass());
  const int y = 1;
  EXPECT_EQ(f.fake->RowText(y, 1, 4), "cde");
  // Colours carried over the previous write and over the clearing.
  EXPECT_EQ(f.fake->At(1, y), (Cell{U'c', 6, true}));
  EXPECT_EQ(f.fake->At(2, y), (Cell{U'd', kDefaultColor, false}));
  EXPECT_EQ(f.fake->At(3, y), (Cell{U'e', 1, true}));
  // A cell past the end of the line is drawn as the default cell; the colours still in effect at
  // the end of the text do not spill into it.
  EXPECT_EQ(f.fake->At(4, y), Cell{});
}

TEST(ViewText, ControlCharactersShowAsOneBlankCell) {
  Fixture f;
  // The literal is split before "c" because "\x02c" would be read as the single character 0x2C, a
  // comma.
  f.v->Write("\x1b[33ma\tb\x02" "c");
  EXPECT_EQ(f.AreaRow(0), "a b c     ");
  EXPECT_EQ(f.fake->At(2, 1), (Cell{U' ', 3, false}));  // the tab keeps the colour
}

// Cells left to the layout draw as a tab's cell does, in the colours in effect, read
// back as blanks, and what is written after them never joins them in a cluster.
TEST(ViewText, LeftCellsAreBlanksNoTextJoins) {
  Fixture f;
  f.v->SetForeground(3);
  // The two cells take the colour in effect at this call, so the reset that follows does not
  // change them.
  f.v->Leave(2);
  f.v->ResetColours();
  // The text starts with a combining mark on purpose: with no cluster to join, it takes a cell of
  // its own. Behind a written letter it would have joined that letter and added none.
  f.v->Write("\u0301a");
  f.v->Leave(0);
  f.v->Write("\n");
  f.v->Leave(1);
  EXPECT_EQ(f.v->LineCells(0), 4);  // two left, the lone mark, the letter
  EXPECT_EQ(f.v->Buffer(), "  \u0301a\n \n");
  // Apart from checking the second line, this call does the draw whose cells are read next, so it
  // has to come before them.
  EXPECT_EQ(f.AreaRow(1), "          ");
  EXPECT_EQ(f.fake->At(1, 1), (Cell{U' ', 3, false}));
  EXPECT_EQ(f.fake->At(2, 1), (Cell{U' ', 3, false}));
  // Measured as drawn: 2 + 9 cells in a 10-cell row wrap onto a second.
  EXPECT_EQ(View::WrappedRows("123456789\nx", 10, 2), (std::vector<int>{2, 1}));
  // 2 + 8 cells fill the row of 10 exactly, and a full row does not open another one.
  EXPECT_EQ(View::WrappedRows("12345678", 10, 2), (std::vector<int>{1}));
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
      // resize counts bytes, which equals cells only because these rows are ASCII. The table of
      // wide clusters below cannot be padded this way, as U+4F60 is three bytes and two cells, so
      // it spells out its blanks.
      want.resize(10, ' ');
      // AreaRow draws again for each row, so the loop also shows that repeated draws with
      // auto-scroll on leave the text where it is.
      EXPECT_EQ(f.AreaRow(r), want) << c.name << " row " << r;
    }
  }
}

// In the first case, width 4, two tabs and "abc" make 5 cells and so 2 rows, ten "x" take 4 + 4 +
// 2 cells in 3 rows, the empty line still takes 1, and the last "\n" opens one more empty line
// with its own row.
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
      // 20 cells in three rows: a wide character that does not fit starts the next.
      {"a\u4F60\u4F60\u4F60\u4F60\u4F60\u4F60\u4F60\u4F60\u4F60b", 10, {3}},
  };
  for (const auto& c : cases) EXPECT_EQ(View::WrappedRows(c.text, c.width), c.rows) << c.text;
  // The same text drawn: the second line starts on the row the first one's count gives.
  Fixture f;
  f.v->wrap = true;
  f.v->Write("0123456789abc\nnext");
  // The width comes from the view, so the count and the draw below use the same one. 13 cells in
  // 10 make two rows, which puts "next" on row 2.
  EXPECT_EQ(View::WrappedRows("0123456789abc\nnext", f.v->InnerWidth()), (std::vector<int>{2, 1}));
  EXPECT_EQ(f.AreaRow(2), "next      ");
}

// A text area 10 cells wide and 3 rows high; rows as the fake terminal holds them
// (a wide cluster once, its right half adds nothing).
TEST(ViewDraw, WideClustersAreNeverCutInHalf) {
  const std::string wide9 = "\u4F60\u4F60\u4F60\u4F60\u4F60\u4F60\u4F60\u4F60\u4F60";
  // For the text of "a", nine wide clusters and "b", row 0 holds "a" and four clusters, 9 cells,
  // because the fifth needs two cells and one is left. Row 1 holds the other five, exactly 10
  // cells, and "b" falls to row 2. Dividing 20 cells by 10 would give two rows.
  const DrawCase cases[] = {
      {"wrap: a wide cluster that does not fit goes whole to the next row", true, false, "123456789\u4F60",
       {"123456789 ", "\u4F60        ", "          "}},
      {"no wrap: it is cut and leaves a blank", false, false, "123456789\u4F60", {"123456789 ", "", ""}},
      {"wrap: rows of wide clusters", true, false, "a" + wide9 + "b",
       {"a\u4F60\u4F60\u4F60\u4F60 ", "\u4F60\u4F60\u4F60\u4F60\u4F60", "b         "}},
      {"auto-scroll counts the rows the wide clusters take", true, true, "a" + wide9 + "b\nc",
       {"\u4F60\u4F60\u4F60\u4F60\u4F60", "b         ", "c         "}},
      {"single-width text lays out as before", true, false, "abcdefghijklmnopqrstu",
       {"abcdefghij", "klmnopqrst", "u         "}},
  };
  for (const DrawCase& c : cases) {
    Fixture f;
    f.v->wrap = c.wrap;
    f.v->autoscroll = c.autoscroll;
    f.v->Write(c.text);
    for (int r = 0; r < 3; ++r) {
      std::string want = c.rows[static_cast<size_t>(r)];
      // In this table an empty row means ten blanks; the other rows are compared as they stand.
      if (want.empty()) want = std::string(10, ' ');
      EXPECT_EQ(f.AreaRow(r), want) << c.name << " row " << r;
    }
    // The right frame stays where it is on every row.
    for (int y = 1; y <= 3; ++y) EXPECT_EQ(f.fake->Char(11, y), U'\u2502') << c.name << " row " << y;
  }
}

// A cluster that does not fit at the end of a row starts the next one, so a line
// can take more rows than its cells divided by the width; RowOfLine counts them as
// the draw does.
TEST(ViewDraw, RowOfLineCountsTheRowsOfWideClusters) {
  Fixture f(31, 11);  // 30 x 10 until the corners change
  f.v->wrap = true;
  f.v->Write("a\u4F60\u4F60\u4F60\u4F60\u4F60\u4F60\u4F60\u4F60\u4F60b\nx\n\u4F60y\nz");
  std::vector<int> rows;
  // The area asked about is 10 wide while the view is still 30 wide, so the answers must come from
  // the arguments and not from the corners. Auto-scroll is off, so the height has no effect on the
  // rows.
  for (int i = 0; i < 4; ++i) rows.push_back(f.v->RowOfLine(i, 10, 10));
  EXPECT_EQ(rows, (std::vector<int>{0, 3, 4, 5}));  // 20 cells, yet three rows
  EXPECT_EQ(f.v->RowOfLine(3, 1, 20), 14);         // alone in a row one cell wide
  EXPECT_EQ(f.v->RowOfLine(3, 30, 10), 3);

  // SetView on a name that exists moves that view's corners and keeps its text. Corners 11 and 11
  // give the 10 x 10 area that the rows were asked for, so the draw can be compared with them.
  ASSERT_FALSE(f.gui->SetView("v", 0, 0, 11, 11).second);
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->RowText(1 + 3, 1, 2), "x");
  EXPECT_EQ(f.fake->RowText(1 + 4, 1, 3), "\u4F60");
  EXPECT_EQ(f.fake->RowText(1 + 5, 1, 2), "z");
}

TEST(ViewDraw, WideClustersCutAtTheOriginTitleAndOtherViews) {
  Fixture f;
  f.v->Write("\u4F60\u597D\u4F60\u597D\u4F60\u597Dxyz");
  ASSERT_FALSE(f.v->SetOrigin(1, 0));  // the first column shown is a right half
  // Columns 1 to 10 of the line are shown. Column 1 is the right half of the first cluster and
  // column 10 the left half of the sixth; each becomes a blank, with four whole clusters of 8
  // cells between them.
  EXPECT_EQ(f.AreaRow(0), " \u597D\u4F60\u597D\u4F60 ");  // and the last one cut

  // Title cells 2 to 9: the fourth wide cluster would pass cell 9.
  f.v->title = "\u4F60\u597D\u4F60\u597D\u4F60";
  ASSERT_FALSE(f.gui->RunPass());
  // Four clusters fill cells 2 to 9 exactly. The fifth has no room, and cell 10 keeps the frame
  // line before the corner.
  EXPECT_EQ(f.fake->RowText(0, 0, 12), "\u250C\u2500\u4F60\u597D\u4F60\u597D\u2500\u2510");

  // A later view's frame over the right half of a wide cluster leaves a blank.
  ASSERT_FALSE(f.v->SetOrigin(0, 0));
  ASSERT_NE(f.gui->SetView("over", 4, 0, 8, 2).first, nullptr);
  ASSERT_FALSE(f.gui->RunPass());
  // The second cluster stands on columns 3 and 4, and the later view's left frame takes column 4,
  // so column 3 turns blank. The fourth, on 7 and 8, loses its right half to the right frame in
  // the same way. The cluster on columns 9 and 10 is outside that view and stays whole.
  EXPECT_EQ(f.fake->RowText(1, 0, 12), "\u2502\u4F60 \u2502   \u2502\u4F60\u2502");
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
  // The model holds the text as one line of 15 cells and not as rows, so the next pass can lay it
  // out anew: two rows at width 10 become three full rows at width 5.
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
  // With auto-scroll the rows above the last full area get negative numbers. For 25 and 1 cells at
  // 10 x 3 the text takes 3 + 1 = 4 rows, one too many, so the lines start at -1 and 2. With
  // height 0 all 4 rows of the last case lie above the area, giving -4 and -1.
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
    // Wider than the Fixture's terminal, because the 57 x 18 area and its frame would not fit into
    // 40 x 12.
    auto backend = std::make_unique<FakeBackend>(80, 24);
    FakeBackend* fake = backend.get();
    Gui gui(std::move(backend));
    View* v = gui.SetView("v", 0, 0, 31, 11).first;
    v->wrap = c.wrap;
    v->autoscroll = c.autoscroll;
    std::string text;
    for (size_t i = 0; i < c.cells.size(); ++i) {
      if (i > 0) text += '\n';
      // Line i is made of the letter 'a' + i alone, so a single drawn cell tells which line stands
      // there.
      text.append(static_cast<size_t>(c.cells[i]), static_cast<char>('a' + i));
    }
    v->Write(text);
    ASSERT_EQ(v->LineCount(), static_cast<int>(c.cells.size())) << c.name;
    std::vector<int> rows;
    for (int i = 0; i < v->LineCount(); ++i) rows.push_back(v->RowOfLine(i, c.width, c.height));
    EXPECT_EQ(rows, c.rows) << c.name;

    // The corners are frame cells, so an area of width x height needs them at width + 1 and height
    // + 1.
    ASSERT_FALSE(gui.SetView("v", 0, 0, c.width + 1, c.height + 1).second);
    ASSERT_FALSE(gui.RunPass()) << c.name;
    for (size_t i = 0; i < c.cells.size(); ++i) {
      // An empty line draws nothing to recognise it by, and a row outside 0 to height - 1 is not
      // on the screen; for those only the number from RowOfLine is checked.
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
  // Valid cells are 0 to 9 across and 0 to 2 down, so 10 is the first column refused.
  EXPECT_TRUE(f.v->SetCursor(10, 0));
  EXPECT_TRUE(f.v->SetCursor(0, -1));
  Fixture flat(11, 1);  // text area 10 x 0
  EXPECT_TRUE(flat.v->SetCursor(0, 0));
  // A scroll position needs no cell to stand on, so an area of height 0 accepts the origin though
  // it refuses the cursor.
  EXPECT_FALSE(flat.v->SetOrigin(0, 0));
}

// Keys for the editor tables.
KeyEvent Ch(char32_t c) { return KeyEvent{0, c, Modifier::None}; }
KeyEvent AltCh(char32_t c) { return KeyEvent{0, c, Modifier::Alt}; }
// A key event carries either a key code or a character, and the other one is 0; Ch and AltCh fill
// in the character instead.
KeyEvent Code(Key k) { return KeyEvent{k, 0, Modifier::None}; }
const KeyEvent kAltEnter{KeyEnter, 0, Modifier::Alt};
const KeyEvent kLeft = Code(KeyArrowLeft);
const KeyEvent kRight = Code(KeyArrowRight);
const KeyEvent kUp = Code(KeyArrowUp);
const KeyEvent kDown = Code(KeyArrowDown);

// Makes one key per byte, so it suits ASCII only; other characters are given as code points
// through Ch. The cast keeps a byte above 0x7F from being sign-extended into a huge code point
// where char is signed.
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
  // In overwrite mode "X" and "Y" replace "b" and "c", while "Z" finds nothing at the end of the
  // line and is appended. Characters refused as typing include controls such as 0x85, the
  // surrogate 0xD800 and 0x110000, one past the last code point.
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
       Typed("ab") + std::vector{Code(KeyPgup), Code(KeyPgdn), Code(KeyF1), Code(KeyF12), Code(KeyTab), Code(KeyEsc),
                                 Code(KeyCtrlC), Code(KeyCtrlK), Ch('X')},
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
    // Edit is called directly and not through the console's key dispatch, so the view edits
    // although its editable setting is still false.
    for (const KeyEvent& k : c.keys) f.v->Edit(k);
    EXPECT_EQ(f.v->Buffer(), c.buffer) << c.name;
  }
}

TEST(ViewEditor, WideAndCombinedClustersAreEditedWhole) {
  const KeyEvent kBs = Code(KeyBackspace2), kDel = Code(KeyDelete), kIns = Code(KeyInsert);
  const KeyEvent ni = Ch(U'\u4F60'), hao = Ch(U'\u597D');  // two cells each
  const KeyEvent acute = Ch(U'\u0301'), zwj = Ch(U'\u200D');
  const KeyEvent man = Ch(U'\U0001F468'), woman = Ch(U'\U0001F469'), girl = Ch(U'\U0001F467');
  const KeyEvent thumb = Ch(U'\U0001F44D'), tone = Ch(U'\U0001F3FD');
  const KeyEvent riF = Ch(U'\U0001F1EB'), riR = Ch(U'\U0001F1F7');
  struct Case {
    const char* name;
    std::vector<KeyEvent> keys;
    std::string buffer;
    std::pair<int, int> cursor;  // cell and row of the text area
  };
  // The "up" case: "a" and six clusters wrap into 9 and 4 cells, so the cursor is at column 4 of
  // row 1. Column 4 of row 0 is the right half of the second cluster, so the cursor goes to its
  // first cell, 3, and "X" lands before it. In "the rows follow every edit", the delete shrinks
  // the first line from 11 cells to 9 and so from two rows to one; with the old count, Down would
  // not find the line with "x".
  const Case cases[] = {
      {"typing wide clusters moves two cells each", {ni, hao}, "\u4F60\u597D\n", {4, 0}},
      {"backspace deletes a whole wide cluster", {ni, hao, kBs}, "\u4F60\n", {2, 0}},
      {"a mark typed after a letter joins it", {Ch('e'), acute, Ch('x')}, "e\u0301x\n", {2, 0}},
      {"backspace deletes the letter with its mark", {Ch('a'), Ch('e'), acute, kBs}, "a\n", {1, 0}},
      {"left moves over a wide cluster", {ni, hao, kLeft, Ch('X')}, "\u4F60X\u597D\n", {3, 0}},
      {"left moves over a combined cluster", {Ch('e'), acute, kLeft, Ch('X')}, "Xe\u0301\n", {1, 0}},
      {"right moves over a wide cluster", {ni, hao, kLeft, kLeft, kRight, Ch('X')}, "\u4F60X\u597D\n", {3, 0}},
      {"delete removes the cluster at the cursor", {thumb, tone, Ch('a'), kLeft, kLeft, kDel},
       "a\n", {0, 0}},
      {"a ZWJ sequence typed one by one is one cluster", {man, zwj, woman, zwj, girl, kLeft, Ch('X')},
       "X\U0001F468\u200D\U0001F469\u200D\U0001F467\n", {1, 0}},
      {"two regional indicators are one flag", {riF, riR, kBs}, "\n", {0, 0}},
      {"overwrite replaces a whole wide cluster", {ni, hao, kLeft, kLeft, kIns, Ch('a')}, "a\u597D\n", {1, 0}},
      {"overwrite: a joining mark replaces nothing", {Ch('a'), Ch('b'), kLeft, kLeft, kIns, Ch('e'), acute},
       "e\u0301b\n", {1, 0}},
      {"a wide cluster typed at the right edge goes to the next row",
       Typed("123456789") + std::vector{ni}, "123456789\u4F60\n", {2, 1}},
      {"up stands on the wide cluster above",
       Typed("a") + std::vector{ni, ni, ni, ni, ni, ni, kUp, Ch('X')},
       "a\u4F60X\u4F60\u4F60\u4F60\u4F60\u4F60\n", {4, 0}},
      {"up and down land on the first cell of a wide cluster",
       {ni, hao, kAltEnter, Ch('a'), ni, kUp, kDown, Ch('X')}, "\u4F60\u597D\naX\u4F60\n", {2, 1}},
      {"the rows follow every edit of a wide line",
       Typed("a") + std::vector{ni, ni, ni, ni, ni, kAltEnter, Ch('x'), kUp, kDel, kDown, Ch('Y')},
       "a\u4F60\u4F60\u4F60\u4F60\nxY\n", {2, 1}},
      {"backspace at a line start joins and keeps the clusters",
       {ni, kAltEnter, acute, Ch('b'), kLeft, kLeft, kBs}, "\u4F60\u0301b\n", {2, 0}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.v->wrap = true;
    for (const KeyEvent& k : c.keys) f.v->Edit(k);
    EXPECT_EQ(f.v->Buffer(), c.buffer) << c.name;
    EXPECT_EQ(f.v->Cursor(), c.cursor) << c.name;
  }
}

TEST(ViewEditor, DeletingWhatStoodBetweenJoinsTheClustersAround) {
  Fixture f;
  for (const KeyEvent& k : {Ch(U'\U0001F468'), Ch(U'\u200D'), Ch('x'), Ch(U'\U0001F469')}) f.v->Edit(k);
  EXPECT_EQ(f.v->LineCells(0), 5);
  f.v->Edit(kLeft);
  // Removing "x" puts the joiner right before the woman. The line has to be measured again from
  // there, which turns 2 + 2 cells into one cluster of 2 and leaves the cursor behind it, not
  // inside.
  f.v->Edit(Code(KeyBackspace2));
  EXPECT_EQ(f.v->Buffer(), "\U0001F468\u200D\U0001F469\n");
  EXPECT_EQ(f.v->LineCells(0), 2);  // one cluster now
  EXPECT_EQ(f.v->Cursor(), (std::pair{2, 0}));
}

TEST(ViewEditor, InsertTextTypesItAtTheCursor) {
  Fixture f;
  f.v->wrap = true;
  for (const KeyEvent& k : Typed("<>")) f.v->Edit(k);
  f.v->Edit(kLeft);
  f.v->InsertText("ab\n\u4F60e\u0301\t");
  EXPECT_EQ(f.v->Buffer(), "<ab\n\u4F60e\u0301\t>\n");
  // The new line starts with a cluster of 2 cells, a letter with its mark in 1 and a tab in 1, so
  // the cursor stands at cell 4, before the ">". InsertText keeps the tab, which Edit would have
  // dropped as a typed character.
  EXPECT_EQ(f.v->Cursor(), (std::pair{4, 1}));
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
  // Up moves by rows of the screen, not by lines of text: from cell 12, column 2 of the second
  // row, it goes to cell 2 of the same line, so "X" lands after "ab".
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
  // Cursor is relative to the text area: the new line is row 3 of the text, and with the origin at
  // row 1 it shows on row 2.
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

// The editing keys of readline over ASCII, CJK and combined clusters. The text
// before a key holds the cursor as "|"; after the keys a "|" is typed where the
// cursor stands.
TEST(ViewEditor, LineAndWordKeys) {
  const KeyEvent home = Code(KeyHome), end = Code(KeyEnd), ctrlA = Code(KeyCtrlA), ctrlE = Code(KeyCtrlE);
  const KeyEvent ctrlLeft = Code(KeyCtrlArrowLeft), ctrlRight = Code(KeyCtrlArrowRight);
  const KeyEvent altB = AltCh('b'), altF = AltCh('f'), altBs{KeyBackspace2, 0, Modifier::Alt};
  const KeyEvent ctrlW = Code(KeyCtrlW), ctrlU = Code(KeyCtrlU);
  struct Case {
    const char* name;
    std::string before;
    std::vector<KeyEvent> keys;
    std::string after;
  };
  // Two rules explain most rows. Word keys first pass whatever is not a word, line breaks
  // included, and then one word; "_" is not part of a word, so two steps back in "snake_case, x"
  // stop between "_" and "case". Ctrl+W looks only for blanks, so it takes "foo-bar" whole where
  // Alt+Backspace stops at the "-".
  const Case cases[] = {
      {"home", "ab|cd", {home}, "|abcd"},
      {"ctrl-a", "ab|cd", {ctrlA}, "|abcd"},
      {"home: the cursor's line", "ab\ncd|ef", {home}, "ab\n|cdef"},
      {"end", "ab|cd\nef", {end}, "abcd|\nef"},
      {"ctrl-e", "ab\nc|d", {ctrlE}, "ab\ncd|"},
      {"home then end", "a|b", {home, end}, "ab|"},
      {"ctrl-left to the word's start", "foo ba|r", {ctrlLeft}, "foo |bar"},
      {"ctrl-left over blanks to the word before", "foo bar  |", {ctrlLeft}, "foo |bar  "},
      {"ctrl-left twice", "foo bar|", {ctrlLeft, ctrlLeft}, "|foo bar"},
      {"ctrl-left: punctuation is no word", "snake_case, x|", {ctrlLeft, ctrlLeft}, "snake_|case, x"},
      {"ctrl-left at the start stays", "|foo", {ctrlLeft}, "|foo"},
      {"ctrl-left over a line break", "ab\n  |cd", {ctrlLeft}, "|ab\n  cd"},
      {"alt-b as ctrl-left", "foo bar|", {altB}, "foo |bar"},
      {"alt-B too", "foo bar|", {AltCh('B')}, "foo |bar"},
      {"ctrl-right to the word's end", "f|oo bar", {ctrlRight}, "foo| bar"},
      {"ctrl-right to the end of the next word", "foo| bar", {ctrlRight}, "foo bar|"},
      {"ctrl-right over a line break", "ab|\n-cd", {ctrlRight}, "ab\n-cd|"},
      {"ctrl-right at the end stays", "ab  |", {ctrlRight}, "ab  |"},
      {"alt-f as ctrl-right", "|foo bar", {altF}, "foo| bar"},
      {"alt-backspace to the word's start", "foo bar|", {altBs}, "foo |"},
      {"alt-backspace takes the blanks after the word", "foo bar  |", {altBs}, "foo |"},
      {"alt-backspace stops at punctuation", "foo-bar|", {altBs}, "foo-|"},
      {"alt-backspace in a word", "foo ba|r", {altBs}, "foo |r"},
      {"alt-backspace joins lines", "ab\n|cd", {altBs}, "|cd"},
      {"ctrl-w back to the blank", "a foo-bar|", {ctrlW}, "a |"},
      {"ctrl-w takes the blanks after the word", "a foo-bar  |", {ctrlW}, "a |"},
      {"ctrl-w over a line break", "a x\n|", {ctrlW}, "a |"},
      {"ctrl-w at the start does nothing", "|ab", {ctrlW}, "|ab"},
      {"ctrl-u from the line's start", "ab\ncd|ef", {ctrlU}, "ab\n|ef"},
      {"ctrl-u at a line start does nothing", "ab\n|cd", {ctrlU}, "ab\n|cd"},
      // CJK: every ideograph a word, kana and hangul runs words as letters are.
      {"ctrl-left over one ideograph", "\u4F60\u597D\u4E16\u754C|", {ctrlLeft}, "\u4F60\u597D\u4E16|\u754C"},
      {"ctrl-left from latin to ideographs", "\u4F60\u597D world|", {ctrlLeft, ctrlLeft}, "\u4F60|\u597D world"},
      {"ctrl-left: ideographic punctuation is no word", "\u4F60\u3002|", {ctrlLeft}, "|\u4F60\u3002"},
      {"ctrl-left over a kana run", "\u6F22\u5B57\u304B\u306A|", {ctrlLeft}, "\u6F22\u5B57|\u304B\u306A"},
      {"ctrl-left over hangul", "\uD55C\uAD6D\uC5B4 \uC0AC\uC804|", {ctrlLeft, ctrlLeft}, "|\uD55C\uAD6D\uC5B4 \uC0AC\uC804"},
      {"ctrl-right over one ideograph", "|\u4F60\u597D", {ctrlRight}, "\u4F60|\u597D"},
      {"alt-backspace: one ideograph", "\u4E2D\u6587abc|", {altBs, altBs}, "\u4E2D|"},
      {"ctrl-w: ideographs up to the blank", "\u4F60\u597D \u4E16\u754C|", {ctrlW}, "\u4F60\u597D |"},
      {"ctrl-w: the ideographic space is a blank", "\u4F60\u3000\u4E16|", {ctrlW}, "\u4F60\u3000|"},
      {"end over wide clusters", "|\u4F60\u597D", {end}, "\u4F60\u597D|"},
      // Clusters stay whole.
      {"ctrl-left over a combined letter", "cafe\u0301|", {ctrlLeft}, "|cafe\u0301"},
      {"ctrl-right over a combined letter", "|cafe\u0301 x", {ctrlRight}, "cafe\u0301| x"},
      {"alt-backspace takes the mark with its letter", "x e\u0301|", {altBs}, "x |"},
      {"an emoji is no word", "ok \U0001F44D\U0001F3FD|", {ctrlLeft}, "|ok \U0001F44D\U0001F3FD"},
      {"ctrl-right over an emoji to the word", "|\U0001F44D\U0001F3FDab c", {ctrlRight}, "\U0001F44D\U0001F3FDab| c"},
      {"ctrl-w takes a family emoji whole", "a \U0001F468\u200D\U0001F469|", {ctrlW}, "a |"},
      {"devanagari: letters with their signs", "\u0928\u092E\u0938\u094D\u0924\u0947 \u0926\u0941\u0928\u093F\u092F\u093E|",
       {ctrlLeft}, "\u0928\u092E\u0938\u094D\u0924\u0947 |\u0926\u0941\u0928\u093F\u092F\u093E"},
      {"ctrl-u over clusters", "\u4F60e\u0301\U0001F1EB\U0001F1F7|x", {ctrlU}, "|x"},
  };
  for (const Case& c : cases) {
    // With 30 x 4 cells no case wraps or scrolls, so cell (0, 0) of the area, set below, is the
    // start of the text.
    Fixture f(31, 6);
    f.v->wrap = true;
    const size_t bar = c.before.find('|');
    ASSERT_NE(bar, std::string::npos) << c.name;
    // The part after the bar goes in first and the part before it is then inserted in front, which
    // leaves the cursor where the bar was without using any of the keys under test. For "ab|cd"
    // that is "cd", back to the start, then "ab".
    f.v->InsertText(c.before.substr(bar + 1));
    ASSERT_FALSE(f.v->SetCursor(0, 0)) << c.name;
    f.v->InsertText(c.before.substr(0, bar));
    for (const KeyEvent& k : c.keys) f.v->Edit(k);
    // The typed bar records the cursor in the text itself, so one comparison checks both what the
    // keys deleted and where they left the cursor.
    f.v->Edit(Ch('|'));
    EXPECT_EQ(f.v->Buffer(), c.after + "\n") << c.name;
  }
}

TEST(ViewEditor, WordKeysFromBeyondTheText) {
  Fixture f;
  f.v->Write("ab cd");
  // SetCursor checks only the area, not the text, so it accepts a line that does not exist. The
  // word keys start from the nearest text position, here the end of "ab cd", and one step back
  // gives the start of "cd".
  ASSERT_FALSE(f.v->SetCursor(8, 1));  // past the end of the only line
  f.v->Edit(Code(KeyCtrlArrowLeft));
  f.v->Edit(Ch('|'));
  EXPECT_EQ(f.v->Buffer(), "ab |cd\n");
  ASSERT_FALSE(f.v->SetCursor(9, 0));  // past the end of the line, within the area
  f.v->Edit(Code(KeyCtrlW));
  // The bar typed above is still in the text. Ctrl+W starts from the end of "ab |cd" and deletes
  // "|cd" back to the blank, which stays.
  EXPECT_EQ(f.v->Buffer(), "ab \n");
  EXPECT_EQ(f.v->Cursor(), (std::pair{3, 0}));
  ASSERT_FALSE(f.v->SetCursor(5, 2));
  f.v->Edit(Code(KeyCtrlU));  // a line not yet written: nothing to delete
  f.v->Edit(Ch('x'));
  EXPECT_EQ(f.v->Buffer(), "ab \n\nx\n");
}

TEST(ViewEditor, CursorSetBeyondTheTextPadsWithBlanks) {
  Fixture f;
  f.v->Write("ab");
  ASSERT_FALSE(f.v->SetCursor(4, 1));
  f.v->Edit(Ch('x'));
  // The missing line is created and its cells 0 to 3 are filled with blanks, so that the character
  // stands at cell 4, where the cursor was.
  EXPECT_EQ(f.v->Buffer(), "ab\n    x\n");
}

// The rows of each line are kept from edit to edit; after every edit they, and the
// rows drawn, are those of a view that the same text is written into.
TEST(ViewEditor, EditedTextTakesTheRowsOfTheSameTextWritten) {
  const KeyEvent bs = Code(KeyBackspace2), del = Code(KeyDelete), home = Code(KeyHome), end = Code(KeyEnd);
  const KeyEvent altBs{KeyBackspace2, 0, Modifier::Alt};
  struct Step {
    const char* name;
    std::string paste;  // inserted first
    std::vector<KeyEvent> keys;
  };
  // The steps build on each other in one view, so their order matters. Insert is pressed only in
  // the "overwrite" step, which leaves overwrite mode on for the typing in all later steps.
  const Step steps[] = {
      {"a paste of lines", "first line of text\nsecond\n\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\nfourth words here\nfifth", {}},
      {"typed into the wide line", "", {kUp, kUp, Ch('x')}},
      {"backspace at a line's start joins", "", {home, bs}},
      {"a line break", "", {kLeft, kLeft, kAltEnter}},
      {"delete at a line's end joins", "", {kUp, end, del}},
      {"ctrl-w", "", {Code(KeyCtrlW)}},
      {"ctrl-u", "", {Code(KeyCtrlU)}},
      {"a paste in the middle", "one\ntwo three four five six seven\n\u4e00", {}},
      {"alt-backspace over a line break", "", {home, altBs}},
      {"overwrite", "", {Code(KeyInsert), Ch('a'), Ch(U'\u4e00'), Ch('b')}},
      {"down to the end", "", {kDown, kDown, kDown, end, Ch('!')}},
      {"typed until a line above takes a row more", "", Typed("") + std::vector{kUp, kUp} + Typed("0123456789")},
      {"typed wide until a line above takes a row more", "",
       std::vector{kUp, Ch(U'\u4e00'), Ch(U'\u4e8c'), Ch(U'\u4e09'), Ch(U'\u56db'), Ch(U'\u4e94')}},
  };
  Fixture f;
  f.v->wrap = true;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    f.v->InsertText(step.paste);
    for (const KeyEvent& k : step.keys) f.v->Edit(k);
    // A new view for each step has no rows kept from earlier edits, so its counts are worked out
    // from the text alone.
    Fixture fresh;
    fresh.v->wrap = true;
    std::string text = f.v->Buffer();
    // Buffer ends every line with "\n", and writing the last one would open an extra empty line,
    // so it is taken off first.
    text.pop_back();
    fresh.v->Write(text);
    ASSERT_EQ(fresh.v->LineCount(), f.v->LineCount());
    const int w = f.v->InnerWidth(), h = f.v->InnerHeight();
    // The loop runs one past the last line: the row asked for there is the total number of rows,
    // so a wrong count for the last line shows too.
    for (int i = 0; i <= f.v->LineCount(); ++i) {
      EXPECT_EQ(f.v->RowOfLine(i, w, h) - f.v->RowOfLine(0, w, h), fresh.v->RowOfLine(i, w, h)) << "line " << i;
    }
    // Both views must show the same part of the text before their drawn rows can be compared.
    ASSERT_FALSE(fresh.v->SetOrigin(0, f.v->Origin().second));
    for (int r = 0; r < h; ++r) EXPECT_EQ(f.AreaRow(r), fresh.AreaRow(r)) << "row " << r;
  }
}

}  // namespace
}  // namespace console
