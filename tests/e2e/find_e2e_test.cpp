// Finding in a conversation end to end: the find prompt over the input line, its
// title's counts, the chat panel scrolled to the current match, the matches' cells
// (the current one in reverse video, the others magenta), the moves between
// matches and their ends, Esc, and a message another program stores meanwhile.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/base64/base64.h"
#include "tests/e2e/harness/fixture.h"
#include "tests/e2e/harness/harness.h"

namespace e2e {
namespace {

constexpr std::string_view kCtrlF = "\x06", kCtrlR = "\x12", kEsc = "\x1b", kShiftTab = "\x1b[Z";
// The chat panel's text area at 80 x 24, and the input panel's top frame row.
constexpr int kChatLeft = 22, kChatWidth = 57, kChatTop = 1, kChatBottom = 18, kInputFrame = 20;
constexpr int kMagenta = 5;

// Message i of the conversation: amy writes the even ones, the user the odd ones;
// a few hold the words the searches look for, the rest "note i".
std::string Body(int i) {
  switch (i) {
    case 10: return "apples for later";
    case 100: return "Zo\u00EB wrote this";           // composed
    case 300: return "\u4F60\u597D\u4E16\u754C";      // 你好世界
    case 500: return "APPLE shouting";
    case 900: return "zoe\u0308 again, decomposed";   // e + combining diaeresis
    case 1200: return "\u4E16\u754C\u548C\u5E73";     // 世界和平
    case 1500: return "an apple a day";
    case 1800: return "\U0001F44D\U0001F3FD thanks";  // thumbs up, skin tone
    case 1990: return "Apple pie";
    default: return "note " + std::to_string(i);
  }
}

std::string Message(int i, const std::string& body) {
  return "        {\n            \"id\": \"" + std::to_string(i + 1) + "\",\n            \"sender\": \"" +
         std::string(i % 2 == 0 ? "amy" : "You") + "\",\n            \"receiver\": \"amy\",\n" +
         "            \"content\": \"" + base64::Encode(body) + "\",\n" +
         "            \"timestamp\": \"2024-11-05T18:42:07Z\"\n        }";
}

// The conversation of `count` messages, then `extra` bodies after them.
std::string Conversation(int count, const std::vector<std::string>& extra = {}) {
  std::string s = "{\n    \"messages\": [\n";
  for (int i = 0; i < count + static_cast<int>(extra.size()); ++i) {
    if (i > 0) s += ",\n";
    s += Message(i, i < count ? Body(i) : extra[static_cast<size_t>(i - count)]);
  }
  return s + "\n    ]\n}";
}

// What the chat panel shows marked: the runs of reverse cells and of magenta ones,
// each with the row it is on.
struct Marks {
  struct Run {
    int row = 0;
    std::string text;
  };
  std::vector<Run> current, others;
};

Marks MarksShown(const Program& p) {
  Marks m;
  for (int row = kChatTop; row <= kChatBottom; ++row) {
    std::vector<Marks::Run>* open = nullptr;
    for (int col = kChatLeft; col < kChatLeft + kChatWidth; ++col) {
      const Cell c = p.CellAt(col, row);
      std::vector<Marks::Run>* kind = c.reverse ? &m.current : c.fg == kMagenta ? &m.others : nullptr;
      if (kind != nullptr && kind != open) kind->push_back({row, ""});
      if (kind != nullptr) kind->back().text += c.chars;
      open = kind;
    }
  }
  return m;
}

std::string InputTitleRow(const Program& p) { return p.RowText(kInputFrame); }
bool TitleIs(const Program& p, std::string_view title) {
  return InputTitleRow(p).find(title) != std::string::npos;
}
bool ChatTitleIs(const Program& p, std::string_view title) { return p.RowText(0).find(title) != std::string::npos; }

class FindE2eTest : public ::testing::Test {
 protected:
  FindE2eTest() { tree_.AddContact("amy", Conversation(kMessages)); }

  std::unique_ptr<Program> StartShown() {
    Options o;
    o.argv = {CHAT_BINARY};
    o.cwd = tree_.Path();
    std::string error;
    auto p = Program::Start(o, &error);
    EXPECT_TRUE(p) << error;
    if (p && !p->WaitFor([&] { return p->Find("note 1999").has_value(); })) {
      ADD_FAILURE() << "never shown\n" << p->ScreenDump() << p->Stderr();
      return nullptr;
    }
    return p;
  }

  // Opens the prompt over a draft and types query; waits for the title.
  bool Search(Program& p, std::string_view query, std::string_view title) {
    p.SendKeys(kCtrlF);
    if (!p.WaitFor([&] { return TitleIs(p, " Find: "); })) return false;
    p.SendKeys(query);
    return p.WaitFor([&] { return TitleIs(p, title); });
  }

