// The client as people run it: standard error on the terminal, names that hold
// escape sequences, keys cut apart by a slow link, signals ignored under nohup or in
// a background job, memory running out, a window made small, and pastes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base64/base64.h"
#include "tests/e2e/harness/escapes.h"
#include "tests/e2e/harness/fixture.h"
#include "tests/e2e/harness/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kNotice = "Terminal too small";

class TerminalE2eTest : public ::testing::Test {
 protected:
  std::unique_ptr<Program> Start(int cols = 80, int rows = 24,
                                 const std::function<void(Options&)>& tweak = nullptr) {
    Options o;
    o.argv = {CHAT_BINARY};
    o.cwd = tree_.Path();
    o.cols = cols;
    o.rows = rows;
    if (tweak) tweak(o);
    std::string error;
    auto p = Program::Start(o, &error);
    EXPECT_TRUE(p) << error;
    return p;
  }

  // The three titles of a cols x rows layout (wide enough for them all) are shown.
  static bool LayoutShown(const Program& p, int rows) {
    return p.Text(2, 0, 7) == " Users " && p.Text(23, 0, 6) == " Chat " &&
           p.Text(23, rows - 4, 20) == " Type your message: ";
  }

  std::unique_ptr<Program> StartShown(const std::function<void(Options&)>& tweak = nullptr) {
    auto p = Start(80, 24, tweak);
    if (p && !p->WaitFor([&] { return LayoutShown(*p, 24); })) {
      ADD_FAILURE() << "layout never shown\n" << p->ScreenDump() << "stderr: " << p->Stderr();
      return nullptr;
    }
    return p;
  }

  // The input line's first text row at 80 x 24 starts with text (blanks after it).
  static bool InputShows(const Program& p, std::string_view text) {
    return p.Text(22, 21, 57) == std::string(text) + std::string(57 - text.size(), ' ');
  }

  // The contact whose name shows in reverse video in the sidebar.
  static bool Selected(const Program& p, std::string_view name) {
    auto at = p.Find(name);
    return at && at->first < 20 && p.CellAt(at->first, at->second).reverse;
  }

  // Only the notice shows, from the top-left cell and cut to the width.
  static bool OnlyNotice(const Program& p, int cols, int rows) {
    const std::string notice(kNotice.substr(0, static_cast<size_t>(cols)));
    if (p.Text(0, 0, cols) != notice + std::string(static_cast<size_t>(cols) - notice.size(), ' ')) return false;
    for (int y = 1; y < rows; ++y) {
      if (p.RowText(y) != std::string(static_cast<size_t>(cols), ' ')) return false;
    }
    return true;
  }

  void ExpectTerminalRestored(const Program& p) {
    EXPECT_TRUE(p.WaitFor([&] { return !p.AltScreen() && p.CursorVisible(); })) << p.ScreenDump();
    auto modes = p.TerminalModes();
    ASSERT_TRUE(modes);
    EXPECT_TRUE(SameModes(*modes, p.InitialModes()));
  }

  FixtureTree tree_;
};

// Standard output or standard error a pipe whose reader has gone (`chat | true`, a
// log pipe closed): the avatars and the log lines that find it so are dropped, and
// the client goes on drawing, typing and switching contacts, then quits normally.
TEST_F(TerminalE2eTest, APipeWhoseReaderHasGoneEndsNothing) {
  std::filesystem::copy(CHAT_DEMO_DIR "/configs", tree_.PathOf("configs"),
                        std::filesystem::copy_options::recursive);
  tree_.MakeDir(UserDir("aaron"));  // no conversation: a log line at each redraw
  const struct {
    const char* name;
    bool stdout_closed, stderr_closed;
  } cases[] = {{"stdout", true, false}, {"stderr", false, true}, {"both", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = StartShown([&](Options& o) {
      o.argv.push_back("--graphics=kitty");
      if (c.stdout_closed) o.stdout_mode = StdoutMode::kClosedPipe;
      o.stderr_closed_pipe = c.stderr_closed;
    });
    ASSERT_TRUE(p);
    for (int i = 0; i < 3; ++i) p->SendKeys(keys::kCtrlJ);  // more avatars, more log lines
    p->SendKeys("still here");
    ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "still here") && p->CellAt(5, 8).reverse && p->Text(5, 8, 4) == "lynx"; }))
        << p->ScreenDump() << (p->Status() ? p->Status()->Describe() : "running");
    p->SendKeys(keys::kCtrlQ);
    auto st = p->WaitExit();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited) << st->Describe();
    EXPECT_EQ(st->code, 0);
    ExpectTerminalRestored(*p);
  }
}

