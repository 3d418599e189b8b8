// The harness checked against small programs of known behaviour, so the chat
// client's end-to-end tests stand on a verified base.
#include "tests/e2e/harness/harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/harness/escapes.h"
#include "tests/e2e/harness/fixture.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// Runs short shell scripts and the probe program under the harness and compares what comes back
// with results known beforehand, then feeds fixed strings to the escape, graphics and line
// splitters. Options are built first, the start helper turns them into a running program, and the
// tests wait for a screen state before sending input, resizing or signalling. A failed start is
// recorded as a non-fatal failure and yields a null pointer, so callers assert on the pointer
// before using it.
std::unique_ptr<Program> StartOrFail(Options o) {
  std::string error;
  auto p = Program::Start(o, &error);
  EXPECT_TRUE(p) << error;
  return p;
}

Options Sh(std::string script) {
  Options o;
  o.argv = {"/bin/sh", "-c", std::move(script)};
  return o;
}

// The first argument selects the probe's mode, since it lands in argv[1] behind the binary's path.
Options Probe(std::vector<std::string> args) {
  Options o;
  o.argv = {PROBE_BINARY};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return o;
}

TEST(HarnessTest, ScreenCellsColoursAndAttributes) {
  // The raw string hands the backslashes to the shell's printf, which turns the three octal bytes
  // into the UTF-8 form of U+2500. Writing to /dev/tty reaches the screen rather than the
  // separately captured standard output.
  auto p = StartOrFail(Sh(R"(printf '\033[31mred\033[0m \033[7mrev\033[0m \342\224\200x\n' > /dev/tty)"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(0, 0, 10) == "red rev ─x"; })) << p->ScreenDump();
  // The raw stream keeps the escape sequences, and the terminal's output processing has turned the
  // line feed into a carriage return and line feed.
  EXPECT_EQ(p->TerminalOutput(), "\x1b[31mred\x1b[0m \x1b[7mrev\x1b[0m \u2500x\r\n");
  EXPECT_EQ(p->CellAt(0, 0).fg, 1);
  EXPECT_EQ(p->CellAt(2, 0).fg, 1);
  // Column 3 is the space after the colour reset, so -1 stands for the default colour, while SGR
  // 31 gives index 1.
  EXPECT_EQ(p->CellAt(3, 0).fg, -1);
  EXPECT_FALSE(p->CellAt(0, 0).reverse);
  EXPECT_TRUE(p->CellAt(4, 0).reverse);
  EXPECT_FALSE(p->CellAt(7, 0).reverse);
  EXPECT_EQ(p->CellAt(8, 0).chars, "\u2500");
  // Row text is counted in bytes: the line character takes three bytes but one column, so ten
  // columns make 12 bytes, and 70 blanks bring the 80-column row to 82.
  EXPECT_EQ(p->RowText(0).size(), std::string("red rev ─x").size() + 70);
  // Positions are column first, then row, both from 0.
  EXPECT_EQ(p->Find("rev"), (std::pair{4, 0}));
  EXPECT_EQ(p->Find("\u2500x"), (std::pair{8, 0}));
  EXPECT_EQ(p->Find("absent"), std::nullopt);
  // Columns just outside the 80-column screen read as blanks.
  EXPECT_EQ(p->CellAt(-1, 0).chars, " ");
  EXPECT_EQ(p->CellAt(80, 0).chars, " ");
  auto st = p->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
}

TEST(HarnessTest, EnvironmentAndWorkingDirectoryAreTheTestsOwn) {
  FixtureTree tree;
  // The form without a colon prints "unset" only for a variable that does not exist; one set to
  // the empty string would print nothing.
  Options o = Sh(R"(printf '%s|%s|%s|%s' "$TERM" "${LANG-unset}" "${LC_ALL-unset}" "$PWD" >&2; exit 7)");
  o.cwd = tree.Path();
  auto p = StartOrFail(o);
  ASSERT_TRUE(p);
  auto st = p->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 7);
  EXPECT_EQ(p->Stderr(), "xterm-256color|unset|unset|" + tree.Path());

  o.env.erase("TERM");
  o.env["LC_ALL"] = "C";
  auto q = StartOrFail(o);
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->WaitExit());
  EXPECT_EQ(q->Stderr(), "|unset|C|" + tree.Path());
}

