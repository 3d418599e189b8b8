// Telling the user of messages that arrive while they look elsewhere: which way the
// terminal can be asked to (a desktop notification, the bell, nothing), the bytes
// that ask it, and when to. Pure: the caller writes the bytes and keeps the time.
#ifndef CHAT_INTERNAL_NOTIFY_NOTIFY_H
#define CHAT_INTERNAL_NOTIFY_NOTIFY_H

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace notify {

// What the user chose (--notify, or the environment).
enum class Choice {
  kDesktop,  // a desktop notification where the terminal has a protocol, else the bell
  kBell,
  kNone,
};
// "desktop", "bell" or "none"; anything else is no choice.
std::optional<Choice> ParseChoice(std::string_view name);

// Focus reporting: on at start, off again before the terminal is given back. While
// on, the terminal reports ESC [ I and ESC [ O (console::KeyFocusIn, KeyFocusOut).
inline constexpr std::string_view kFocusReportsOn = "\x1b[?1004h";
inline constexpr std::string_view kFocusReportsOff = "\x1b[?1004l";

// What is known of the terminal the program draws on.
struct Terminal {
  bool kittyGraphics = false;  // it answered the Kitty graphics query at start
  std::string version;         // its XTVERSION reply ("kitty(0.41.1)"), empty: unknown
  std::string vteVersion;      // VTE_VERSION of the environment
  bool tmux = false;           // the program runs inside tmux
  bool passthrough = false;    // tmux hands escape sequences on (allow-passthrough)
};

enum class Method {
  kNone,
  kBell,    // BEL
  kOsc99,   // Kitty's desktop notifications
  kOsc777,  // OSC 777 notify (foot, VTE terminals)
};

// The way to notify: for kDesktop the terminal's protocol (OSC 99 in Kitty, known by
// its XTVERSION or, without one, by its graphics reply; OSC 777 in foot and VTE
// terminals, known by XTVERSION or VTE_VERSION), else the bell; inside tmux a
// protocol only with passthrough on (tmux makes the bell an alert of its own).
Method MethodFor(Choice choice, const Terminal& terminal);

// The text of a notification: the first line of body, cut to 100 characters
// (grapheme clusters), its control characters escaped (term_output::EscapeControls).
std::string FirstLine(std::string_view body);

// The bytes that show one notification with title and text (already safe, as
// FirstLine makes it; the title's controls are escaped here) by method; wrapped for
// tmux's passthrough when viaTmux. `id` tells Kitty which pieces belong together.
std::string Bytes(Method method, std::string_view title, std::string_view text, int id,
                  bool viaTmux);

// One conversation that grew in a burst of changes on disk.
struct Grown {
  std::string contact;  // the contact as listed
  // The messages that came, oldest first: sender as stored, content as stored (base64).
  struct Message {
    std::string sender, content;
  };
  std::vector<Message> added;
};

// Decides, burst by burst, what to notify. A burst notifies of each contact whose
// conversation grew by a message from the contact (not from the user, whatever
// program stored it) while that contact is not selected or the window lacks the
// focus, at most once every kQuiet per contact; the bell rings once for a burst.
class Notifier {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kQuiet{5};

  Notifier(Method method, bool viaTmux, std::string program)
      : method_(method), viaTmux_(viaTmux), program_(std::move(program)) {}

  // Focus reports. Until the first one the window counts as focused.
  void Focus(bool in) { focused_ = in; }
  bool Focused() const { return focused_; }

  // The bytes to write to the terminal for one burst; empty for none.
  std::string Burst(const std::vector<Grown>& grown, std::string_view selected,
                    Clock::time_point now);

 private:
  Method method_;
  bool viaTmux_;
  std::string program_;
  bool focused_ = true;
  int nextId_ = 1;
  std::map<std::string, Clock::time_point> last_;  // each contact's latest notification
};

}  // namespace notify

#endif