  std::string File() const { return UserDir("amy") + "/messages.json"; }

  static constexpr int kMessages = 2000;
  FixtureTree tree_;
};

TEST_F(FindE2eTest, QueriesCountFromTheNewestAndMarkWhatTheyFind) {
  struct Case {
    const char* name;
    std::string query;
    std::string title;
    std::string current;  // the text in reverse video
    std::string row;      // the text of the row it stands on
    bool scrolled;        // the panel scrolled back to show it
  };
  const Case cases[] = {
      {"ascii", "apple", " Find: 1 of 4 ", "Apple", "Apple pie", true},
      {"case folded", "APPLE", " Find: 1 of 4 ", "Apple", "Apple pie", true},
      {"accent composed finds both forms", "ZO\u00CB", " Find: 1 of 2 ", "zoe\u0308", "again, decomposed", true},
      {"accent decomposed finds both forms", "zoe\u0308", " Find: 1 of 2 ", "zoe\u0308", "again, decomposed", true},
      {"accents kept", "zoe", " Find: no match ", "", "", false},
      {"cjk", "\u4E16\u754C", " Find: 1 of 2 ", "\u4E16\u754C", "\u548C\u5E73", true},
      // The emulator keeps the thumb of the one two-cell cluster, without its tone.
      {"emoji with its skin tone", "\U0001F44D\U0001F3FD", " Find: 1 of 1 ", "\U0001F44D", "thanks", true},
      {"an emoji's part is no match", "\U0001F44D", " Find: no match ", "", "", false},
      {"a sender's name", "you", " Find: 1 of 1000 ", "You", "You (2024-11-05 18:42):", false},
      {"nothing", "xyzzy", " Find: no match ", "", "", false},
  };
  auto p = StartShown();
  ASSERT_TRUE(p);
  p->SendKeys("my draft");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(kChatLeft, 21, 8) == "my draft"; })) << p->ScreenDump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Search(*p, c.query, c.title)) << InputTitleRow(*p) << "\n" << p->ScreenDump();
    // The prompt stands in place of the input line; the draft is underneath.
    EXPECT_EQ(p->Text(kChatLeft, 21, static_cast<int>(c.query.size())).find("my draft"), std::string::npos);
    if (!c.current.empty()) {
      ASSERT_TRUE(p->WaitFor([&] { return MarksShown(*p).current.size() == 1; })) << p->ScreenDump();
      const Marks m = MarksShown(*p);
      EXPECT_EQ(m.current[0].text, c.current);
      EXPECT_NE(p->RowText(m.current[0].row).find(c.row), std::string::npos) << p->ScreenDump();
    } else {
      EXPECT_TRUE(MarksShown(*p).current.empty()) << p->ScreenDump();
    }
    EXPECT_EQ(ChatTitleIs(*p, " Chat (more below) "), c.scrolled) << p->RowText(0);
    if (c.query == "you") {
      // Every "You" header the panel shows is marked, the newest in reverse.
      const Marks m = MarksShown(*p);
      EXPECT_GE(m.others.size(), 2u) << p->ScreenDump();
      for (const auto& r : m.others) EXPECT_EQ(r.text, "You");
    }
    p->SendKeys(kEsc);
    ASSERT_TRUE(p->WaitFor([&] { return TitleIs(*p, " Type your message: "); })) << p->ScreenDump();
    // Back to the end, for the next query to start from there.
    p->SendKeys(std::string(keys::kCtrlJ) + std::string(keys::kCtrlK));
    ASSERT_TRUE(p->WaitFor([&] { return ChatTitleIs(*p, " Chat "); })) << p->ScreenDump();
  }
  EXPECT_EQ(p->Text(kChatLeft, 21, 8), "my draft");
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(FindE2eTest, MovesStopAtTheEndsAndSaySo) {
  struct Step {
    std::string_view key;
    std::string title;
    std::string current;  // in reverse video
    std::string row;
  };
  const Step steps[] = {
      {kCtrlR, " Find: 1 of 4, no newer match ", "Apple", "Apple pie"},
      {keys::kEnter, " Find: 2 of 4 ", "apple", "an apple a day"},
      {kCtrlF, " Find: 3 of 4 ", "APPLE", "APPLE shouting"},
      {keys::kEnter, " Find: 4 of 4 ", "apple", "apples for later"},
      {keys::kEnter, " Find: 4 of 4, no older match ", "apple", "apples for later"},
      {kCtrlF, " Find: 4 of 4, no older match ", "apple", "apples for later"},
      {kShiftTab, " Find: 3 of 4 ", "APPLE", "APPLE shouting"},
      {keys::kEnter, " Find: 4 of 4 ", "apple", "apples for later"},
      {kCtrlR, " Find: 3 of 4 ", "APPLE", "APPLE shouting"},
  };
  auto p = StartShown();
  ASSERT_TRUE(p);
  ASSERT_TRUE(Search(*p, "apple", " Find: 1 of 4 ")) << p->ScreenDump();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.title);
    p->SendKeys(s.key);
    ASSERT_TRUE(p->WaitFor([&] {
      const Marks m = MarksShown(*p);
      return TitleIs(*p, s.title) && m.current.size() == 1 &&
             p->RowText(m.current[0].row).find(s.row) != std::string::npos;
    })) << InputTitleRow(*p) << "\n" << p->ScreenDump();
    EXPECT_EQ(MarksShown(*p).current[0].text, s.current);
  }
  // A query that finds nothing moves nothing: the panel stays, unmarked.
  const int row = MarksShown(*p).current[0].row;
  p->SendKeys("zz");
  ASSERT_TRUE(p->WaitFor([&] { return TitleIs(*p, " Find: no match ") && MarksShown(*p).current.empty(); }))
      << p->ScreenDump();
  EXPECT_NE(p->RowText(row).find("APPLE shouting"), std::string::npos) << p->ScreenDump();
  EXPECT_TRUE(MarksShown(*p).others.empty());
  EXPECT_TRUE(ChatTitleIs(*p, " Chat (more below) "));
  // A line break in the prompt is no part of the query: the search stands where the
  // keys put it and the end is still said.
  p->SendKeys(std::string(2, '\x7f') + std::string(keys::kAltEnter));
  ASSERT_TRUE(p->WaitFor([&] { return TitleIs(*p, " Find: 1 of 4 "); })) << p->ScreenDump();
  p->SendKeys(std::string(3, '\r'));
  ASSERT_TRUE(p->WaitFor([&] { return TitleIs(*p, " Find: 4 of 4 "); })) << p->ScreenDump();
  p->SendKeys(keys::kEnter);
  ASSERT_TRUE(p->WaitFor([&] { return TitleIs(*p, " Find: 4 of 4, no older match "); })) << p->ScreenDump();
  // Ctrl+Q quits from the prompt too.
  p->SendKeys(std::string(keys::kCtrlQ));
  EXPECT_TRUE(p->WaitExit());
}

