/*
 * Turns the program's arguments into one decision: print the help, print the version, report a bad
 * command line or start the chat with the chosen options. One option table drives both the parser
 * and the option list of the help, so a new row takes effect in both. Parsing goes left to right,
 * each option's function writing into a shared CommandLine or returning an error text, and the
 * first error ends it. Nothing is printed or started until parsing has returned.
 */
#include "internal/tui/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "internal/notify/notify.h"
#include "internal/tui/keybindings.h"
#include "internal/tui/tui.h"
#include "pkg/sys/sys.h"
#include "pkg/term_graphics/term_graphics.h"
#include "pkg/term_output/term_output.h"

namespace tui {
namespace {

constexpr int kExitSuccess = 0;

// One row per option; the parser and the help text both read this table.
struct OptionSpec {
  char shortName;              // '\0' when there is none
  std::string_view longName;
  std::string_view valueName;  // empty for an option that takes no value
  std::string_view help;
  // Applies the option with its value; returns what is wrong with it, or "".
  std::string (*apply)(CommandLine& cl, std::string_view value);
};

// The first action asked for wins: "--version --help" prints the version. Parsing still goes on
// afterwards, so a later mistake turns the whole line into a usage error.
void decide(CommandLine& cl, CommandLine::Action action) {
  if (cl.action == CommandLine::Action::Run) cl.action = action;
}

// The order of the rows is the order in the help. Options that store a value overwrite it, so the
// last one given counts.
const OptionSpec kOptions[] = {
    {'C', "dir", "DIR", "run in DIR: the configs tree is read from DIR/configs",
     [](CommandLine& cl, std::string_view dir) -> std::string {
       // Reached by "--dir=" as well as by an empty argument after -C.
       if (dir.empty()) return "the directory of -C, --dir is empty";
       cl.options.dir = dir;
       return "";
     }},
    {'\0', "graphics", "MODE", "draw avatars as kitty, sixel, none or placeholders",
     [](CommandLine& cl, std::string_view mode) -> std::string {
       // The parse result serves only as a check here; what goes into the options is the mode's
       // text.
       if (!term_graphics::ParseMode(mode))
         return "unknown graphics mode '" + std::string(mode) + "' (kitty, sixel, none or placeholders)";
       cl.options.graphics = mode;
       return "";
     }},
    {'\0', "notify", "HOW", "tell of arriving messages by desktop, bell or none",
     [](CommandLine& cl, std::string_view how) -> std::string {
       if (!notify::ParseChoice(how)) return "unknown notification '" + std::string(how) + "' (desktop, bell or none)";
       cl.options.notify = how;
       return "";
     }},
    {'h', "help", "", "show this help and exit",
     [](CommandLine& cl, std::string_view) -> std::string {
       decide(cl, CommandLine::Action::Help);
       return "";
     }},
    {'\0', "version", "", "show the version and exit",
     [](CommandLine& cl, std::string_view) -> std::string {
       decide(cl, CommandLine::Action::Version);
       return "";
     }},
};

// Matches whole names only, so "--vers" is unknown. The pointer leads into the static table and
// stays valid.
const OptionSpec* findLong(std::string_view name) {
  for (const OptionSpec& o : kOptions)
    if (o.longName == name) return &o;
  return nullptr;
}

const OptionSpec* findShort(char name) {
  // The '\0' test keeps a NUL character from matching the rows that have no short name.
  for (const OptionSpec& o : kOptions)
    if (o.shortName != '\0' && o.shortName == name) return &o;
  return nullptr;
}

// Starts from a fresh CommandLine, so options and actions gathered before the error are dropped:
// "--help --bogus" reports the error and shows no help.
CommandLine bad(std::string error) {
  CommandLine cl;
  cl.action = CommandLine::Action::BadUsage;
  cl.error = std::move(error);
  return cl;
}

// "-C, --dir DIR" or "    --version": how an option is written in the help.
std::string synopsis(const OptionSpec& o) {
  // The four blanks are as wide as "-C, ", which keeps the long names in one column.
  std::string s = o.shortName != '\0' ? std::string("-") + o.shortName + ", " : "    ";
  s += "--";
  s += o.longName;
  if (!o.valueName.empty()) {
    s += ' ';
    s += o.valueName;
  }
  return s;
}

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string_view> args) {
  CommandLine cl;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The program takes no operands: an empty argument, a lone "-" and anything after "--" are
    // refused, a second "--" included.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-')
      return bad("unexpected argument '" + std::string(arg) + "'");
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // The value of an option that takes one: what follows it in the same argument,
    // else the next argument.
    auto takeValue = [&](const OptionSpec& o, std::string_view attached, bool hasAttached,
                         std::string_view shown) -> std::string {
      // An attached value may be empty, hence the separate flag: "--dir=" passes an empty value on
      // and does not take the next argument.
      std::string_view value = attached;
      if (!hasAttached) {
        if (i + 1 >= args.size()) return "option '" + std::string(shown) + "' needs a value";
        // Moves the outer loop's index, so the value is not parsed again as an option. It is taken
        // even when it starts with a dash: "-C --help" names a directory "--help".
        value = args[++i];
      }
      return o.apply(cl, value);
    };

    if (arg.starts_with("--")) {
      const std::string_view body = arg.substr(2);
      const size_t eq = body.find('=');
      // Without '=' eq is npos and the name is the whole body. Only the first '=' splits:
      // "--dir=a=b" gives the value "a=b".
      const std::string_view name = body.substr(0, eq);
      const std::string shown = "--" + std::string(name);
      const OptionSpec* o = findLong(name);
      if (o == nullptr) return bad("unknown option '" + shown + "'");
      std::string err;
      if (o->valueName.empty()) {
        // Even an empty value is refused, as in "--help=".
        if (eq != std::string_view::npos) return bad("option '" + shown + "' takes no value");
        err = o->apply(cl, {});
      } else {
        err = takeValue(*o, eq == std::string_view::npos ? std::string_view{} : body.substr(eq + 1),
                        eq != std::string_view::npos, shown);
      }
      if (!err.empty()) return bad(err);
      continue;
    }

    // A cluster of short options: "-h", "-CDIR", "-hCDIR".
    for (size_t k = 1; k < arg.size(); ++k) {
      const std::string shown = std::string("-") + arg[k];
      const OptionSpec* o = findShort(arg[k]);
      if (o == nullptr) return bad("unknown option '" + shown + "'");
      if (o->valueName.empty()) {
        if (std::string err = o->apply(cl, {}); !err.empty()) return bad(err);
        continue;
      }
      // The rest of the cluster is the value, taken as it stands: "-hCDIR" applies h, then C with
      // "DIR", while "-C=x" gives "=x".
      const bool attached = k + 1 < arg.size();
      if (std::string err = takeValue(*o, attached ? arg.substr(k + 1) : std::string_view{},
                                      attached, shown);
          !err.empty())
        return bad(err);
      // The value used up the rest of this argument, or the whole next one, so no letters are left
      // to read.
      break;
    }
  }
  return cl;
}