// With standard error and standard output on the terminal, as a user starts the
// client: the cursor shows in the input line, and the log line of a contact's
// missing conversation waits until the terminal is restored.
TEST_F(TerminalE2eTest, StandardErrorOnTheTerminal) {
  tree_.AddContact("alice");
  tree_.MakeDir(UserDir("bob"));  // no messages.json, no icon.png
  auto p = StartShown([](Options& o) {
    o.stdout_mode = StdoutMode::kTerminal;
    o.stderr_on_terminal = true;
  });
  ASSERT_TRUE(p);
  const auto atInput = [&](int cells) {
    return p->CursorVisible() && p->CursorPos() == std::pair{22 + cells, 21};
  };
  ASSERT_TRUE(p->WaitFor([&] { return atInput(0) && Selected(*p, "alice"); })) << p->ScreenDump();

  p->SendKeys(keys::kCtrlK);  // onto bob
  ASSERT_TRUE(p->WaitFor([&] { return atInput(0) && Selected(*p, "bob") && LayoutShown(*p, 24); }))
      << p->ScreenDump() << "cursor " << p->CursorPos().first << "," << p->CursorPos().second;
  p->SendKeys("hi");
  ASSERT_TRUE(p->WaitFor([&] { return atInput(2) && InputShows(*p, "hi"); })) << p->ScreenDump();
  EXPECT_THAT(p->TerminalOutput(), Not(HasSubstr("Error reading chat file")));

  p->SendKeys(keys::kCtrlQ);
  auto st = p->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  ExpectTerminalRestored(*p);
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("Error reading chat file: ").has_value(); })) << p->ScreenDump();
  const std::string out = p->TerminalOutput();
  const size_t line = out.find("Error reading chat file: ");
  ASSERT_NE(line, std::string::npos);
  EXPECT_GT(line, out.rfind("\x1b[?1049l"));
  EXPECT_THAT(out, HasSubstr("/bob/messages.json"));
}

// Kitty pictures on the terminal itself: the error line of a contact without an
// avatar is written in the top-left cell, from where nothing scrolls, not in the
// input line: the cursor is moved there for it and comes back to the editing
// position after it.
TEST_F(TerminalE2eTest, PictureErrorsLandInTheTopLeftCellNotTheInputLine) {
  tree_.AddContact("alice");
  tree_.MakeDir(UserDir("bob"));  // no messages.json, no icon.png
  auto p = StartShown([](Options& o) {
    o.stdout_mode = StdoutMode::kTerminal;
    o.argv.push_back("--graphics=kitty");
  });
  ASSERT_TRUE(p);
  p->SendKeys("hi");
  ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "hi"); })) << p->ScreenDump();
  p->SendKeys(keys::kCtrlK);  // onto bob, whose avatar is missing
  const auto atInput = [&] { return p->CursorVisible() && p->CursorPos() == std::pair{24, 21}; };
  ASSERT_TRUE(p->WaitFor([&] {
    return Selected(*p, "bob") && atInput() && p->TerminalOutput().find("Error loading image: ") != std::string::npos;
  })) << p->ScreenDump() << "cursor " << p->CursorPos().first << "," << p->CursorPos().second;
  // Once the cursor has shown in the input line, every error line that follows has
  // the cursor moved home before it.
  const std::string out = p->TerminalOutput();
  int errors = 0;
  for (size_t at = out.find("Error loading image: "); at != std::string::npos;
       at = out.find("Error loading image: ", at + 1)) {
    const size_t shown = out.rfind("\x1b[?25h", at);
    if (shown == std::string::npos) continue;  // before the first update: parked already
    const size_t home = out.rfind("\x1b[1;1H", at);
    EXPECT_TRUE(home != std::string::npos && home > shown) << Printable(out.substr(shown, at - shown + 40));
    ++errors;
  }
  EXPECT_GT(errors, 0);
  // No error text stays on the screen, and the input line holds only the draft.
  EXPECT_TRUE(p->WaitFor([&] { return !p->Find("Error loading image").has_value() && atInput(); }))
      << p->ScreenDump();
  EXPECT_TRUE(InputShows(*p, "hi"));
  p->SendKeys(keys::kCtrlQ);
  auto st = p->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  ExpectTerminalRestored(*p);
}