TEST(HarnessTest, StdoutPtyReportsCellsAndPixelsAndFollowsResize) {
  Options o = Probe({"size"});
  o.cols = 80;
  o.rows = 24;
  // Pixel sizes follow from the cell size: 80 x 10 by 24 x 20 gives 800x480, and after the resize
  // 100 x 10 by 30 x 20 gives 1000x600.
  o.cell_width_px = 10;
  o.cell_height_px = 20;
  auto p = StartOrFail(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor([&] { return p->RowText(0).starts_with("tty 80x24 800x480 "); }))
      << p->ScreenDump();
  // The probe measures standard output after reporting the tty, so resizing before this line
  // arrives could change the first report. It blocks SIGWINCH before either report, so a resize
  // ahead of its sigwait stays pending.
  ASSERT_TRUE(p->WaitFor([&] { return p->Stderr() == "stdout 80x24 800x480\n"; })) << p->Stderr();
  p->Resize(100, 30);
  ASSERT_TRUE(p->WaitFor([&] { return p->RowText(1).starts_with("resized 100x30 1000x600 "); }))
      << p->ScreenDump();
  EXPECT_EQ(p->Cols(), 100);
  EXPECT_EQ(p->Rows(), 30);
  EXPECT_EQ(p->RowText(29).size(), 100u);
  auto st = p->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(p->Stderr(), "stdout 80x24 800x480\nstdout 100x30 1000x600\n");
}

TEST(HarnessTest, TerminalAnswersReachTheProgram) {
  // The probe drops the reply's leading escape byte before printing it, which leaves "[3;5R" to be
  // seen on the screen.
  auto p = StartOrFail(Probe({"cpr"}));
  ASSERT_TRUE(p);
  // The cursor was at row 3, column 5 (1-based) when the program asked.
  ASSERT_TRUE(p->WaitFor([&] { return p->RowText(0).starts_with("reply=[3;5R "); }))
      << p->ScreenDump();
  EXPECT_EQ(p->WaitExit()->code, 0);
}

TEST(HarnessTest, StdoutIsDrainedWhileTheTestWaitsOnOtherThings) {
  // The size must be a multiple of the probe's 65536-byte chunk, because it writes whole chunks:
  // 4194304 bytes are 64 of them.
  constexpr long kBytes = 4L << 20;
  auto p = StartOrFail(Probe({"flood", std::to_string(kBytes)}));
  ASSERT_TRUE(p);
  // The probe writes this word after its flood, and nothing here reads standard output meanwhile,
  // so the harness must drain it unasked.
  ASSERT_TRUE(p->WaitFor([&] { return p->RowText(0).starts_with("flooded"); })) << p->ScreenDump();
  auto st = p->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  std::string out = p->Stdout();
  EXPECT_EQ(out.size(), static_cast<size_t>(kBytes));
  EXPECT_EQ(out.find_first_not_of('x'), std::string::npos);
}

TEST(HarnessTest, StdoutToFileOrDevNull) {
  FixtureTree tree;
  Options o = Sh("printf 'to stdout'; printf 'on tty' > /dev/tty");
  o.stdout_mode = StdoutMode::kFile;
  o.stdout_file = tree.PathOf("out.txt");
  auto p = StartOrFail(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitExit());
  EXPECT_EQ(p->Stdout(), "to stdout");
  ASSERT_TRUE(p->WaitFor([&] { return p->RowText(0).starts_with("on tty "); })) << p->ScreenDump();

  o.stdout_mode = StdoutMode::kDevNull;
  auto q = StartOrFail(o);
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->WaitExit());
  EXPECT_EQ(q->Stdout(), "");
  ASSERT_TRUE(q->WaitFor([&] { return q->RowText(0).starts_with("on tty "); })) << q->ScreenDump();

  // Standard output and error on the terminal itself: every text lands on the screen.
  o = Sh("printf 'to stdout'; printf 'on tty' > /dev/tty; printf ' err' >&2");
  o.stdout_mode = StdoutMode::kTerminal;
  // The shell runs the three printf commands in turn into one terminal, so their texts join in
  // that order and nothing is left for the separate captures.
  o.stderr_on_terminal = true;
  auto r = StartOrFail(o);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->WaitExit());
  EXPECT_EQ(r->Stdout(), "");
  EXPECT_EQ(r->Stderr(), "");
  ASSERT_TRUE(r->WaitFor([&] { return r->RowText(0).starts_with("to stdouton tty err "); }))
      << r->ScreenDump();
}