TEST_F(FindE2eTest, EscEndsTheSearchWhereItIs) {
  auto p = StartShown();
  ASSERT_TRUE(p);
  p->SendKeys("draft");
  ASSERT_TRUE(Search(*p, "apple", " Find: 1 of 4 ")) << p->ScreenDump();
  p->SendKeys(std::string(keys::kEnter) + std::string(keys::kEnter) + std::string(keys::kEnter));
  ASSERT_TRUE(p->WaitFor([&] { return TitleIs(*p, " Find: 4 of 4 ") && MarksShown(*p).current.size() == 1; }))
      << p->ScreenDump();
  const int row = MarksShown(*p).current[0].row;
  const std::string shown = p->RowText(row);
  p->SendKeys(kEsc);
  ASSERT_TRUE(p->WaitFor([&] { return TitleIs(*p, " Type your message: "); })) << p->ScreenDump();
  ASSERT_TRUE(p->WaitFor([&] { return MarksShown(*p).current.empty(); })) << p->ScreenDump();
  // The panel stays where the search left it, unmarked; the draft is back.
  EXPECT_TRUE(ChatTitleIs(*p, " Chat (more below) ")) << p->RowText(0);
  EXPECT_EQ(p->RowText(row), shown);
  EXPECT_TRUE(MarksShown(*p).others.empty());
  EXPECT_EQ(p->Text(kChatLeft, 21, 5), "draft");
  // Typing goes into the draft again, and Enter sends it; Shift+Tab outside the
  // prompt does nothing.
  p->SendKeys(std::string(kShiftTab) + "!" + std::string(keys::kEnter));
  ASSERT_TRUE(p->WaitFor([&] { return tree_.Read(File()).find(base64::Encode("draft!")) != std::string::npos; }))
      << p->ScreenDump();
}