// Standard error anywhere else (here a pipe): log lines go out at once, as before.
TEST_F(TerminalE2eTest, StandardErrorElsewhereGetsLogLinesAtOnce) {
  tree_.AddContact("alice");
  tree_.MakeDir(UserDir("bob"));
  auto p = StartShown();
  ASSERT_TRUE(p);
  p->SendKeys(keys::kCtrlK);
  EXPECT_TRUE(p->WaitFor([&] { return p->Stderr().find("Error reading chat file: ") != std::string::npos; }))
      << p->Stderr();
  EXPECT_FALSE(p->Status());
}

// A contact directory whose name holds escape sequences and a bell: the picture
// error on standard output and the log line show them as visible escapes.
TEST_F(TerminalE2eTest, ControlCharactersInANameAreEscaped) {
  const std::string name = "evil\x1b[2J\x1b]0;owned\x07";
  tree_.MakeDir(UserDir(name));  // no messages.json, no icon.png
  auto p = StartShown();
  ASSERT_TRUE(p);
  const std::string shown = "evil\\x1b[2J\\x1b]0;owned\\x07";
  ASSERT_TRUE(p->WaitFor([&] {
    return p->Stdout().find("Error loading image: ") != std::string::npos &&
           p->Stderr().find("Error reading chat file: ") != std::string::npos;
  })) << p->Stdout() << p->Stderr();
  EXPECT_THAT(p->Stdout(), HasSubstr("Error loading image: open ./configs/servers/default/users/" + shown +
                                     "/icon.png: no such file or directory\n"));
  EXPECT_THAT(p->Stdout(), Not(HasSubstr(name)));
  EXPECT_THAT(p->Stderr(), HasSubstr("/users/" + shown + "/messages.json"));
  EXPECT_EQ(p->Stderr().find_first_of("\x1b\x07"), std::string::npos) << p->Stderr();
  EXPECT_EQ(p->Stderr().back(), '\n');
}

// The abnormal end repeats the error's text after the restore: escaped there too.
TEST_F(TerminalE2eTest, ControlCharactersInTheFatalErrorAreEscaped) {
  Options o;
  o.argv = {CHAT_BINARY, "-C", "no\x1b]0;owned\x07where"};
  o.cwd = tree_.Path();
  std::string error;
  auto p = Program::Start(o, &error);
  ASSERT_TRUE(p) << error;
  auto st = p->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 2);
  EXPECT_THAT(p->Stderr(), HasSubstr("fatal error: chdir no\\x1b]0;owned\\x07where: no such file or directory\n"));
  EXPECT_EQ(p->Stderr().find_first_of("\x1b\x07"), std::string::npos) << p->Stderr();
}

// Over a slow link a key's sequence comes in two reads: it is still that key.
TEST_F(TerminalE2eTest, KeySequencesSplitAcrossReads) {
  tree_.AddContact("alice");
  auto p = StartShown();
  ASSERT_TRUE(p);
  p->SendKeys("ab");
  ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "ab"); }));
  ASSERT_TRUE(p->SendKeysInPieces({"\x1b[", "D"}));  // Left
  p->SendKeys("X");
  ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "aXb") || InputShows(*p, "abDX"); }));
  EXPECT_TRUE(InputShows(*p, "aXb")) << p->ScreenDump();
  ASSERT_TRUE(p->SendKeysInPieces({"\x1b[1;", "3D"}));  // Alt+Left: the editor does nothing
  ASSERT_TRUE(p->SendKeysInPieces({"\x1b", "[", "C"}));  // Right, in three reads
  p->SendKeys("Y");
  EXPECT_TRUE(p->WaitFor([&] { return InputShows(*p, "aXbY"); })) << p->ScreenDump();
}

// Under nohup (SIGHUP ignored) or in a background job (SIGINT ignored) the signal
// stays ignored: the client runs on with its screen.
TEST_F(TerminalE2eTest, SignalsIgnoredAtStartStayIgnored) {
  tree_.AddContact("alice");
  for (int sig : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    auto p = StartShown([sig](Options& o) { o.ignored_signals = {sig}; });
    ASSERT_TRUE(p);
    p->Signal(sig);
    p->SendKeys("still here");
    ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "still here") || !p->AltScreen(); }))
        << p->ScreenDump();
    EXPECT_TRUE(p->AltScreen());
    EXPECT_TRUE(InputShows(*p, "still here")) << p->ScreenDump();
    EXPECT_THAT(p->TerminalOutput(), Not(HasSubstr("\x1b[?1049l")));
    p->SendKeys(keys::kCtrlQ);
    auto st = p->WaitExit();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited && st->code == 0) << st->Describe();
    ExpectTerminalRestored(*p);
  }
}

