/*
 * Turns the growth of conversations into the bytes that make a terminal notify. MethodFor settles
 * the way from the choice and what is known of the terminal; Burst then filters the grown
 * contacts, takes a body for each, and passes it through FirstLine to Bytes, which frames it for
 * that way. Between bursts the notifier carries the focus, the next id and each contact's last
 * notification time, so bursts must be handed over in time order for the quiet period to hold.
 */
#include "internal/notify/notify.h"

#include <string>

#include "pkg/base64/base64.h"
#include "pkg/term_graphics/term_graphics.h"
#include "pkg/term_output/term_output.h"
#include "pkg/unicode/unicode.h"
#include "pkg/utf8/utf8.h"

namespace notify {
namespace {

constexpr size_t kMaxCharacters = 100;
constexpr std::string_view kST = "\x1b\\";

}  // namespace

std::optional<Choice> ParseChoice(std::string_view name) {
  if (name == "desktop") return Choice::kDesktop;
  if (name == "bell") return Choice::kBell;
  if (name == "none") return Choice::kNone;
  return std::nullopt;
}

Method MethodFor(Choice choice, const Terminal& t) {
  switch (choice) {
    case Choice::kNone: return Method::kNone;
    case Choice::kBell: return Method::kBell;
    case Choice::kDesktop: break;
  }
  // Comes before the version checks: inside tmux without passthrough even a known Kitty gets the
  // bell.
  if (t.tmux && !t.passthrough) return Method::kBell;
  if (!t.version.empty()) {
    const std::string_view v = t.version;
    if (v.starts_with("kitty")) return Method::kOsc99;
    if (v.starts_with("foot") || v.starts_with("VTE")) return Method::kOsc777;
    return Method::kBell;  // a terminal that said who it is, and is none of those
  }
  if (t.kittyGraphics) return Method::kOsc99;
  if (!t.vteVersion.empty()) return Method::kOsc777;
  return Method::kBell;
}

std::string FirstLine(std::string_view body) {
  body = body.substr(0, body.find('\n'));
  unicode::GraphemeBreaker breaker;
  size_t clusters = 0, i = 0;
  while (i < body.size()) {
    char32_t cp = 0;
    const size_t n = utf8::Decode(body.substr(i), cp);
    // A decode length of 0 would keep i in place for ever, so the rest of the body is then taken
    // as one step.
    const size_t len = n == 0 ? body.size() - i : n;
    // Leaves before i moves, so the character past the limit stays out whole, while marks joined
    // to the 100th still get in.
    if (breaker.Next(cp) && ++clusters > kMaxCharacters) break;
    i += len;
  }
  // Escaped after the cut, so an escape such as \x07 is never split and counts as one character,
  // not four.
  return term_output::EscapeControls(body.substr(0, i));
}

std::string Bytes(Method method, std::string_view title, std::string_view text, int id,
                  bool viaTmux) {
  std::string out;
  const std::string safeTitle = term_output::EscapeControls(title);
  switch (method) {
    case Method::kNone: return out;
    case Method::kBell: return "\a";
    case Method::kOsc99: {
      const std::string meta = "i=" + std::to_string(id);
      out = "\x1b]99;" + meta + ":d=0;" + safeTitle + std::string(kST);
      // The text goes in as it is: a raw ESC in it could end the sequence early, hence the
      // caller's duty to escape.
      out += "\x1b]99;" + meta + ":d=1:p=body;" + std::string(text) + std::string(kST);
      break;
    }
    case Method::kOsc777: {
      // The title is a field of its own: a semicolon in it would end it.
      std::string field = safeTitle;
      for (char& c : field)
        if (c == ';') c = ',';
      out = "\x1b]777;notify;" + field + ";" + std::string(text) + std::string(kST);
      break;
    }
  }
  return viaTmux ? term_graphics::TmuxPassthrough(out) : out;
}

std::string Notifier::Burst(const std::vector<Grown>& grown, std::string_view selected,
                            Clock::time_point now) {
  std::string out;
  if (method_ == Method::kNone) return out;
  bool bell = false;
  for (const Grown& g : grown) {
    if (g.contact == selected && focused_) continue;
    // The newest message from the contact that the panel can show.
    std::optional<std::string> body;
    // Newest first; a message from someone else or one that does not decode gives way to the one
    // before it.
    for (auto m = g.added.rbegin(); m != g.added.rend() && !body; ++m) {
      if (!unicode::EqualFold(m->sender, g.contact)) continue;
      auto [decoded, err] = base64::Decode(m->content);
      if (!err) body = std::move(decoded);
    }
    if (!body) continue;
    auto last = last_.find(g.contact);
    // Skipping leaves last_ alone, so a steady stream of messages still notifies once the five
    // seconds are over.
    if (last != last_.end() && now - last->second < kQuiet) continue;
    last_[g.contact] = now;
    if (method_ == Method::kBell) {
      bell = true;
      continue;
    }
    out += Bytes(method_, program_ + ": " + g.contact, FirstLine(*body), nextId_++, viaTmux_);
  }
  if (bell) out += Bytes(Method::kBell, "", "", 0, false);
  return out;
}

}  // namespace notify
