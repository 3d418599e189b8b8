// Runs a real program the way a user would: its controlling terminal is a
// pseudo-terminal decoded by libvterm, its standard output goes to a second
// pseudo-terminal (captured raw, with a cell and pixel size), a file or /dev/null,
// and its standard error is captured. Every channel is drained by a background
// thread, so the program never blocks on output, and terminal answers the emulator
// produces (cursor-position reports and the like) are written back to the program.
//
// Tests wait on conditions (WaitFor, WaitExit) with generous time-outs, never on
// fixed sleeps.
#ifndef CHAT_TESTS_E2E_HARNESS_HARNESS_H
#define CHAT_TESTS_E2E_HARNESS_HARNESS_H

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Defined when the tests, and so the program they run, are built with AddressSanitizer,
// whose own memory hides the program's.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHAT_E2E_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CHAT_E2E_ASAN 1
#endif

namespace e2e {

using namespace std::chrono_literals;

// A generous default for every wait, so tests hold on a loaded machine.
inline constexpr std::chrono::milliseconds kDefaultTimeout = 20s;

enum class StdoutMode {
  kPty,     // pseudo-terminal B, its winsize in cells and pixels; bytes captured raw
  kFile,    // a regular file (Options::stdout_file); read it back with Stdout()
  kDevNull, // /dev/null
  kPipe,    // a pipe, captured; the only choice besides kDevNull/kFile without a tty
  kTerminal,  // the controlling terminal itself, as when a user starts the program:
              // what it writes there is decoded with the rest and not captured apart
  kClosedPipe,  // a pipe nobody reads any more (`chat | true` once true has ended):
                // every write to it fails with EPIPE, or raises SIGPIPE
};

enum class StdinMode {
  kTty,      // the controlling terminal's slave (the default with a terminal)
  kDevNull,  // /dev/null
  kPipe,     // a pipe that SendKeys writes into (only without a terminal)
};

// How the emulator answers the Kitty graphics query (an ESC _ G command holding
// a=q) and the primary device attributes request (ESC [ c or ESC [ 0 c), as each
// kind of terminal does. Without answers libvterm answers the request itself (with
// ESC [ ? 1 ; 2 c) and ignores the query; with them, libvterm sees neither.
struct TerminalAnswers {
  std::string graphics;           // the reply to the query; empty: none
  std::string device_attributes;  // the reply to the request; empty: none
  // Above 0: the replies are written in two parts, the first split_at bytes, then
  // the rest once the program has read those (or a second has passed).
  size_t split_at = 0;
  // The replies are held back until the program writes anything more after its
  // queries: it went on without them (they came too late).
  bool late = false;

  // The reply to XTVERSION (ESC [ > q); empty: none.
  std::string version = {};
  // The reply to the default background colour's query (ESC ] 11 ; ? ESC \); empty:
  // none, and the query goes on to the emulator.
  std::string background = {};
  // Answering as tmux: passthrough (ESC P tmux ; ... ESC \) is taken out and, with
  // `behind` (allow-passthrough on), its content, ESCs undoubled, is answered as
  // that terminal answers, after this one's replies to the same read; without it
  // passthrough is dropped (allow-passthrough off).
  bool tmux = false;
  std::shared_ptr<const TerminalAnswers> behind = nullptr;

