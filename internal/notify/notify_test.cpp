/*
 * Checks the choice of method, the cutting and escaping of text, the exact bytes of each way, and
 * the decisions of Notifier over several bursts. The burst tests build their input with grown and
 * pass made-up times, so nothing sleeps or reads a clock. Within one test the bursts share a
 * Notifier and depend on their order: what an earlier burst recorded decides whether a later one
 * is quiet.
 */
#include "internal/notify/notify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base64/base64.h"

namespace notify {
namespace {

TEST(Notify, TheWayFollowsTheChoiceAndTheTerminal) {
  struct Case {
    const char* name;
    Choice choice;
    Terminal terminal;
    Method want;
  };
  // The terminal's values stand in field order: kittyGraphics, version, vteVersion, tmux,
  // passthrough.
  const Case cases[] = {
      {"kitty by its version", Choice::kDesktop, {false, "kitty(0.41.1)", "", false, false}, Method::kOsc99},
      {"kitty by its graphics reply", Choice::kDesktop, {true, "", "", false, false}, Method::kOsc99},
      {"foot", Choice::kDesktop, {false, "foot(1.16.2)", "", false, false}, Method::kOsc777},
      {"a VTE terminal", Choice::kDesktop, {false, "", "7600", false, false}, Method::kOsc777},
      {"xterm: no protocol", Choice::kDesktop, {false, "XTerm(379)", "", false, false}, Method::kBell},
      {"a version says more than a graphics reply", Choice::kDesktop, {true, "WezTerm 20240203", "", false, false},
       Method::kBell},
      {"nothing known", Choice::kDesktop, {}, Method::kBell},
      {"tmux with passthrough", Choice::kDesktop, {false, "kitty(0.41.1)", "", true, true}, Method::kOsc99},
      {"tmux without passthrough", Choice::kDesktop, {false, "kitty(0.41.1)", "", true, false}, Method::kBell},
      {"bell chosen", Choice::kBell, {false, "kitty(0.41.1)", "", false, false}, Method::kBell},
      {"none chosen", Choice::kNone, {false, "kitty(0.41.1)", "", false, false}, Method::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(MethodFor(c.choice, c.terminal), c.want) << c.name;
  EXPECT_EQ(ParseChoice("desktop"), Choice::kDesktop);
  EXPECT_EQ(ParseChoice("bell"), Choice::kBell);
  EXPECT_EQ(ParseChoice("none"), Choice::kNone);
  EXPECT_EQ(ParseChoice("Bell"), std::nullopt);
  EXPECT_EQ(ParseChoice(""), std::nullopt);
}

TEST(Notify, TheTextIsTheFirstLineCutAndEscaped) {
  EXPECT_EQ(FirstLine("hello\nworld"), "hello");
  // Each control byte becomes four visible characters, while the printable rest of the sequence
  // stays as text.
  EXPECT_EQ(FirstLine("\x1b]0;owned\a\tx"), "\\x1b]0;owned\\x07\\x09x");
  EXPECT_EQ(FirstLine(std::string(150, 'a')), std::string(100, 'a'));
  std::string flags;  // 101 flags: two code points and one character each
  for (int i = 0; i < 101; ++i) flags += "\U0001F1EB\U0001F1F7";
  // A flag takes 8 bytes, so 808 / 101 * 100 = 800 bytes remain: 100 whole flags, though they hold
  // 200 code points.
  EXPECT_EQ(FirstLine(flags), flags.substr(0, flags.size() / 101 * 100));
  // The e with its two accents is the 100th character and stays whole; z would be the 101st.
  EXPECT_EQ(FirstLine(std::string(99, 'a') + "e\u0301\u0301z"), std::string(99, 'a') + "e\u0301\u0301");
  EXPECT_EQ(FirstLine(""), "");
}

TEST(Notify, TheBytesOfEachWay) {
  EXPECT_EQ(Bytes(Method::kOsc99, "natter: kestrel", "hi there", 7, false),
            "\x1b]99;i=7:d=0;natter: kestrel\x1b\\\x1b]99;i=7:d=1:p=body;hi there\x1b\\");
  // Only the title's semicolon turns into a comma; the text is the last field and keeps its own.
  EXPECT_EQ(Bytes(Method::kOsc777, "natter: a;b\x1b", "x;y", 1, false),
            "\x1b]777;notify;natter: a,b\\x1b;x;y\x1b\\");
  EXPECT_EQ(Bytes(Method::kBell, "t", "x", 1, false), "\a");
  EXPECT_EQ(Bytes(Method::kNone, "t", "x", 1, false), "");
  EXPECT_EQ(Bytes(Method::kOsc777, "t", "x", 1, true),
            "\x1bPtmux;\x1b\x1b]777;notify;t;x\x1b\x1b\\\x1b\\");
}

// Encodes each body with a line break at its end, so an expected text without one also shows that
// FirstLine cut it off.
Grown grown(std::string contact, std::vector<std::pair<std::string, std::string>> messages) {
  Grown g{std::move(contact), {}};
  for (auto& [sender, body] : messages) g.added.push_back({sender, base64::Encode(body + "\n")});
  return g;
}

TEST(Notify, ABurstNotifiesOfContactsLookedAwayFrom) {
  using namespace std::chrono_literals;
  const Notifier::Clock::time_point t0{};
  Notifier n(Method::kOsc777, false, "natter");
  // The id given here is free: OSC 777 carries none, so these bytes match whatever id Burst has
  // reached.
  auto note = [](const std::string& contact, const std::string& text) {
    return Bytes(Method::kOsc777, "natter: " + contact, text, 0, false);
  };
  // The selected contact, focused: nothing; another contact: its newest message.
  EXPECT_EQ(n.Burst({grown("kestrel", {{"kestrel", "hi"}})}, "kestrel", t0), "");
  // Read from the newest back: "mine" is not from owl, so "second\nline" is taken and cut at its
  // line break.
  EXPECT_EQ(n.Burst({grown("owl", {{"owl", "first"}, {"owl", "second\nline"}, {"You", "mine"}})},
                    "kestrel", t0),
            note("owl", "second"));
  // The same contact again within five seconds: nothing; after them: again.
  EXPECT_EQ(n.Burst({grown("owl", {{"owl", "more"}})}, "kestrel", t0 + 4s), "");
  // Exactly five seconds after the notification at t0 is no longer quiet, and the silent burst at
  // 4s did not restart the count. The sender OWL matches owl under case folding.
  EXPECT_EQ(n.Burst({grown("owl", {{"OWL", "later"}})}, "kestrel", t0 + 5s), note("owl", "later"));
  // The user's own messages, whoever stored them, and contents that do not decode.
  EXPECT_EQ(n.Burst({grown("lark", {{"You", "from another program"}}),
                     Grown{"wren", {{"wren", "not base64!"}}}},
                    "kestrel", t0 + 10s),
            "");
  // Without the focus the selected contact counts too; one note per contact.
  n.Focus(false);
  EXPECT_FALSE(n.Focused());
  // The lark burst at 10s found no message to show and so recorded no time; neither contact has a
  // quiet period running here.
  EXPECT_EQ(n.Burst({grown("kestrel", {{"kestrel", "a"}}), grown("lark", {{"lark", "b"}})}, "kestrel",
                    t0 + 20s),
            note("kestrel", "a") + note("lark", "b"));
}

TEST(Notify, TheBellRingsOnceABurst) {
  const Notifier::Clock::time_point t0{};
  Notifier bell(Method::kBell, true, "natter");
  // Two contacts grew but one BEL comes out, and it is bare although the notifier was made for
  // tmux: Bytes returns the bell before the wrapping.
  EXPECT_EQ(bell.Burst({grown("owl", {{"owl", "a"}}), grown("lark", {{"lark", "b"}})}, "kestrel", t0), "\a");
  Notifier none(Method::kNone, false, "natter");
  EXPECT_EQ(none.Burst({grown("owl", {{"owl", "a"}})}, "kestrel", t0), "");
}

}  // namespace
}  // namespace notify