// Memory runs out (a paste far larger than the memory the program may use): the
// abnormal end, with the terminal restored, not an abort with the terminal left raw.
TEST_F(TerminalE2eTest, RunningOutOfMemoryEndsThroughTheAbnormalEnd) {
#ifdef CHAT_E2E_ASAN
  GTEST_SKIP() << "a memory limit does not work under AddressSanitizer";
#endif
  tree_.AddContact("alice");
  auto p = StartShown([](Options& o) { o.data_limit = 200ul << 20; });
  ASSERT_TRUE(p);
  // 512 MB, a piece at a time: the program ends long before it is all written.
  p->SendKeys("\x1b[200~");
  const std::string piece(1 << 20, 'x');
  for (int i = 0; i < 512 && !p->Status(); ++i) p->SendKeys(piece);
  p->SendKeys("\x1b[201~");
  auto st = p->WaitExit();
  ASSERT_TRUE(st) << "still running\n" << p->ScreenDump() << p->Stderr();
  EXPECT_TRUE(st->exited) << st->Describe();
  EXPECT_EQ(st->code, 2);
  EXPECT_THAT(p->Stderr(), HasSubstr(" out of memory\n"));
  EXPECT_THAT(p->Stderr(), HasSubstr("fatal error: out of memory\n"));
  ExpectTerminalRestored(*p);
}

// Below 24 x 6 only the notice shows and every picture goes; nothing else changes,
// and the layout comes back as it was, draft and selection included.
TEST_F(TerminalE2eTest, ASmallWindowKeepsTheDraftAndTheSelection) {
  tree_.AddContact("alice");
  tree_.AddContact("bob");
  auto p = StartShown();
  ASSERT_TRUE(p);
  p->SendKeys(keys::kCtrlJ);  // bob
  p->SendKeys("draft");
  ASSERT_TRUE(p->WaitFor([&] { return Selected(*p, "bob") && InputShows(*p, "draft"); })) << p->ScreenDump();

  const size_t before = p->Stdout().size();
  p->Resize(20, 5);
  ASSERT_TRUE(p->WaitFor([&] { return OnlyNotice(*p, 20, 5); })) << p->ScreenDump();
  EXPECT_TRUE(p->WaitFor([&] { return p->Stdout().find("\x1b_Ga=d,d=a\x1b\\", before) != std::string::npos; }));
  // Keys change nothing that cannot be seen: no message is sent, no contact
  // selected, nothing typed.
  p->SendKeys(std::string("zz") + std::string(keys::kEnter) + std::string(keys::kCtrlJ) +
              std::string(keys::kTab) + "\x1b[200~pasted\x1b[201~");
  ASSERT_TRUE(p->WaitInputRead());  // before the window grows again
  p->Resize(80, 24);
  ASSERT_TRUE(p->WaitFor([&] { return LayoutShown(*p, 24) && InputShows(*p, "draft"); })) << p->ScreenDump();
  EXPECT_TRUE(Selected(*p, "bob")) << p->ScreenDump();
  EXPECT_FALSE(p->Find(" Profile "));
  EXPECT_EQ(tree_.Read(UserDir("bob") + "/messages.json"), R"({"messages": []})");
  // Typing goes on where it stopped.
  p->SendKeys("!");
  EXPECT_TRUE(p->WaitFor([&] { return InputShows(*p, "draft!"); })) << p->ScreenDump();
  EXPECT_FALSE(p->Status());
}

TEST_F(TerminalE2eTest, BelowTheSmallestScreenOnlyTheNoticeShows) {
  tree_.AddContact("alice");
  struct Size {
    int cols, rows;
  };
  for (Size s : {Size{20, 5}, Size{23, 24}, Size{22, 24}, Size{80, 5}, Size{10, 3}}) {
    SCOPED_TRACE(std::to_string(s.cols) + "x" + std::to_string(s.rows));
    auto p = Start(s.cols, s.rows);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitFor([&] { return OnlyNotice(*p, s.cols, s.rows); })) << p->ScreenDump();
    // Large enough: the layout of a first pass, with the contact's conversation.
    p->Resize(80, 24);
    ASSERT_TRUE(p->WaitFor([&] { return LayoutShown(*p, 24) && Selected(*p, "alice"); })) << p->ScreenDump();
    EXPECT_FALSE(p->Status());
  }
}

