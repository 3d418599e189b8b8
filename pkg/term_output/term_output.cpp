/*
 * Sends bytes to descriptors under one mutex, and rewrites control characters in text as visible
 * escapes. Write takes the lock and passes on to WriteHeld, which a caller holding the lock from
 * Hold or HoldFor calls directly. EscapeControls uses neither the lock nor the descriptors.
 */
#include "pkg/term_output/term_output.h"

#include <algorithm>

#include "pkg/sys/sys.h"
#include "pkg/utf8/utf8.h"

namespace term_output {

namespace {

void AppendHex(std::string& out, const char* prefix, unsigned v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  // Highest digit first: 0x9b in four digits gives "009b".
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

errors::Error Output::Write(int fd, std::string_view bytes) {
  // The mutex is not recursive: a thread that already holds it must call WriteHeld instead.
  std::lock_guard<std::timed_mutex> lock(mu_);
  return WriteHeld(fd, bytes);
}

errors::Error Output::WriteHeld(int fd, std::string_view bytes) {
  // Tested before the broken list, so while paused even a broken descriptor reports no error.
  if (paused_) return {};
  if (std::find(broken_.begin(), broken_.end(), fd) != broken_.end()) return sys::ErrBrokenPipe();
  errors::Error err = sys::WriteAll(fd, bytes);
  if (err.Is(sys::ErrBrokenPipe())) broken_.push_back(fd);
  return err;
}

std::unique_lock<std::timed_mutex> Output::Hold() { return std::unique_lock<std::timed_mutex>(mu_); }

std::unique_lock<std::timed_mutex> Output::HoldFor(std::chrono::milliseconds wait) {
  return std::unique_lock<std::timed_mutex>(mu_, wait);
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    if (b < 0x20 || b == 0x7F) {
      AppendHex(out, "\\x", b, 2);
      text.remove_prefix(1);
      continue;
    }
    if (b < 0x80) {
      out += text[0];
      text.remove_prefix(1);
      continue;
    }
    const size_t n = utf8::ValidLength(text);
    if (n == 2 && b == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
      AppendHex(out, "\\u", static_cast<unsigned char>(text[1]), 4);  // U+0080..U+009F
    } else if (n > 0) {
      out.append(text.substr(0, n));
    } else if (b < 0xA0) {
      AppendHex(out, "\\x", b, 2);  // a lone C1 byte, read as a command by 8-bit terminals
    } else {
      out += text[0];  // other bytes that are no UTF-8 go as they are
      text.remove_prefix(1);
      continue;
    }
    text.remove_prefix(n > 0 ? n : 1);
  }
  return out;
}

}  // namespace term_output
