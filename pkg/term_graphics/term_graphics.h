// Which picture protocol the terminal speaks: the mode the program draws avatars in,
// chosen by name or found out once at start by asking the terminal.
#ifndef CHAT_PKG_TERM_GRAPHICS_TERM_GRAPHICS_H
#define CHAT_PKG_TERM_GRAPHICS_TERM_GRAPHICS_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace term_graphics {

enum class Mode {
  kKitty,  // the Kitty graphics protocol
  kSixel,  // sixel pictures (DEC)
  kNone,   // no pictures at all
  // Kitty's Unicode placeholders: each picture sent once through tmux to the terminal
  // behind it, then drawn as text cells that tmux moves and clears like any text.
  kPlaceholders,
};

// "kitty", "sixel", "none" or "placeholders"; anything else is not a mode.
std::optional<Mode> ParseMode(std::string_view name);
std::string_view ModeName(Mode mode);

// The image id of the graphics query, which the terminal's reply repeats.
inline constexpr int kQueryId = 31;

// The Kitty graphics query (a 1 x 1 picture, a=q: checked, never stored or shown),
// then the primary device attributes request, which every terminal answers: its
// reply fences the others. Without graphics, the request alone.
std::string QueryBytes(bool graphics = true);

// Whether the terminal type is a terminal multiplexer's (screen, tmux: TERM starts
// with "screen" or "tmux"). They take any APC sequence, the graphics query included,
// as a new title for the window, so they are not sent one.
bool IsMultiplexer(std::string_view term);

// What the environment tells of the terminal the program runs in.
struct Environment {
  std::string term;      // TERM
  bool tmux = false;     // TMUX is set
  bool screen = false;   // STY is set (GNU screen)
  std::string tmuxPane;  // TMUX_PANE, the pane tmux started the program in
};
Environment EnvironmentOfProcess();

enum class Multiplexer { kNone, kTmux, kScreen };
// GNU screen when STY is set, or TERM starts with "screen" outside tmux; tmux when
// TMUX is set or TERM starts with "tmux".
Multiplexer MultiplexerOf(const Environment& env);

// `bytes` wrapped for tmux to hand on to the terminal it runs in: ESC P tmux ; bytes
// ESC \, every ESC inside doubled. tmux hands it on only with its option
// allow-passthrough on, and drops it otherwise.
std::string TmuxPassthrough(std::string_view bytes);

// What is sent to ask: outside a multiplexer, QueryBytes(); in screen, the device
// attributes request; in tmux, XTVERSION (ESC [ > q), then through passthrough the
// graphics query, XTVERSION and the device attributes request for the terminal
// behind tmux, then the device attributes request that tmux answers itself. tmux
// answers its own requests at once, so its device attributes reply comes before the
// outer terminal's, which fences the replies that came through. Before that fence
// tmux is asked for the default background colour (OSC 11), which it answers itself
// with that of the terminal it runs in, when it knows it.
std::string QueryBytes(Multiplexer where);

// A colour of 8 bits a channel.
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// One reply of the terminal.
struct Reply {
  enum class Kind {
    kGraphics,           // ESC _ G keys ; message ESC \ .
    kDeviceAttributes,   // ESC [ ? n ; n ... c
    kVersion,            // ESC P > | name and version ESC \ (the XTVERSION reply)
    kBackground,         // ESC ] 11 ; colour (ESC \ or BEL): the default background
  };
  Kind kind = Kind::kGraphics;
  int id = -1;                     // kGraphics: the value of i=, -1 without one
  std::string message;             // kGraphics: "OK" or the error text; kVersion: the text
  std::vector<int> attributes;     // kDeviceAttributes: the numbers in order
  std::optional<Rgb> colour;       // kBackground: the colour, when given as rgb:R/G/B
  bool operator==(const Reply&) const = default;
};

// Takes terminal input apart into replies and everything else (keys), in a stream
// that may be cut anywhere. Sequences longer than any reply are not replies: their
// bytes pass through.
class ReplyScanner {
 public:
  // Appends the whole replies found to replies and the other bytes to other, in
  // order; a reply cut at the end of data is held until the next call.
  void Feed(std::string_view data, std::vector<Reply>& replies, std::string& other);
  // The bytes held for a cut reply, given up at the end of input: the start of a
  // device attributes or graphics reply is dropped, anything else (an Escape key)
  // is passed on.
  void Finish(std::string& other);
  // Passes on held bytes that may be a key by themselves (an Escape, ESC [, ESC _),
  // at the end of a read; the start of a reply stays held for the next one.
  void ReleaseKeys(std::string& other);