// A paste of several lines with a tab, cut across reads, then Enter: one message.
TEST_F(TerminalE2eTest, APasteIsTypedTextAndOneEnterSendsIt) {
  tree_.AddContact("alice");
  auto p = StartShown();
  ASSERT_TRUE(p);
  EXPECT_THAT(p->TerminalOutput(), HasSubstr("\x1b[?2004h"));
  ASSERT_TRUE(p->SendKeysInPieces({"\x1b[200~first line\r\nsecond\tli", "ne\rthi", "rd\x0b\x11 line\x1b[20", "1~"}));
  // The input line's two rows show the last two lines, the tab as a blank.
  ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "second line") && p->Text(22, 22, 11) == "third line "; }))
      << p->ScreenDump();
  EXPECT_TRUE(Selected(*p, "alice"));
  EXPECT_FALSE(p->Find(" Profile "));
  EXPECT_EQ(tree_.Read(UserDir("alice") + "/messages.json"), R"({"messages": []})");

  p->SendKeys(keys::kEnter);
  const std::string want = base64::Encode(std::string_view("first line\nsecond\tline\nthird line\n"));
  ASSERT_TRUE(p->WaitFor([&] { return tree_.Read(UserDir("alice") + "/messages.json").find(want) != std::string::npos; }))
      << tree_.Read(UserDir("alice") + "/messages.json");
  const std::string stored = tree_.Read(UserDir("alice") + "/messages.json");
  EXPECT_EQ(stored.find("\"content\""), stored.rfind("\"content\"")) << stored;  // one message

  p->SendKeys(keys::kCtrlQ);
  ASSERT_TRUE(p->WaitExit());
  const std::string out = p->TerminalOutput();
  ASSERT_NE(out.rfind("\x1b[?2004l"), std::string::npos);
  EXPECT_GT(out.rfind("\x1b[?2004l"), out.rfind("\x1b[?2004h"));
}

// Replies and reports from the terminal (a colour answer, a DCS reply, a Kitty
// graphics reply long after the start, a PM), cut across reads, never land in the
// draft, and the next Enter sends only what was typed. One that never ends (200 KB
// of an APC at start) is dropped; the Ctrl+Q after it quits.
TEST_F(TerminalE2eTest, TerminalStringsNeverReachTheDraft) {
  tree_.AddContact("alice");
  auto p = StartShown();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->SendKeysInPieces({"a\x1b]11;rgb:ff", "ff/ffff/dddd\x1b", "\\b\x1bP1+r544e=787465726d\x1b\\",
                                   "c\x1b_Gi=31;", "OK\x1b\\d\x1b^note\x1b\\", "e\x1b]0;t\x07" "f"}));
  ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "abcdef"); })) << p->ScreenDump();
  p->SendKeys(keys::kEnter);
  const std::string want = "\"content\": \"" + base64::Encode(std::string_view("abcdef\n")) + "\"";
  ASSERT_TRUE(p->WaitFor([&] { return tree_.Read(UserDir("alice") + "/messages.json").find(want) != std::string::npos; }))
      << tree_.Read(UserDir("alice") + "/messages.json");

  // The send empties the draft.
  ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, ""); })) << p->ScreenDump();

  p->SendKeys("\x1b_G" + std::string(200 << 10, 'A'));
  p->SendKeys("g");  // swallowed with the string it came in
  ASSERT_TRUE(p->WaitInputRead());
  // Past the bound after the string's last byte, a key is a key again: it shows
  // alone, the "g" gone with the string.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  p->SendKeys("h");
  EXPECT_TRUE(p->WaitFor([&] { return InputShows(*p, "h"); })) << p->ScreenDump();
  p->SendKeys(keys::kCtrlQ);
  auto st = p->WaitExit();
  ASSERT_TRUE(st) << "still running\n" << p->ScreenDump();
  EXPECT_TRUE(st->exited) << st->Describe();
  EXPECT_EQ(st->code, 0);
  const std::string stored = tree_.Read(UserDir("alice") + "/messages.json");
  EXPECT_EQ(stored.find("\"content\""), stored.rfind("\"content\"")) << stored;  // one message
  ExpectTerminalRestored(*p);
}