std::string Usage() {
  std::string s =
      "Usage: natter [OPTION]...\n"
      "A full-screen chat client for the terminal: contacts on the left, the\n"
      "conversation on the right, avatars drawn inline. Everything is read from the\n"
      "configs tree in the working directory.\n"
      "\n"
      "Options:\n";
  size_t width = 0;
  // A first pass finds the widest synopsis, here "    --graphics MODE" with 19 characters, so that
  // the help texts line up.
  for (const OptionSpec& o : kOptions) width = std::max(width, synopsis(o).size());
  for (const OptionSpec& o : kOptions) {
    std::string line = "  " + synopsis(o);
    // Pads to 23 columns for a width of 19: two of indent, the synopsis and at least two before
    // the help text. No line is longer than that beforehand, so nothing is cut.
    line.resize(2 + width + 2, ' ');
    line += o.help;
    s += line + "\n";
  }
  s +=
      "\n"
      "Keys:\n";
  s += HelpKeys();
  s +=
      "\n"
      "Files:\n"
      "  configs/icon.png                                  your own avatar\n"
      "  configs/servers/default/users/NAME/icon.png       NAME's avatar (PNG or JPEG)\n"
      "  configs/servers/default/users/NAME/messages.json  the conversation with NAME\n"
      "\n"
      "Inside tmux the avatars reach the terminal behind it only with passthrough on:\n"
      "  tmux set -g allow-passthrough on   (the same line in ~/.tmux.conf keeps it)\n"
      "\n"
      "Exit status: 0 after Ctrl+Q, 2 after an error or a bad command line.\n"
      "See natter(1) for more.\n";
  return s;
}

std::string_view Version() { return CHAT_VERSION; }

int Main(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  // Skips argv[0], the program's name. The views point into argv's own strings.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  CommandLine cl = ParseCommandLine(args);
  switch (cl.action) {
    case CommandLine::Action::Help:
      // A true result from WriteAll means the write failed, so help that could not be written does
      // not exit with success.
      return sys::WriteAll(STDOUT_FILENO, Usage()) ? kExitFailure : kExitSuccess;
    case CommandLine::Action::Version:
      return sys::WriteAll(STDOUT_FILENO, "natter " + std::string(Version()) + "\n") ? kExitFailure
                                                                                     : kExitSuccess;
    case CommandLine::Action::BadUsage:
      // The error quotes the argument: a control character in it reaches the terminal
      // as a visible escape, never as a command.
      // One line for what is wrong and one for where help is, not the whole help: the
      // error stays in view.
      (void)sys::WriteAll(STDERR_FILENO, "natter: " + term_output::EscapeControls(cl.error) +
                                             "\nTry 'natter --help' for more information.\n");  // nowhere else to say it
      return kExitFailure;
    case CommandLine::Action::Run:
      break;
  }
  // Reached only for the run action, as the other cases return above; the interface's result
  // becomes the exit status.
  return Run(cl.options);
}

}  // namespace tui