TEST(HarnessTest, KeysArriveRawAndFullScreenStateIsTracked) {
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restoring" : "not restoring");
    auto p = StartOrFail(Probe({"screen", restore ? "restore" : "keep"}));
    ASSERT_TRUE(p);
    // The probe may take the screen before the first look, so the state is checked
    // once it is ready, and again after it is given back (restoring).
    ASSERT_TRUE(p->WaitFor([&] { return p->RowText(0).starts_with("ready "); })) << p->ScreenDump();
    EXPECT_TRUE(p->AltScreen());
    EXPECT_FALSE(p->CursorVisible());
    // Outside raw mode the terminal would turn Enter into 10, raise signals for Ctrl+C and Ctrl+Z,
    // and could take Ctrl+Q as flow control. Seeing 13 3 10 17 26 proves that the bytes pass
    // unchanged.
    p->SendKeys(std::string(keys::kEnter) + std::string(keys::kCtrlC) + std::string(keys::kCtrlJ) +
                std::string(keys::kCtrlQ) + std::string(keys::kCtrlZ));
    ASSERT_TRUE(p->WaitFor([&] { return p->RowText(1).starts_with("keys: 13 3 10 17 26 "); }))
        << p->ScreenDump();
    EXPECT_TRUE(p->CellAt(0, 1).reverse);
    auto modes = p->TerminalModes();
    ASSERT_TRUE(modes);
    EXPECT_FALSE(SameModes(*modes, p->InitialModes()));
    p->SendKeys("q");
    auto st = p->WaitExit();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    // The modes are read again after the exit, so the terminal must outlive the program for the
    // comparison to mean anything.
    modes = p->TerminalModes();
    ASSERT_TRUE(modes);
    EXPECT_EQ(SameModes(*modes, p->InitialModes()), restore)
        << DescribeModes(*modes) << " vs " << DescribeModes(p->InitialModes());
    if (restore) {
      ASSERT_TRUE(p->WaitFor([&] { return !p->AltScreen() && p->CursorVisible(); })) << p->ScreenDump();
      // "ready" was written on the alternate screen, so it must be gone once the main one is back.
      EXPECT_EQ(p->RowText(0).find("ready"), std::string::npos);
    } else {
      EXPECT_TRUE(p->AltScreen());
    }
  }
}

TEST(HarnessTest, NoControllingTerminal) {
  Options o = Probe({"notty"});
  // Opening /dev/tty then fails with ENXIO, which the probe reports on standard error before
  // leaving with code 3.
  o.controlling_terminal = false;
  o.stdin_mode = StdinMode::kDevNull;
  o.stdout_mode = StdoutMode::kPipe;
  auto p = StartOrFail(o);
  ASSERT_TRUE(p);
  auto st = p->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(p->Stderr(), "no tty: No such device or address\n");
  EXPECT_FALSE(p->TerminalModes());

  // With a terminal the same program finds one.
  auto q = StartOrFail(Probe({"notty"}));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->WaitExit()->code, 0);
}

TEST(HarnessTest, StdinPipeWithoutTerminal) {
  Options o = Sh("read line; printf 'got %s' \"$line\" >&2");
  o.controlling_terminal = false;
  o.stdin_mode = StdinMode::kPipe;
  o.stdout_mode = StdoutMode::kDevNull;
  auto p = StartOrFail(o);
  ASSERT_TRUE(p);
  // With no terminal, keys go into the standard input pipe; the line feed completes the shell's
  // read.
  p->SendKeys("hello\n");
  ASSERT_TRUE(p->WaitExit());
  EXPECT_EQ(p->Stderr(), "got hello");
}