// A paste whose end never comes (ESC [ 200 ~ alone): what came shows in the draft,
// keys typed after it are text too for a moment, and Ctrl+Q still quits, without
// sending anything.
TEST_F(TerminalE2eTest, APasteThatNeverEndsStillQuitsOnCtrlQ) {
  tree_.AddContact("alice");
  auto p = StartShown();
  ASSERT_TRUE(p);
  p->SendKeys("\x1b[200~pasted ");
  ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "pasted"); })) << p->ScreenDump();
  p->SendKeys("typed\r");
  ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "pasted typed"); })) << p->ScreenDump();
  p->SendKeys(keys::kCtrlQ);
  auto st = p->WaitExit();
  ASSERT_TRUE(st) << "still running\n" << p->ScreenDump();
  EXPECT_TRUE(st->exited) << st->Describe();
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(tree_.Read(UserDir("alice") + "/messages.json"), R"({"messages": []})");
  ExpectTerminalRestored(*p);
}

// The state letter of a process in /proc (R, S, T for stopped, ...), or 0.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

// Stopped by SIGSTOP, which no program can catch, then continued: the terminal is
// taken back and every cell is drawn anew (something may have written over it
// meanwhile), the draft kept.
TEST_F(TerminalE2eTest, ContinuedAfterSigstopEverythingIsDrawnAnew) {
  tree_.AddContact("alice");
  auto p = StartShown();
  ASSERT_TRUE(p);
  p->SendKeys("draft");
  ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "draft"); })) << p->ScreenDump();
  p->Signal(SIGSTOP);
  ASSERT_TRUE(p->WaitFor([&] { return ProcessState(p->Pid()) == 'T'; }));
  p->ForgetWrites();
  p->Signal(SIGCONT);
  const auto allWritten = [&] {
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 80; ++x)
        if (!p->Written(x, y)) return false;
    return true;
  };
  ASSERT_TRUE(p->WaitFor([&] { return allWritten() && LayoutShown(*p, 24) && InputShows(*p, "draft"); }))
      << p->ScreenDump();
  EXPECT_TRUE(p->AltScreen());
  p->SendKeys("!");
  EXPECT_TRUE(p->WaitFor([&] { return InputShows(*p, "draft!"); })) << p->ScreenDump();
}

// Under an interactive shell with job control, as a user runs it: Ctrl+Z, and
// kill -TSTP from elsewhere, give the shell the terminal as it was (main screen,
// modes, cursor, bracketed paste off, the pictures deleted) and stop the program;
// fg takes the terminal back, draws everything anew with the avatars, and keys act
// at once again (raw input, no flow control eating Ctrl+Q).
TEST_F(TerminalE2eTest, StoppedAndContinuedUnderAShell) {
  std::filesystem::copy(CHAT_DEMO_DIR "/configs", tree_.PathOf("configs"),
                        std::filesystem::copy_options::recursive);
  Options o;
  o.argv = {"/bin/sh", "-i"};
  o.cwd = tree_.Path();
  o.env["PS1"] = "$ ";
  o.stderr_on_terminal = true;
  std::string error;
  auto p = Program::Start(o, &error);
  ASSERT_TRUE(p) << error;
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("$ ").has_value(); })) << p->ScreenDump();
  p->SendKeys(std::string(CHAT_BINARY) + " --graphics=kitty\r");
  ASSERT_TRUE(p->WaitFor([&] { return p->AltScreen() && LayoutShown(*p, 24); })) << p->ScreenDump();
  const pid_t chat = p->ForegroundGroup();
  ASSERT_GT(chat, 0);
  ASSERT_NE(chat, p->Pid());
  p->SendKeys("draft");
  ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "draft"); })) << p->ScreenDump();

  for (const char* how : {"ctrl-z", "kill -TSTP"}) {
    SCOPED_TRACE(how);
    const size_t before = p->Stdout().size();
    if (std::string_view(how) == "ctrl-z") {
      p->SendKeys(keys::kCtrlZ);
    } else {
      ASSERT_EQ(::kill(chat, SIGTSTP), 0);
    }
    ASSERT_TRUE(p->WaitFor([&] {
      return ProcessState(chat) == 'T' && !p->AltScreen() && p->CursorVisible() && p->ForegroundGroup() != chat;
    })) << p->ScreenDump();
    auto modes = p->TerminalModes();
    ASSERT_TRUE(modes);
    EXPECT_TRUE(SameModes(*modes, p->InitialModes())) << DescribeModes(*modes);
    const std::string shown = p->TerminalOutput();
    EXPECT_GT(shown.rfind("\x1b[?2004l"), shown.rfind("\x1b[?2004h"));
    EXPECT_NE(p->Stdout().find("\x1b_Ga=d,d=a\x1b\\", before), std::string::npos)
        << Printable(p->Stdout().substr(before));

    const size_t stopped = p->Stdout().size();
    p->SendKeys("fg\r");
    ASSERT_TRUE(p->WaitFor([&] {
      return p->AltScreen() && p->CursorVisible() && p->CursorPos() == std::pair{27, 21} && LayoutShown(*p, 24) &&
             InputShows(*p, "draft") &&
             p->Find("Stopped") == std::nullopt;
    })) << p->ScreenDump();
    // The avatars are placed again.
    EXPECT_TRUE(p->WaitFor([&] {
      for (const std::string& body : ApcBodies(p->Stdout().substr(stopped)))
        if (body.find("a=d") == std::string::npos) return true;
      return false;
    })) << Printable(p->Stdout().substr(stopped));
  }
  p->SendKeys("!");
  ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "draft!"); })) << p->ScreenDump();
  p->SendKeys(keys::kCtrlQ);
  ASSERT_TRUE(p->WaitFor([&] { return !p->AltScreen() && ProcessState(chat) == '\0'; })) << p->ScreenDump();
  p->SendKeys("exit\r");
  auto st = p->WaitExit();
  ASSERT_TRUE(st) << p->ScreenDump();
}