TEST_F(FindE2eTest, AMessageArrivingDuringASearchCountsAndKeepsThePlace) {
  auto p = StartShown();
  ASSERT_TRUE(p);
  ASSERT_TRUE(Search(*p, "apple", " Find: 1 of 4 ")) << p->ScreenDump();
  p->SendKeys(keys::kEnter);
  ASSERT_TRUE(p->WaitFor([&] { return TitleIs(*p, " Find: 2 of 4 ") && MarksShown(*p).current.size() == 1; }))
      << p->ScreenDump();
  const int row = MarksShown(*p).current[0].row;
  tree_.Write(File(), Conversation(kMessages, {"one more apple", "and a pear"}));
  // The new match is counted at once; the current one keeps its place.
  ASSERT_TRUE(p->WaitFor([&] { return TitleIs(*p, " Find: 3 of 5 "); })) << InputTitleRow(*p) << p->ScreenDump();
  const Marks m = MarksShown(*p);
  ASSERT_EQ(m.current.size(), 1u) << p->ScreenDump();
  EXPECT_EQ(m.current[0].row, row);
  EXPECT_NE(p->RowText(row).find("an apple a day"), std::string::npos) << p->ScreenDump();
  EXPECT_TRUE(ChatTitleIs(*p, " Chat (more below) "));
  // Newer from there reaches the new one, at the end.
  p->SendKeys(std::string(kCtrlR) + std::string(kCtrlR));
  ASSERT_TRUE(p->WaitFor([&] {
    const Marks now = MarksShown(*p);
    return TitleIs(*p, " Find: 1 of 5 ") && now.current.size() == 1 &&
           p->RowText(now.current[0].row).find("one more apple") != std::string::npos;
  })) << p->ScreenDump();
}

TEST_F(FindE2eTest, AnotherContactSelectedSearchesThereFromItsNewest) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 60; ++i) bodies.push_back(i == 3 ? "bob's apple tart" : "bob's note " + std::to_string(i));
  std::string json = "{\n    \"messages\": [\n";
  for (int i = 0; i < 60; ++i) json += (i > 0 ? ",\n" : "") + Message(i, bodies[static_cast<size_t>(i)]);
  tree_.AddContact("bob", json + "\n    ]\n}");
  auto p = StartShown();
  ASSERT_TRUE(p);
  ASSERT_TRUE(Search(*p, "apple", " Find: 1 of 4 ")) << p->ScreenDump();
  p->SendKeys(std::string(keys::kEnter) + std::string(keys::kEnter));
  ASSERT_TRUE(p->WaitFor([&] { return TitleIs(*p, " Find: 3 of 4 "); })) << p->ScreenDump();
  p->SendKeys(keys::kCtrlJ);
  ASSERT_TRUE(p->WaitFor([&] {
    const Marks m = MarksShown(*p);
    return TitleIs(*p, " Find: 1 of 1 ") && m.current.size() == 1 &&
           p->RowText(m.current[0].row).find("bob's apple tart") != std::string::npos;
  })) << InputTitleRow(*p) << "\n" << p->ScreenDump();
  EXPECT_TRUE(ChatTitleIs(*p, " Chat (more below) "));
}

// A match that runs over a row's end is marked on both rows; a resize keeps the
// prompt, with its title, over the input line.
TEST(FindE2e, AMatchOverARowBreakAndAResize) {
  FixtureTree tree;
  // 45 letters, then "alpha" ends the first row of the body (52 cells at 80 columns).
  tree.AddContact("amy", "{\n    \"messages\": [\n" + Message(0, std::string(45, 'x') + " alpha beta") + "\n    ]\n}");
  Options o;
  o.argv = {CHAT_BINARY};
  o.cwd = tree.Path();
  std::string error;
  auto p = Program::Start(o, &error);
  ASSERT_TRUE(p) << error;
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("beta").has_value(); })) << p->ScreenDump();
  p->SendKeys(std::string(kCtrlF) + "ALPHA BETA");
  ASSERT_TRUE(p->WaitFor([&] { return TitleIs(*p, " Find: 1 of 1 ") && MarksShown(*p).current.size() == 2; }))
      << p->ScreenDump();
  Marks m = MarksShown(*p);
  EXPECT_TRUE(m.current[0].text.starts_with("alpha")) << m.current[0].text;
  EXPECT_EQ(m.current[1].text, "beta");
  EXPECT_EQ(m.current[1].row, m.current[0].row + 1);
  EXPECT_TRUE(ChatTitleIs(*p, " Chat ")) << p->RowText(0);

  p->Resize(100, 30);
  ASSERT_TRUE(p->WaitFor([&] { return p->RowText(26).find(" Find: 1 of 1 ") != std::string::npos; }))
      << p->ScreenDump();
  EXPECT_EQ(p->Text(22, 27, 10), "ALPHA BETA");
  p->SendKeys(kEsc);
  ASSERT_TRUE(p->WaitFor([&] { return p->RowText(26).find(" Type your message: ") != std::string::npos; }))
      << p->ScreenDump();
}

}  // namespace
}  // namespace e2e
