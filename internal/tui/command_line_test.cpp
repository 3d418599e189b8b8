/*
 * Checks the command line parser and the help text through their public functions, without running
 * the program. One test passes a table of argument lists to ParseCommandLine and compares the
 * action, the error text and, for accepted input, the options. The other treats Usage() as plain
 * text, looking for fixed pieces and measuring its lines.
 */
#include "internal/tui/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Action = tui::CommandLine::Action;

// The rows fill this by position, so the order of the fields matters; notify stands last with a
// default so that rows not about it can leave it out.
struct Case {
  std::vector<std::string_view> args;
  Action action;
  std::string dir;
  std::string graphics;
  std::string error;
  std::string notify = "";
};

TEST(CommandLine, ParsesTheTable) {
  // Some rows pin rules that are easy to break: "--dir=d=e" is split at its first '=', giving
  // "d=e"; a repeated option keeps its last value, but of --version and --help the first decides.
  const std::vector<Case> cases = {
      {{}, Action::Run, "", "", ""},
      {{"-C", "d"}, Action::Run, "d", "", ""},
      {{"-Cd"}, Action::Run, "d", "", ""},
      {{"--dir", "d"}, Action::Run, "d", "", ""},
      {{"--dir=d=e"}, Action::Run, "d=e", "", ""},
      {{"-C", "-h"}, Action::Run, "-h", "", ""},  // a value is taken as it stands
      {{"-C", "a", "--dir", "b"}, Action::Run, "b", "", ""},
      {{"--graphics", "sixel"}, Action::Run, "", "sixel", ""},
      {{"--graphics=none", "-C", "d"}, Action::Run, "d", "none", ""},
      {{"--"}, Action::Run, "", "", ""},
      {{"-h"}, Action::Help, "", "", ""},
      {{"--help"}, Action::Help, "", "", ""},
      {{"--version"}, Action::Version, "", "", ""},
      {{"--version", "--help"}, Action::Version, "", "", ""},
      {{"-hC", "d"}, Action::Help, "d", "", ""},
      {{"--help", "--bogus"}, Action::BadUsage, "", "", "unknown option '--bogus'"},
      {{"-x"}, Action::BadUsage, "", "", "unknown option '-x'"},
      {{"-hx"}, Action::BadUsage, "", "", "unknown option '-x'"},
      {{"--he"}, Action::BadUsage, "", "", "unknown option '--he'"},
      {{"--help=yes"}, Action::BadUsage, "", "", "option '--help' takes no value"},
      {{"-C"}, Action::BadUsage, "", "", "option '-C' needs a value"},
      {{"--dir"}, Action::BadUsage, "", "", "option '--dir' needs a value"},
      {{"--dir="}, Action::BadUsage, "", "", "the directory of -C, --dir is empty"},
      {{"-C", ""}, Action::BadUsage, "", "", "the directory of -C, --dir is empty"},
      {{"--graphics", "ascii"}, Action::BadUsage, "", "",
       "unknown graphics mode 'ascii' (kitty, sixel, none or placeholders)"},
      {{"--notify", "bell"}, Action::Run, "", "", "", "bell"},
      {{"--notify=none", "--graphics", "none"}, Action::Run, "", "none", "", "none"},
      {{"--notify", "desktop", "--notify", "bell"}, Action::Run, "", "", "", "bell"},
      {{"--notify", "Bell"}, Action::BadUsage, "", "", "unknown notification 'Bell' (desktop, bell or none)"},
      {{"--notify"}, Action::BadUsage, "", "", "option '--notify' needs a value"},
      {{"file"}, Action::BadUsage, "", "", "unexpected argument 'file'"},
      {{"-"}, Action::BadUsage, "", "", "unexpected argument '-'"},
      {{"--", "-h"}, Action::BadUsage, "", "", "unexpected argument '-h'"},
      {{""}, Action::BadUsage, "", "", "unexpected argument ''"},
  };
  for (const Case& c : cases) {
    std::string name;
    // Brackets keep arguments apart in a failure: "-C", "d" shows as [-C][d], and a lone empty
    // argument as [].
    for (auto a : c.args) name += "[" + std::string(a) + "]";
    const tui::CommandLine cl = tui::ParseCommandLine(c.args);
    EXPECT_EQ(cl.action, c.action) << name;
    EXPECT_EQ(cl.error, c.error) << name;
    // The options of a refused command line are not compared, so the parser may leave anything in
    // them.
    if (c.action == Action::BadUsage) continue;
    EXPECT_EQ(cl.options.dir, c.dir) << name;
    EXPECT_EQ(cl.options.graphics, c.graphics) << name;
    EXPECT_EQ(cl.options.notify, c.notify) << name;
  }
}

// Every option of the table is in the help, which fits an 80-column terminal.
TEST(CommandLine, UsageNamesEveryOptionWithinEightyColumns) {
  const std::string usage = tui::Usage();
  // The blanks belong to the texts: they pin each option's indent and the gap after it.
  for (const char* want : {"  -C, --dir DIR  ", "      --graphics MODE  ", "      --notify HOW  ", "  -h, --help  ",
                           "      --version  ", "Ctrl+Q", "messages.json"})
    EXPECT_NE(usage.find(want), std::string::npos) << want;
  std::istringstream lines(usage);
  // size() counts bytes, so a character of several bytes uses up more of the 80.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_EQ(usage.back(), '\n');
}

}  // namespace
