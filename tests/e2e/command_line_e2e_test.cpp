// The natter binary's command line: help and version answered on standard output, a bad
// command line answered on standard error, both without touching the terminal; and
// -C / --dir running the client in another directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "pkg/base64/base64.h"
#include "tests/e2e/harness/escapes.h"
#include "tests/e2e/harness/fixture.h"
#include "tests/e2e/harness/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::unique_ptr<Program> StartChat(std::vector<std::string> args, const std::string& cwd,
                                   StdoutMode stdout_mode = StdoutMode::kPipe) {
  Options o;
  o.argv = {CHAT_BINARY};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd;
  o.stdout_mode = stdout_mode;
  std::string error;
  auto p = Program::Start(o, &error);
  EXPECT_TRUE(p) << error;
  return p;
}

// The program ended with `code` and never wrote to its terminal or changed its modes.
void ExpectEndedWithTerminalUntouched(Program& p, int code) {
  auto st = p.WaitExit();
  ASSERT_TRUE(st) << "still running\n" << p.ScreenDump();
  EXPECT_TRUE(st->exited) << st->Describe();
  EXPECT_EQ(st->code, code);
  EXPECT_EQ(p.TerminalOutput(), "");
  auto modes = p.TerminalModes();
  ASSERT_TRUE(modes);
  EXPECT_TRUE(SameModes(*modes, p.InitialModes())) << DescribeModes(*modes);
}

class CommandLineE2eTest : public ::testing::Test {
 protected:
  CommandLineE2eTest() { tree_.AddContact("alice"); }
  FixtureTree tree_;
};

TEST_F(CommandLineE2eTest, HelpGoesToStandardOutput) {
  std::string first;
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    auto p = StartChat({flag}, tree_.Path());
    ASSERT_TRUE(p);
    ExpectEndedWithTerminalUntouched(*p, 0);
    const std::string out = p->Stdout();
    EXPECT_THAT(out, StartsWith("Usage: natter [OPTION]...\n"));
    for (const char* part : {"-C, --dir DIR", "-h, --help", "--version", "Ctrl+J, Ctrl+K", "PgUp, PgDn", "Ctrl+Q",
                             "configs/servers/default/users/NAME/messages.json"})
      EXPECT_THAT(out, HasSubstr(part));
    EXPECT_EQ(p->Stderr(), "");
    if (first.empty()) first = out;
    EXPECT_EQ(out, first);
  }
}

TEST_F(CommandLineE2eTest, VersionGoesToStandardOutput) {
  auto p = StartChat({"--version"}, tree_.Path());
  ASSERT_TRUE(p);
  ExpectEndedWithTerminalUntouched(*p, 0);
  EXPECT_EQ(p->Stdout(), "natter " CHAT_VERSION "\n");
  EXPECT_TRUE(std::regex_match(p->Stdout(), std::regex("natter [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << p->Stdout();
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(CommandLineE2eTest, ABadCommandLineGetsOneLineAndWhereTheHelpIsOnStandardErrorAndStatusTwo) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"contacts"}, "unexpected argument 'contacts'"},
      {{"-C"}, "option '-C' needs a value"},
      {{"--dir"}, "option '--dir' needs a value"},
      {{"--help=1"}, "option '--help' takes no value"},
      {{"--graphics", "ascii"}, "unknown graphics mode 'ascii' (kitty, sixel, none or placeholders)"},
      {{"--help", "--bogus"}, "unknown option '--bogus'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto p = StartChat(c.args, tree_.Path());
    ASSERT_TRUE(p);
    ExpectEndedWithTerminalUntouched(*p, 2);
    EXPECT_EQ(p->Stdout(), "");
    EXPECT_EQ(p->Stderr(), "natter: " + c.error + "\nTry 'natter --help' for more information.\n");
  }
}

// An argument that holds terminal commands (a title change, a colour, a bare C1 byte)
// is quoted with its control characters as visible escapes, as a fatal error's are.
TEST_F(CommandLineE2eTest, ABadArgumentIsQuotedWithItsControlsEscaped) {
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"\x1b]0;X\a"}, "natter: unexpected argument '\\x1b]0;X\\x07'"},
      {{"--\x1b[31mred"}, "natter: unknown option '--\\x1b[31mred'"},
      {{"-\x9b"}, "natter: unknown option '-\\x9b'"},
      {{"--graphics", "k\r\x1b[2J"}, "natter: unknown graphics mode 'k\\x0d\\x1b[2J' (kitty, sixel, none or placeholders)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Options o;
    o.argv = {CHAT_BINARY};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.cwd = tree_.Path();
    o.stdout_mode = StdoutMode::kPipe;
    o.stderr_on_terminal = true;  // where a user sees it
    std::string error;
    auto p = Program::Start(o, &error);
    ASSERT_TRUE(p) << error;
    auto st = p->WaitExit();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 2) << st->Describe();
    const std::string shown = p->TerminalOutput();
    EXPECT_THAT(shown, StartsWith(c.line + "\r\n")) << Printable(shown);
    // Nothing the argument holds acted on the terminal: no escape at all came out.
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << Printable(shown);
    EXPECT_EQ(shown.find('\x9b'), std::string::npos) << Printable(shown);
  }
}

// -C runs in a copy of the demo tree from an unrelated directory: the demo's
// contacts show, and a sent message lands in the copy.
TEST_F(CommandLineE2eTest, DirRunsTheClientInThatDirectory) {
  FixtureTree demo;
  std::filesystem::copy(CHAT_DEMO_DIR "/configs", demo.PathOf("configs"),
                        std::filesystem::copy_options::recursive);
  for (const char* form : {"-C", "--dir="}) {
    SCOPED_TRACE(form);
    std::vector<std::string> args = {form};
    if (std::string(form) == "-C") {
      args.push_back(demo.Path());
    } else {
      args[0] += demo.Path();
    }
    FixtureTree elsewhere;  // no configs here
    auto p = StartChat(args, elsewhere.Path(), StdoutMode::kPty);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitFor([&] { return p->Find("heron") && p->Find("wren"); })) << p->ScreenDump();
    const std::string typed = std::string(form) + " works";
    p->SendKeys(typed);
    p->SendKeys(keys::kEnter);
    // The typed line is stored with its line break.
    const std::string stored = "\"content\": \"" + base64::Encode(typed + "\n") + "\"";
    const std::string file = "configs/servers/default/users/heron/messages.json";
    ASSERT_TRUE(p->WaitFor([&] {
      return demo.Read(file).find(stored) != std::string::npos && p->Find(typed);
    })) << p->ScreenDump() << demo.Read(file);
    p->SendKeys(keys::kCtrlQ);
    auto st = p->WaitExit();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    EXPECT_FALSE(std::filesystem::exists(elsewhere.PathOf("configs")));
  }
}

TEST_F(CommandLineE2eTest, ADirThatCannotBeEnteredEndsWithStatusTwo) {
  const std::string missing = tree_.PathOf("missing");
  auto p = StartChat({"-C", missing}, tree_.Path());
  ASSERT_TRUE(p);
  ExpectEndedWithTerminalUntouched(*p, 2);
  const std::string text = "chdir " + missing + ": no such file or directory";
  const std::string err = p->Stderr();
  EXPECT_THAT(err, HasSubstr(" " + text + "\n"));  // the log line
  EXPECT_THAT(err, HasSubstr("fatal error: " + text + "\n"));
}

}  // namespace
}  // namespace e2e