  static TerminalAnswers Kitty() { return WhiteBackground({"\x1b_Gi=31;OK\x1b\\", "\x1b[?62;c"}); }
  static TerminalAnswers XtermVt340() { return WhiteBackground({"", "\x1b[?63;1;2;4;6;9;15;16;22;28c"}); }
  static TerminalAnswers WhiteBackground(TerminalAnswers a) {
    a.background = "\x1b]11;rgb:ffff/ffff/ffff\x1b\\";
    return a;
  }
  static TerminalAnswers Tmux() { return {"", "\x1b[?1;2c"}; }
  static TerminalAnswers Silent() { return {}; }
  // tmux 3.3a and 3.5a (which takes sixel itself) in front of `behind`, or with
  // passthrough off; tmux tells the background of the terminal behind it.
  static TerminalAnswers Tmux33(std::optional<TerminalAnswers> behind) {
    return InTmux("\x1bP>|tmux 3.3a\x1b\\", "\x1b[?1;2c", std::move(behind));
  }
  static TerminalAnswers Tmux35(std::optional<TerminalAnswers> behind) {
    return InTmux("\x1bP>|tmux 3.5a\x1b\\", "\x1b[?1;2;4c", std::move(behind));
  }
  static TerminalAnswers Kitty041() {
    TerminalAnswers a = Kitty();
    a.version = "\x1bP>|kitty(0.41.1)\x1b\\";
    return a;
  }

 private:
  static TerminalAnswers InTmux(std::string version, std::string attributes, std::optional<TerminalAnswers> behind) {
    TerminalAnswers a{"", std::move(attributes)};
    a.version = std::move(version);
    a.tmux = true;
    if (behind) a.background = behind->background;
    if (behind) a.behind = std::make_shared<const TerminalAnswers>(std::move(*behind));
    return a;
  }
};

struct Options {
  std::vector<std::string> argv;  // argv[0] is the program's absolute path
  std::string cwd;                // working directory of the program (empty: inherit)
  // The whole environment of the program; nothing else is inherited except the
  // sanitizer settings (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) when present.
  // Defaults to TERM=xterm-256color and a plain PATH, with no locale variables.
  std::map<std::string, std::string> env = DefaultEnv();
  int cols = 80;
  int rows = 24;
  int cell_width_px = 10;
  int cell_height_px = 20;
  // false: the program starts with no controlling terminal at all (setsid and no
  // tty opened); stdin then is kDevNull or kPipe and stdout is not kPty or
  // kTerminal.
  bool controlling_terminal = true;
  StdoutMode stdout_mode = StdoutMode::kPty;
  std::string stdout_file;  // for kFile: path of the file (created, truncated)
  StdinMode stdin_mode = StdinMode::kTty;
  // true: standard error is the controlling terminal too (as when a user starts the
  // program), not captured; Stderr() stays empty.
  bool stderr_on_terminal = false;
  // true: standard error is a pipe nobody reads any more (as stdout in kClosedPipe).
  bool stderr_closed_pipe = false;
  // Replies to the queries the program writes to its terminal (see TerminalAnswers).
  std::optional<TerminalAnswers> answers;
  // Signals the program starts with ignored (as under nohup, or as a background job).
  std::vector<int> ignored_signals;
  // The program's limit on its data (heap and other private writable memory) in
  // bytes (RLIMIT_DATA); 0: none.
  unsigned long data_limit = 0;

  static std::map<std::string, std::string> DefaultEnv();
};

// One screen cell as libvterm holds it.
struct Cell {
  std::string chars;  // UTF-8 text of the cell; " " for an empty cell, "" for the
                      // right half of a wide character
  int width = 1;      // 2 for a wide character, 0 for its right half
  int fg = -1;        // foreground palette index, -1 for the default colour
  int bg = -1;        // background palette index, -1 for the default colour
  bool reverse = false;
  bool bold = false;
};

struct ExitStatus {
  bool exited = false;  // true: ended by exit with `code`; false: killed by `signal`
  int code = 0;
  int signal = 0;
  std::string Describe() const;
};

class Program {
 public:
  // Starts the program. On failure (no such binary, a pseudo-terminal that cannot
  // be made) returns nullptr and sets *error to the reason.
  static std::unique_ptr<Program> Start(const Options& options, std::string* error);

  ~Program();  // kills the program if it still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t Pid() const;
  // The program's peak resident memory so far (VmHWM of /proc/PID/status), in bytes;
  // absent once it has ended.
  std::optional<long long> PeakResident() const;

