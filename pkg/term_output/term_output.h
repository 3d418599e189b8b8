// The one lock that orders every write to the terminal. The console's screen
// updates and its restore (also the one a terminating signal runs), the pictures,
// their delete commands and the picture errors all write through it, each write
// whole, so nothing one writer sends ever lands inside another's command.
#ifndef CHAT_PKG_TERM_OUTPUT_TERM_OUTPUT_H
#define CHAT_PKG_TERM_OUTPUT_TERM_OUTPUT_H

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace term_output {

// The terminal's output lock. One per console; everything that writes to the
// terminal while the console has it shares that one.
class Output {
 public:
  // Writes bytes to fd as one whole under the lock (sys::WriteAll). A descriptor
  // whose reader has gone (sys::ErrBrokenPipe) is written no more: every later
  // write to it gives that error at once, so pictures stop there and the rest of
  // the program goes on.
  errors::Error Write(int fd, std::string_view bytes);
  // The same, for a caller that holds the lock already (Hold, HoldFor).
  errors::Error WriteHeld(int fd, std::string_view bytes);

  // For a holder of the lock: while paused (the terminal is given back to the shell
  // while the program is stopped), Write and WriteHeld write nothing and report no
  // error; whoever takes the terminal back draws everything anew.
  void SetPausedHeld(bool paused) { paused_ = paused; }

  // Holds the lock for a run of writes that must stay together; write with
  // sys::WriteAll while holding it.
  [[nodiscard]] std::unique_lock<std::timed_mutex> Hold();
  // Holds the lock, waiting at most `wait` for it; owns_lock() is false when the
  // time ran out (for a restore that must happen even when a writer is stuck).
  [[nodiscard]] std::unique_lock<std::timed_mutex> HoldFor(std::chrono::milliseconds wait);

 private:
  std::timed_mutex mu_;
  std::vector<int> broken_;  // descriptors that gave EPIPE; under mu_
  bool paused_ = false;      // under mu_
};

// The text with every control character (C0, DEL and C1, as UTF-8 U+0080..U+009F or
// as a byte 0x80..0x9F outside any UTF-8 character) written as a visible escape:
// "\x1b" for a byte, "\u009b" for a C1 character. Text without control characters
// comes back unchanged, byte for byte. For text written to the terminal outside the
// console (log lines, picture errors), whose names, paths and file contents must
// not reach the terminal as commands.
std::string EscapeControls(std::string_view text);

}  // namespace term_output

#endif
