// The command line: a table of options, parsed into what the program is to do.
#ifndef CHAT_INTERNAL_TUI_COMMAND_LINE_H
#define CHAT_INTERNAL_TUI_COMMAND_LINE_H

#include <span>
#include <string>
#include <string_view>

namespace tui {

// What Run is given by the command line.
struct Options {
  // -C DIR, --dir DIR: the working directory to run in; empty: the current one.
  std::string dir;
  // --graphics MODE: "kitty", "sixel" or "none"; empty when not given.
  std::string graphics;
  // --notify HOW: "desktop", "bell" or "none"; empty when not given.
  std::string notify;
};

struct CommandLine {
  enum class Action {
    Run,        // run the client with options
    Help,       // print Usage() on standard output
    Version,    // print "natter VERSION" on standard output
    BadUsage,   // print error and where the help is on standard error
  };
  Action action = Action::Run;
  Options options;
  std::string error;  // for BadUsage: what was wrong, as "unknown option '-x'"
};

// Parses the arguments after the program's name. "-C DIR", "-CDIR", "--dir DIR" and
// "--dir=DIR" are the same; "--" ends the options. There are no other arguments.
// The first of --help and --version decides, unless an argument is bad.
CommandLine ParseCommandLine(std::span<const std::string_view> args);

// The help text: options, keys and files, ending in a line break.
std::string Usage();

// The program's version, as "natter VERSION" is printed.
std::string_view Version();

// The exit status after any failure: bad usage, or a run that ends with an error.
inline constexpr int kExitFailure = 2;

// The whole program for argv: help, version and bad usage answered without touching
// the terminal, otherwise Run. Returns the process's exit status.
int Main(int argc, const char* const* argv);

}  // namespace tui

#endif