TEST(HarnessTest, SignalsAndTimeouts) {
  // With exec, sleep takes over the shell's process, so the signal below ends sleep itself and the
  // status shows it.
  auto p = StartOrFail(Sh("printf 'waiting' > /dev/tty; exec sleep 1000"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor([&] { return p->RowText(0).starts_with("waiting"); }));
  // A condition that never holds gives up after its time-out.
  EXPECT_FALSE(p->WaitFor([] { return false; }, 200ms));
  // A timed-out wait returns nothing and leaves the program running, so it can still be signalled.
  EXPECT_FALSE(p->WaitExit(200ms));
  EXPECT_FALSE(p->Status());
  p->Signal(SIGTERM);
  auto st = p->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_THAT(st->Describe(), HasSubstr("signal 15"));
}

TEST(HarnessTest, StartFailuresAreReported) {
  std::string error;
  Options o;
  o.argv = {"/nonexistent/program"};
  EXPECT_FALSE(Program::Start(o, &error));
  EXPECT_THAT(error, HasSubstr("/nonexistent/program"));
  o = Sh("true");
  o.cwd = "/nonexistent/dir";
  EXPECT_FALSE(Program::Start(o, &error));
  EXPECT_THAT(error, HasSubstr("chdir"));
  o = Sh("true");
  // Standard input and output keep their defaults here, and that combination without a controlling
  // terminal is refused. The error string still holds the previous text, so just the result is
  // checked.
  o.controlling_terminal = false;
  EXPECT_FALSE(Program::Start(o, &error));
}

TEST(EscapesTest, SplitsTextAndSequences) {
  // The literals are split after \x1b because a hex escape swallows any hex digits that follow,
  // such as the 7 or the 8.
  auto t = SplitEscapes("ab\x1b" "7\x1b[5;23H\x1b_Ga=T,m=1;AAAA\x1b\\\x1b" "8cd\x1b]0;t\x07\x1b[");
  // Finished tokens lose their introducer and terminator, whether BEL or escape-backslash; an
  // unfinished one keeps its raw bytes.
  std::vector<Token> want = {
      {Token::kText, "ab"},         {Token::kEsc, "7"}, {Token::kCsi, "5;23H"},
      {Token::kApc, "Ga=T,m=1;AAAA"}, {Token::kEsc, "8"}, {Token::kText, "cd"},
      {Token::kOsc, "0;t"},         {Token::kIncomplete, "\x1b["},
  };
  EXPECT_EQ(t, want);
  EXPECT_EQ(ApcBodies("x\x1b_Ga=d\x1b\\y\x1b_Zq\x1b\\\x1b_Gm=0;QQ\x1b\\"),
            (std::vector<std::string>{"Ga=d", "Gm=0;QQ"}));
  EXPECT_TRUE(SplitEscapes("").empty());
  EXPECT_EQ(SplitEscapes("\x1b_Gno end"), (std::vector<Token>{{Token::kIncomplete, "\x1b_Gno end"}}));
}

TEST(EscapesTest, ParsesGraphicsCommands) {
  // Together the chunks hold 4800 base64 characters, which is 3600 bytes: 30 x 30 pixels of 4
  // bytes.
  std::string a(4096, 'A'), b(704, 'B');
  std::string out = "\x1b_Ga=d,x=2,d=x\x1b\\"                                  // delete
                    "\x1b[s\x1b[3;2H\x1b_Gq=2,a=T,f=32,s=30,v=30,m=1;" + a + "\x1b\\"  // two chunks
                    "\x1b_G;" + b + "\x1b\\\x1b[u"
                    "Error loading image: open x: no such file\n"             // text
                    "\x1b[s\x1b[5;2H\x1b_Gq=2,a=T,f=32,s=1,v=1,;/wAA/w==\x1b\\"  // never restored
                    "\x1b_Gq=2,a=T,s=2,v=2,m=1;QUFB\x1b\\";                    // cut off
  auto ev = ParseGraphics(out);
  // Both chunks count as one image, and cursor saves, moves and restores make no events of their
  // own.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].kind, GraphicsEvent::kDelete);
  EXPECT_EQ(ev[0].keys, (std::map<std::string, std::string>{{"a", "d"}, {"x", "2"}, {"d", "x"}}));

  EXPECT_EQ(ev[1].kind, GraphicsEvent::kImage);
  // The keys are those of the first chunk, so m stays 1 although the second chunk ended the image.
  EXPECT_EQ(ev[1].keys, (std::map<std::string, std::string>{
                            {"q", "2"}, {"a", "T"}, {"f", "32"}, {"s", "30"}, {"v", "30"}, {"m", "1"}}));
  EXPECT_EQ(ev[1].payload, a + b);
  EXPECT_EQ(ev[1].chunks, 2);
  // Row and column come from the preceding cursor move and count from 1, unlike the screen cells.
  EXPECT_EQ(ev[1].row, 3);
  EXPECT_EQ(ev[1].col, 2);
  EXPECT_TRUE(ev[1].saved && ev[1].restored && ev[1].complete);

  EXPECT_EQ(ev[2].kind, GraphicsEvent::kText);
  EXPECT_EQ(ev[2].payload, "Error loading image: open x: no such file\n");

  EXPECT_EQ(ev[3].kind, GraphicsEvent::kImage);
  EXPECT_EQ(ev[3].payload, "/wAA/w==");
  EXPECT_EQ(ev[3].row, 5);
  EXPECT_TRUE(ev[3].complete);
  // Completeness and cursor restoring are tracked apart: this image has all its data, but no
  // restore follows it.
  EXPECT_FALSE(ev[3].restored);

  EXPECT_EQ(ev[4].kind, GraphicsEvent::kImage);
  // m=1 promises another chunk and the input ends first.
  EXPECT_FALSE(ev[4].complete);
  EXPECT_EQ(ev[4].row, 5);  // still where the cursor was moved last
}

TEST(LinesTest, SplitsOnLineFeeds) {
  // A final line feed ends the last line and adds no empty one, while an empty line in the middle
  // is kept.
  EXPECT_EQ(Lines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(Lines("").empty());
}

}  // namespace
}  // namespace e2e
