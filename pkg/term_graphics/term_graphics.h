// Which picture protocol the terminal speaks: the mode the program draws avatars in,
// chosen by name or found out once at start by asking the terminal.
#ifndef CHAT_PKG_TERM_GRAPHICS_TERM_GRAPHICS_H
#define CHAT_PKG_TERM_GRAPHICS_TERM_GRAPHICS_H

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace term_graphics {

enum class Mode {
  kKitty,  // the Kitty graphics protocol
  kSixel,  // sixel pictures (DEC)
  kNone,   // no pictures at all
};

// "kitty", "sixel" or "none"; anything else is not a mode.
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

// One reply of the terminal.
struct Reply {
  enum class Kind {
    kGraphics,           // ESC _ G keys ; message ESC \ .
    kDeviceAttributes,   // ESC [ ? n ; n ... c
  };
  Kind kind = Kind::kGraphics;
  int id = -1;                     // kGraphics: the value of i=, -1 without one
  std::string message;             // kGraphics: "OK" or the error text
  std::vector<int> attributes;     // kDeviceAttributes: the numbers in order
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

struct Detection {
  Mode mode = Mode::kKitty;
  bool answered = false;  // the device attributes reply came in time
  std::string keys;       // input that came with the replies and is not theirs
};

// Writes the query (QueryBytes(graphics)) to out_fd and reads in_fd (a terminal in
// raw mode) until the device attributes reply comes or timeout passes.
Detection Detect(int out_fd, int in_fd, std::chrono::milliseconds timeout, bool graphics = true);

// Terminal input read after Detect stopped waiting, while its replies may still be on
// their way: the replies are dropped, every other byte is kept, until the device
// attributes reply (always the last) has come or `until` has passed; from then on
// input passes unchanged (a reply's start still held then is dropped).
class LateReplies {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LateReplies(Clock::time_point until) : until_(until) {}

  // The keys in one read of input, read at `now`.
  std::string Feed(std::string_view data, Clock::time_point now = Clock::now());
  bool Done() const { return done_; }

 private:
  ReplyScanner scanner_;
  Clock::time_point until_;
  bool done_ = false;
};

// True when both descriptors are one terminal device (a descriptor of /dev/tty is
// the controlling terminal itself).
bool SameTerminal(int a, int b);

}  // namespace term_graphics

#endif