  // Input: the bytes as typed on the controlling terminal (or into the stdin pipe).
  void SendKeys(std::string_view bytes);
  // Each piece only once the program has read every byte sent before it, closely
  // after that: a key's bytes split across reads as a slow link delivers them. False
  // when the program stopped reading before the time ran out.
  bool SendKeysInPieces(const std::vector<std::string>& pieces,
                        std::chrono::milliseconds timeout = kDefaultTimeout);
  // Waits until the program has read every byte sent to its terminal; false when
  // the time ran out first.
  bool WaitInputRead(std::chrono::milliseconds timeout = kDefaultTimeout) const;
  // Resizes the emulator and both pseudo-terminals; the terminal's resize signals
  // the program (SIGWINCH).
  void Resize(int cols, int rows);
  void Signal(int sig);
  // The foreground process group of the controlling terminal (a shell's job, when
  // the program is a shell), or -1 without a terminal.
  pid_t ForegroundGroup() const;

  // Screen of the emulator (the controlling terminal).
  int Cols() const;
  int Rows() const;
  Cell CellAt(int col, int row) const;   // 0-based; out of range gives a blank cell
  std::string RowText(int row) const;    // the whole row, blanks included, UTF-8
  std::string Text(int col, int row, int width) const;  // part of one row
  std::string ScreenDump() const;        // every row, for failure messages
  // Where `text` first shows on the screen (col, row of its first cell), scanning
  // rows top to bottom; text does not continue across rows.
  std::optional<std::pair<int, int>> Find(std::string_view text) const;
  // Whether anything was written into the cell since the last ForgetWrites (or the
  // start), even the character it already held.
  bool Written(int col, int row) const;
  void ForgetWrites();
  bool CursorVisible() const;
  bool AltScreen() const;
  std::pair<int, int> CursorPos() const;  // (col, row)

  // Output captured so far: standard output raw (kPty, kPipe; kFile reads the file)
  // and standard error.
  std::string Stdout() const;
  std::string Stderr() const;
  // Every byte the program wrote to its controlling terminal, as the emulator got it.
  std::string TerminalOutput() const;
  // With answers: how many graphics queries and device attributes requests were seen.
  int QueriesSeen() const;
  int AttributeRequestsSeen() const;
  int VersionRequestsSeen() const;  // XTVERSION, ESC [ > q
  int PassthroughsSeen() const;     // answering as tmux: passthrough sequences
  int BackgroundQueriesSeen() const;  // ESC ] 11 ; ? ESC \, answered

  // Calls `done` after every arrival of data (and periodically) until it returns
  // true or the time runs out; true when it held.
  bool WaitFor(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = kDefaultTimeout) const;
  // Waits for the program to end and for its output channels to be drained.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout = kDefaultTimeout);
  // The status if the program has already ended.
  std::optional<ExitStatus> Status() const;

  // Terminal modes of the controlling terminal right now (a slave descriptor is kept
  // open for this), and as they were when the program started.
  std::optional<termios> TerminalModes() const;
  const termios& InitialModes() const;

 private:
  struct Impl;
  explicit Program(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when the terminal modes agree in every flag and control character.
bool SameModes(const termios& a, const termios& b);
std::string DescribeModes(const termios& t);

// Splits lines (on "\n", dropping one trailing empty line).
std::vector<std::string> Lines(std::string_view text);

// Keys as the terminal sends them.
namespace keys {
inline constexpr std::string_view kEnter = "\r";
inline constexpr std::string_view kTab = "\t";
inline constexpr std::string_view kCtrlC = "\x03";
inline constexpr std::string_view kCtrlJ = "\x0a";
inline constexpr std::string_view kCtrlK = "\x0b";
inline constexpr std::string_view kCtrlQ = "\x11";
inline constexpr std::string_view kCtrlZ = "\x1a";
inline constexpr std::string_view kBackspace = "\x7f";
inline constexpr std::string_view kAltEnter = "\x1b\r";
}  // namespace keys

}  // namespace e2e

#endif
