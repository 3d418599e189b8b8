// The input line's editing keys end to end: keys as a terminal sends them, and the
// text that Enter stores, read back from the conversation file.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "pkg/base64/base64.h"
#include "tests/e2e/harness/fixture.h"
#include "tests/e2e/harness/harness.h"

namespace e2e {
namespace {

// Keys as xterm sends them.
constexpr std::string_view kHome = "\x1b[H", kEnd = "\x1b[F";
constexpr std::string_view kCtrlA = "\x01", kCtrlE = "\x05", kCtrlU = "\x15", kCtrlW = "\x17";
constexpr std::string_view kCtrlLeft = "\x1b[1;5D", kCtrlRight = "\x1b[1;5C";
constexpr std::string_view kAltB = "\x1b" "b", kAltF = "\x1b" "f", kAltBackspace = "\x1b\x7f";
constexpr std::string_view kLeft = "\x1b[D";

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}

// The decoded bodies of the stored messages, oldest first.
std::vector<std::string> StoredBodies(const std::string& file) {
  static const std::regex kContent(R"re("content": "([^"]*)")re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(file.begin(), file.end(), kContent); it != std::sregex_iterator(); ++it) {
    auto [text, err] = base64::Decode((*it)[1].str());
    out.push_back(err ? "<not base64>" : text);
  }
  return out;
}

// The input line's text area at 80 x 24: two rows from column 22.
bool InputHolds(const Program& p, std::string_view text) {
  return (p.Text(22, 21, 57) + p.Text(22, 22, 57)).find(text) != std::string::npos;
}

class EditingE2eTest : public ::testing::Test {
 protected:
  EditingE2eTest() { tree_.AddContact("amy"); }

  std::unique_ptr<Program> StartShown() {
    Options o;
    o.argv = {CHAT_BINARY};
    o.cwd = tree_.Path();
    std::string error;
    auto p = Program::Start(o, &error);
    EXPECT_TRUE(p) << error;
    if (p && !p->WaitFor([&] { return p->Text(5, 2, 3) == "amy"; })) {
      ADD_FAILURE() << "never shown\n" << p->ScreenDump() << p->Stderr();
      return nullptr;
    }
    return p;
  }
  std::string File() const { return tree_.Read(UserDir("amy") + "/messages.json"); }
  // Waits until the conversation file holds `count` messages.
  bool WaitStored(const Program& p, size_t count) const {
    return p.WaitFor([&] { return StoredBodies(File()).size() == count; });
  }

  FixtureTree tree_;
};

TEST_F(EditingE2eTest, EditingKeysOverWordsIdeographsAndClusters) {
  struct Case {
    const char* name;
    std::string keys;  // typed before Enter
    std::string stored;
  };
  const Case cases[] = {
      {"home and end", Cat({"bc", kHome, "a", kEnd, "d"}), "abcd"},
      {"ctrl-a and ctrl-e", Cat({"bc", kCtrlA, "a", kCtrlE, "d"}), "abcd"},
      {"ctrl-left into a sentence", Cat({"hello world", kCtrlLeft, "big "}), "hello big world"},
      {"ctrl-right to a word's end", Cat({"ab cd", kHome, kCtrlRight, "X"}), "abX cd"},
      {"alt-b twice, then ctrl-w", Cat({"one two three", kAltB, kAltB, kCtrlW}), "two three"},
      {"alt-f", Cat({"one-two", kHome, kAltF, kAltF, "!"}), "one-two!"},
      {"alt-backspace", Cat({"foo bar", kAltBackspace, "baz"}), "foo baz"},
      {"ctrl-w stops at the blank only", Cat({"say foo-bar.baz", kCtrlW, "hi"}), "say hi"},
      {"ctrl-u: the cursor's line", Cat({"first", keys::kAltEnter, "second", kLeft, kCtrlU, "2n"}), "first\n2nd"},
      {"home on the second line", Cat({"ab", keys::kAltEnter, "d", kHome, "c"}), "ab\ncd"},
      {"one ideograph a word", Cat({"\u4F60\u597D\u4E16\u754C", kCtrlLeft, "X"}), "\u4F60\u597D\u4E16X\u754C"},
      {"ideographs after latin", Cat({"\u4E2D\u6587abc", kAltBackspace, kAltBackspace}), "\u4E2D"},
      {"a combined letter stays whole", Cat({"cafe\u0301 ok", kCtrlLeft, kCtrlLeft, kAltF, "!"}),
       "cafe\u0301! ok"},
      {"an emoji with its skin tone", Cat({"\U0001F44D\U0001F3FD ok", kHome, kAltF, "x"}),
       "\U0001F44D\U0001F3FD okx"},
  };
  auto p = StartShown();
  ASSERT_TRUE(p);
  size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p->SendKeys(c.keys + std::string(keys::kEnter));
    ASSERT_TRUE(WaitStored(*p, ++stored)) << p->ScreenDump() << File();
    EXPECT_EQ(StoredBodies(File()).back(), c.stored + "\n");
  }
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(EditingE2eTest, ABlankDraftSendsNothingAndStays) {
  struct Case {
    const char* name;
    std::string keys;  // the draft
    std::string kept;  // the draft as it is stored once "x" is typed after it
  };
  const Case cases[] = {
      {"nothing typed", "", "x"},
      {"typed and deleted", "y" + std::string(keys::kBackspace), "x"},
      {"blanks", "   ", "   x"},
      {"line breaks", Cat({keys::kAltEnter, " ", keys::kAltEnter}), "\n \nx"},
      {"an ideographic space and a pasted tab", "\u3000\x1b[200~\t\x1b[201~", "\u3000\tx"},
  };
  auto p = StartShown();
  ASSERT_TRUE(p);
  size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = File();
    // Enter on the draft, then a marker that shows once that Enter was handled.
    p->SendKeys(c.keys + std::string(keys::kEnter) + "x");
    ASSERT_TRUE(p->WaitFor([&] { return InputHolds(*p, "x"); })) << p->ScreenDump();
    EXPECT_EQ(File(), before);
    // The draft was kept: Enter now sends it with the marker.
    p->SendKeys(keys::kEnter);
    ASSERT_TRUE(WaitStored(*p, ++stored)) << p->ScreenDump() << File();
    EXPECT_EQ(StoredBodies(File()).back(), c.kept + "\n");
    ASSERT_TRUE(p->WaitFor([&] { return !InputHolds(*p, "x"); })) << p->ScreenDump();
  }
  EXPECT_EQ(p->Stderr(), "");
}

}  // namespace
}  // namespace e2e