 private:
  std::string held_;
};

// The mode that the replies say: a graphics reply "OK" to the query's id: Kitty;
// otherwise device attributes listing 4: sixel, without 4: none; no device
// attributes reply: Kitty (the replies did not come in time).
Mode ModeFromReplies(const std::vector<Reply>& replies);

// What tmux itself says of the pane and its client, from
// `tmux display-message -p FORMAT` with TmuxFactsFormat().
struct TmuxFacts {
  enum class Passthrough { kUnknown, kOff, kOn };
  Passthrough passthrough = Passthrough::kUnknown;  // the pane's allow-passthrough
  bool clientSixel = false;  // the client terminal draws sixel (client_termfeatures)
  bool operator==(const TmuxFacts&) const = default;
};
inline constexpr std::string_view kTmuxFactsFormat = "#{allow-passthrough}|#{client_termfeatures}";
// Reads the command's output; anything else than that one line says nothing.
TmuxFacts ParseTmuxFacts(std::string_view output);
// The command that asks tmux for the facts of the program's pane (which it only
// reads: the program never changes tmux's options).
std::vector<std::string> TmuxFactsCommand(const Environment& env);

// Whether the terminal named by an XTVERSION reply draws Kitty's Unicode
// placeholders: Kitty from 0.28 ("kitty(0.28.0)"), Ghostty.
bool DrawsPlaceholders(std::string_view version);

// The mode inside tmux: placeholders when the terminal behind tmux answered the
// graphics query (so passthrough is on) and draws them; sixel when tmux takes sixel
// itself (its device attributes list 4) and its client terminal draws it (tmux says
// so, or that terminal's own device attributes list 4); otherwise none.
Mode ModeInTmux(const std::vector<Reply>& replies, const TmuxFacts& facts);

struct Detection {
  Mode mode = Mode::kKitty;
  bool answered = false;  // every fence reply that was waited for came in time
  std::string keys;       // input that came with the replies and is not theirs
  // Device attributes replies still on their way when the wait ended.
  int fencesLeft = 0;
  // What the replies told of the terminal (behind tmux, inside it): it answered the
  // graphics query; its XTVERSION reply, empty without one; and in tmux, whether
  // tmux said its passthrough is on.
  bool kittyGraphics = false;
  std::string version;
  bool passthrough = false;
  // In tmux: the default background of the terminal behind it, as tmux told it.
  std::optional<Rgb> background;
};

// Writes the query (QueryBytes(MultiplexerOf(env))) to out_fd and reads in_fd (a
// terminal in raw mode) until the device attributes replies come (in tmux: tmux's
// own and, unless tmux says passthrough is off, the outer terminal's) or timeout
// passes. In tmux, tmuxCommand (when not empty) is run at the same time to ask tmux
// for its facts, and its answer is waited for within the same timeout.
Detection Detect(int out_fd, int in_fd, std::chrono::milliseconds timeout, const Environment& env = {},
                 const std::vector<std::string>& tmuxCommand = {});

// Terminal input read after Detect stopped waiting, while its replies may still be on
// their way: the replies are dropped, every other byte is kept, until the device
// attributes replies (always the last) have come or `until` has passed; from then on
// input passes unchanged (a reply's start still held then is dropped).
class LateReplies {
 public:
  using Clock = std::chrono::steady_clock;
  // fences: the device attributes replies still due, the last of which ends it.
  explicit LateReplies(Clock::time_point until, int fences = 1) : until_(until), fences_(fences) {}

  // The keys in one read of input, read at `now`.
  std::string Feed(std::string_view data, Clock::time_point now = Clock::now());
  bool Done() const { return done_; }

 private:
  ReplyScanner scanner_;
  Clock::time_point until_;
  int fences_;
  bool done_ = false;
};

// True when both descriptors are one terminal device (a descriptor of /dev/tty is
// the controlling terminal itself).
bool SameTerminal(int a, int b);

}  // namespace term_graphics

#endif