// A paste of 100 MB (lines of words, as a log or a file would give), written
// through the terminal in pieces, then Enter: the draft holds it in about twice its
// size, and sending and showing it (its base64 kept in the conversation, the body
// decoded and broken into rows; the file's text never held whole) about three times
// (5x allowed, for a loaded machine); the message stored is exactly the paste.
TEST_F(TerminalE2eTest, AHundredMegabytePasteCostsAFewTimesItsSize) {
#ifdef CHAT_E2E_ASAN
  GTEST_SKIP() << "AddressSanitizer's own memory hides the program's";
#endif
  tree_.AddContact("alice");
  auto p = StartShown();
  ASSERT_TRUE(p);
  const std::optional<long long> baseline = p->PeakResident();
  ASSERT_TRUE(baseline);
  std::string text;
  text.reserve((100 << 20) + 100);
  static constexpr std::string_view kWords[] = {"lorem ", "ipsum\t", "caf\u00e9 ", "x ", "dolor sit ", "amet, "};
  for (size_t i = 0; text.size() < (100 << 20); ++i) {
    text += kWords[i % std::size(kWords)];
    if (i % 13 == 12) text += '\n';
  }
  text += "\nthe end";
  p->SendKeys("\x1b[200~");
  for (size_t at = 0; at < text.size(); at += 1 << 20) p->SendKeys(std::string_view(text).substr(at, 1 << 20));
  p->SendKeys("\x1b[201~");
  // The input line's second row shows the draft's last line.
  constexpr auto kWait = std::chrono::seconds(240);
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 22, 57) == "the end" + std::string(50, ' '); }, kWait))
      << p->ScreenDump();
  const std::optional<long long> pasted = p->PeakResident();
  ASSERT_TRUE(pasted);
  EXPECT_LT(*pasted - *baseline, static_cast<long long>(text.size()) * 7 / 2)
      << (*pasted - *baseline) / (1 << 20) << " MiB over the start's";

  p->SendKeys(keys::kEnter);
  ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "") && p->Find("the end"); }, kWait)) << p->ScreenDump();
  const std::optional<long long> sent = p->PeakResident();
  ASSERT_TRUE(sent);
  EXPECT_LT(*sent - *baseline, static_cast<long long>(text.size()) * 5)
      << (*sent - *baseline) / (1 << 20) << " MiB over the start's";
  text += '\n';  // a draft is sent as lines
  const std::string want = "\"content\": \"" + base64::Encode(std::string_view(text)) + "\"";
  text = std::string();
  const std::string stored = tree_.Read(UserDir("alice") + "/messages.json");
  EXPECT_NE(stored.find(want), std::string::npos);
  EXPECT_EQ(stored.find("\"content\""), stored.rfind("\"content\""));  // one message
}

}  // namespace
}  // namespace e2e
