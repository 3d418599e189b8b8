// Inside tmux: the environment, the passthrough wrapping, what tmux says of itself and
// the mode its replies and facts give.
#include <cstdlib>

#include "pkg/term_graphics/term_graphics.h"

namespace term_graphics {
namespace {

// Each dot-separated number of "0.41.1" in turn; false when the text is not one.
bool AtLeast(std::string_view version, int major, int minor) {
  int parts[2] = {0, 0};
  size_t at = 0;
  for (int& part : parts) {
    const size_t start = at;
    while (at < version.size() && version[at] >= '0' && version[at] <= '9' && part < 100'000) {
      part = part * 10 + (version[at] - '0');
      ++at;
    }
    if (at == start) return false;
    if (at < version.size() && version[at] == '.') ++at;
  }
  return parts[0] > major || (parts[0] == major && parts[1] >= minor);
}

bool HasAttribute(const Reply* attributes, int n) {
  if (attributes == nullptr) return false;
  // The first number is the terminal's class; the features follow it.
  for (size_t i = 1; i < attributes->attributes.size(); ++i)
    if (attributes->attributes[i] == n) return true;
  return false;
}

}  // namespace

Environment EnvironmentOfProcess() {
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v == nullptr ? "" : v);
  };
  Environment env;
  env.term = get("TERM");
  env.tmux = !get("TMUX").empty();
  env.screen = !get("STY").empty();
  env.tmuxPane = get("TMUX_PANE");
  return env;
}

Multiplexer MultiplexerOf(const Environment& env) {
  // screen before tmux: tmux started inside screen hands its passthrough to screen,
  // which takes it for a title.
  if (env.screen) return Multiplexer::kScreen;
  if (env.tmux || env.term.starts_with("tmux")) return Multiplexer::kTmux;
  if (env.term.starts_with("screen")) return Multiplexer::kScreen;
  return Multiplexer::kNone;
}

std::string TmuxPassthrough(std::string_view bytes) {
  std::string out = "\x1bPtmux;";
  for (char c : bytes) {
    if (c == '\x1b') out += '\x1b';
    out += c;
  }
  out += "\x1b\\";
  return out;
}

std::string QueryBytes(Multiplexer where) {
  switch (where) {
    case Multiplexer::kNone: return QueryBytes(true);
    case Multiplexer::kScreen: return QueryBytes(false);
    case Multiplexer::kTmux:
      return "\x1b[>q" + TmuxPassthrough(QueryBytes(true) + "\x1b[>q") + "\x1b]11;?\x1b\\\x1b[c";
  }
  return QueryBytes(false);
}

TmuxFacts ParseTmuxFacts(std::string_view output) {
  TmuxFacts facts;
  if (output.ends_with('\n')) output.remove_suffix(1);
  const size_t bar = output.find('|');
  if (bar == std::string_view::npos || output.find('\n') != std::string_view::npos) return facts;
  // A flag in tmux 3.3 ("1", "0"), a choice from 3.4 ("on", "all", "off"); empty in a
  // tmux that has no such option.
  const std::string_view passthrough = output.substr(0, bar);
  if (passthrough == "1" || passthrough == "on" || passthrough == "all") facts.passthrough = TmuxFacts::Passthrough::kOn;
  if (passthrough == "0" || passthrough == "off") facts.passthrough = TmuxFacts::Passthrough::kOff;
  std::string_view features = output.substr(bar + 1);
  while (!features.empty()) {
    const size_t comma = features.find(',');
    if (features.substr(0, comma) == "sixel") facts.clientSixel = true;
    if (comma == std::string_view::npos) break;
    features.remove_prefix(comma + 1);
  }
  return facts;
}

std::vector<std::string> TmuxFactsCommand(const Environment& env) {
  if (!env.tmux) return {};
  std::vector<std::string> argv = {"tmux", "display-message", "-p"};
  if (!env.tmuxPane.empty()) argv.insert(argv.end(), {"-t", env.tmuxPane});
  argv.emplace_back(kTmuxFactsFormat);
  return argv;
}

bool DrawsPlaceholders(std::string_view version) {
  if (version.starts_with("ghostty")) return true;
  if (!version.starts_with("kitty(")) return false;
  return AtLeast(version.substr(6), 0, 28);
}

Mode ModeInTmux(const std::vector<Reply>& replies, const TmuxFacts& facts) {
  // tmux answers its own requests before the replies from behind it arrive: the first
  // device attributes are tmux's, the second the outer terminal's; a version reply
  // not naming tmux is the outer terminal's.
  const Reply* tmuxAttributes = nullptr;
  const Reply* outerAttributes = nullptr;
  bool graphicsOk = false, placeholders = false;
  for (const Reply& r : replies) {
    switch (r.kind) {
      case Reply::Kind::kGraphics:
        if (r.id == kQueryId && r.message == "OK") graphicsOk = true;
        break;
      case Reply::Kind::kDeviceAttributes:
        if (tmuxAttributes == nullptr) {
          tmuxAttributes = &r;
        } else if (outerAttributes == nullptr) {
          outerAttributes = &r;
        }
        break;
      case Reply::Kind::kVersion:
        if (!r.message.starts_with("tmux") && DrawsPlaceholders(r.message)) placeholders = true;
        break;
      case Reply::Kind::kBackground: break;
    }
  }
  if (graphicsOk && placeholders) return Mode::kPlaceholders;
  if (HasAttribute(tmuxAttributes, 4) && (facts.clientSixel || HasAttribute(outerAttributes, 4))) return Mode::kSixel;
  return Mode::kNone;
}

}  // namespace term_graphics
