#include "pkg/logging/logging.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

#include "pkg/sys/sys.h"
#include "pkg/term_output/term_output.h"
#include "pkg/time_text/time_text.h"

namespace logging {

namespace {

// The logger's state; lines are written or kept under its lock.
struct Held {
  std::mutex mu;
  bool holding = false;
  std::deque<std::string> lines;
  size_t dropped = 0;
};

Held& held() {
  static Held h;
  return h;
}

std::string Line(std::string_view text) {
  std::string line = Prefix(static_cast<long long>(std::time(nullptr)));
  line.append(term_output::EscapeControls(text));
  line.push_back('\n');
  return line;
}

}  // namespace

std::string Prefix(long long unix_seconds) {
  const auto local = time_text::Local(static_cast<std::time_t>(unix_seconds));
  return time_text::Format(local.value_or(time_text::kZeroTm), "%Y/%m/%d %H:%M:%S ");
}

void Log(std::string_view text) {
  try {
    std::string line = Line(text);
    Held& h = held();
    std::lock_guard<std::mutex> lock(h.mu);
    if (h.holding) {
      if (h.lines.size() == kMaxHeld) {
        h.lines.pop_front();
        ++h.dropped;
      }
      h.lines.push_back(std::move(line));
      return;
    }
    // One write per line keeps lines whole. A failing log has nowhere left to be
    // reported, so its error is dropped.
    (void)sys::WriteAll(STDERR_FILENO, line);
  } catch (...) {
    // No memory for the line: say so, without allocating.
    (void)sys::WriteAll(STDERR_FILENO, "a log line was lost: out of memory\n");
  }
}

void Hold() {
  Held& h = held();
  std::lock_guard<std::mutex> lock(h.mu);
  h.holding = true;
}

void Release() {
  Held& h = held();
  std::lock_guard<std::mutex> lock(h.mu);
  if (!h.holding) return;
  h.holding = false;
  try {
    std::string out;
    if (h.dropped > 0) out = Line("Dropped " + std::to_string(h.dropped) + " earlier log lines");
    for (const std::string& line : h.lines) out += line;
    (void)sys::WriteAll(STDERR_FILENO, out);
  } catch (...) {
    for (const std::string& line : h.lines) (void)sys::WriteAll(STDERR_FILENO, line);
  }
  h.lines.clear();
  h.dropped = 0;
}

}  // namespace logging
