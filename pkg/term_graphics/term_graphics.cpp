#include "pkg/term_graphics/term_graphics.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/sys/sys.h"

namespace term_graphics {
namespace {

// Longest reply taken apart; a longer sequence is input of some other kind.
constexpr size_t kMaxGraphicsReply = 4096;
constexpr size_t kMaxAttributesReply = 128;
constexpr size_t kMaxVersionReply = 256;
constexpr size_t kMaxColourReply = 64;

constexpr char kEsc = '\x1b';

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "keys;message" of a graphics reply; the id is the value of the key i.
Reply GraphicsReply(std::string_view body) {
  Reply r;
  r.kind = Reply::Kind::kGraphics;
  const size_t semi = body.find(';');
  const std::string_view keys = body.substr(0, semi);
  if (semi != std::string_view::npos) r.message = std::string(body.substr(semi + 1));
  size_t pos = 0;
  while (pos <= keys.size()) {
    size_t comma = keys.find(',', pos);
    if (comma == std::string_view::npos) comma = keys.size();
    const std::string_view pair = keys.substr(pos, comma - pos);
    if (pair.size() > 2 && pair[0] == 'i' && pair[1] == '=') {
      int id = 0;
      bool ok = true;
      for (char c : pair.substr(2)) {
        if (!IsDigit(c) || id > 100'000'000) {
          ok = false;
          break;
        }
        id = id * 10 + (c - '0');
      }
      if (ok) r.id = id;
    }
    pos = comma + 1;
  }
  return r;
}

// "n;n;..." of a device attributes reply; empty fields count as 0.
Reply AttributesReply(std::string_view params) {
  Reply r;
  r.kind = Reply::Kind::kDeviceAttributes;
  int n = 0;
  for (char c : params) {
    if (c == ';') {
      r.attributes.push_back(n);
      n = 0;
    } else if (n < 100'000) {
      n = n * 10 + (c - '0');
    }
  }
  if (!params.empty()) r.attributes.push_back(n);
  return r;
}

// The text of an XTVERSION reply, "tmux 3.5a" or "kitty(0.41.1)".
Reply VersionReply(std::string_view text) {
  Reply r;
  r.kind = Reply::Kind::kVersion;
  r.message = std::string(text);
  return r;
}

// "rgb:RRRR/GGGG/BBBB" (one to four hex digits a channel, scaled to 8 bits) of an
// OSC 11 reply; any other form names no colour.
Reply BackgroundReply(std::string_view body) {
  Reply r;
  r.kind = Reply::Kind::kBackground;
  if (!body.starts_with("rgb:")) return r;
  body.remove_prefix(4);
  uint8_t channels[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const size_t slash = body.find('/');
    if ((slash == std::string_view::npos) != (i == 2)) return r;
    const std::string_view hex = body.substr(0, slash);
    if (hex.empty() || hex.size() > 4) return r;
    unsigned v = 0;
    for (char c : hex) {
      int d = -1;
      if (IsDigit(c)) d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return r;
      v = v * 16 + static_cast<unsigned>(d);
    }
    const unsigned max = (1u << (4 * hex.size())) - 1;
    channels[i] = static_cast<uint8_t>((v * 255 + max / 2) / max);
    body.remove_prefix(slash == std::string_view::npos ? body.size() : slash + 1);
  }
  r.colour = Rgb{channels[0], channels[1], channels[2]};
  return r;
}

// The prefix every OSC 11 reply starts with.
constexpr std::string_view kColourPrefix = "\x1b]11;";

}  // namespace

std::optional<Mode> ParseMode(std::string_view name) {
  if (name == "kitty") return Mode::kKitty;
  if (name == "sixel") return Mode::kSixel;
  if (name == "none") return Mode::kNone;
  if (name == "placeholders") return Mode::kPlaceholders;
  return std::nullopt;
}

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kKitty: return "kitty";
    case Mode::kSixel: return "sixel";
    case Mode::kNone: return "none";
    case Mode::kPlaceholders: return "placeholders";
  }
  return "kitty";
}

std::string QueryBytes(bool graphics) {
  if (!graphics) return "\x1b[c";
  // One RGB pixel (f=24), sent directly (t=d): "AAAA" is its three zero bytes.
  return "\x1b_Gi=" + std::to_string(kQueryId) + ",s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\\x1b[c";
}

bool IsMultiplexer(std::string_view term) { return term.starts_with("screen") || term.starts_with("tmux"); }

void ReplyScanner::Feed(std::string_view data, std::vector<Reply>& replies, std::string& other) {
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (held_.empty()) {
      if (c == kEsc) {
        held_ += c;
      } else {
        other += c;
      }
      continue;
    }
    // held_ is the start of a possible reply; c either goes on with it, ends it, or
    // shows that it was something else.
    bool goes_on = false;
    if (held_.size() == 1) {
      goes_on = c == '[' || c == '_' || c == 'P' || c == ']';
    } else if (held_[1] == ']' && held_.size() < kColourPrefix.size()) {
      goes_on = c == kColourPrefix[held_.size()];
    } else if (held_[1] == ']' && c == '\a' && held_.back() != kEsc) {
      replies.push_back(BackgroundReply(std::string_view(held_).substr(kColourPrefix.size())));
      held_.clear();
      continue;
    } else if (held_[1] == '[') {
      if (held_.size() == 2) {
        goes_on = c == '?';
      } else if (c == 'c') {
        replies.push_back(AttributesReply(std::string_view(held_).substr(3)));
        held_.clear();
        continue;
      } else {
        goes_on = (IsDigit(c) || c == ';') && held_.size() < kMaxAttributesReply;
      }
    } else if (held_.size() == 2) {
      goes_on = c == (held_[1] == '_' ? 'G' : '>');
    } else if (held_[1] == 'P' && held_.size() == 3) {
      goes_on = c == '|';
    } else if (held_.back() == kEsc) {
      if (c == '\\') {
        if (held_[1] == '_') {
          replies.push_back(GraphicsReply(std::string_view(held_).substr(3, held_.size() - 4)));
        } else if (held_[1] == ']') {
          const size_t start = kColourPrefix.size();
          replies.push_back(BackgroundReply(std::string_view(held_).substr(start, held_.size() - 1 - start)));
        } else {
          replies.push_back(VersionReply(std::string_view(held_).substr(4, held_.size() - 5)));
        }
        held_.clear();
        continue;
      }
      // An Escape inside: what came before it was no reply, the Escape may start one.
      held_.pop_back();
      other += held_;
      held_.assign(1, kEsc);
      --i;
      continue;
    } else if (held_[1] == ']') {
      goes_on = (c == kEsc || (c >= 0x20 && c < 0x7f)) && held_.size() < kMaxColourReply;
    } else {
      goes_on = held_.size() < (held_[1] == '_' ? kMaxGraphicsReply : kMaxVersionReply);
    }
    if (goes_on) {
      held_ += c;
    } else {
      other += held_;
      held_.clear();
      --i;  // c is looked at again on its own
    }
  }
}

void ReplyScanner::Finish(std::string& other) {
  const bool reply_start =
      held_.size() >= 3 && (held_[1] == '[' || held_[1] == '_' || held_[1] == 'P' || held_[1] == ']');
  if (!reply_start) other += held_;
  held_.clear();
}

void ReplyScanner::ReleaseKeys(std::string& other) {
  if (held_.size() > 2) return;
  other += held_;
  held_.clear();
}

std::string LateReplies::Feed(std::string_view data, Clock::time_point now) {
  if (done_) return std::string(data);
  std::vector<Reply> replies;
  std::string keys;
  if (now >= until_) {
    // No reply is coming any more: what was held, then the input as it is.
    done_ = true;
    scanner_.Finish(keys);
    keys += data;
    return keys;
  }
  scanner_.Feed(data, replies, keys);
  for (const Reply& r : replies) {
    if (r.kind == Reply::Kind::kDeviceAttributes && --fences_ <= 0) done_ = true;
  }
  if (done_) {
    scanner_.Finish(keys);
  } else {
    scanner_.ReleaseKeys(keys);
  }
  return keys;
}

Mode ModeFromReplies(const std::vector<Reply>& replies) {
  const Reply* attributes = nullptr;
  for (const Reply& r : replies) {
    if (r.kind == Reply::Kind::kGraphics && r.id == kQueryId && r.message == "OK") return Mode::kKitty;
    if (r.kind == Reply::Kind::kDeviceAttributes && attributes == nullptr) attributes = &r;
  }
  if (attributes == nullptr) return Mode::kKitty;
  // The first number is the terminal's class; the features follow it.
  for (size_t i = 1; i < attributes->attributes.size(); ++i) {
    if (attributes->attributes[i] == 4) return Mode::kSixel;
  }
  return Mode::kNone;
}

namespace {

// A command whose standard output is read through a pipe, its input and errors
// /dev/null; killed if it has not ended when this goes.
class Command {
 public:
  explicit Command(const std::vector<std::string>& argv) {
    if (argv.empty()) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    sys::Fd read_end(fds[0]), write_end(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.Get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
      pid_ = pid;
      out_ = std::move(read_end);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Command() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The descriptor to wait on while the output goes on; -1 once it has ended.
  int Fd() const { return out_.Get(); }
  // Reads what is there; the output's end closes the descriptor.
  void Read() {
    char buf[512];
    const ssize_t n = ::read(out_.Get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // Output past any sensible answer says nothing either.
    if (n > 0 && output_.size() < 4096) output_.append(buf, static_cast<size_t>(n));
    if (n <= 0) out_ = sys::Fd();
  }
  bool Ended() const { return !out_; }
  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  sys::Fd out_;
  std::string output_;
};

}  // namespace

Detection Detect(int out_fd, int in_fd, std::chrono::milliseconds timeout, const Environment& env,
                 const std::vector<std::string>& tmuxCommand) {
  using Clock = std::chrono::steady_clock;
  const Multiplexer where = MultiplexerOf(env);
  Detection d;
  // Started first: tmux's answer then comes along with the terminal's.
  Command facts(where == Multiplexer::kTmux ? tmuxCommand : std::vector<std::string>{});
  if (sys::WriteAll(out_fd, QueryBytes(where))) return d;
  const Clock::time_point deadline = Clock::now() + timeout;
  ReplyScanner scanner;
  std::vector<Reply> replies;
  int fences = 0;
  // Until tmux has said passthrough is off, the outer terminal's fence is due too.
  auto fencesDue = [&] {
    if (where != Multiplexer::kTmux) return 1;
    if (facts.Ended() && ParseTmuxFacts(facts.Output()).passthrough == TmuxFacts::Passthrough::kOff) return 1;
    return 2;
  };
  char buf[1024];
  while (fences < fencesDue() || !facts.Ended()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p[2] = {{in_fd, POLLIN, 0}, {facts.Fd(), POLLIN, 0}};
    const int r = ::poll(p, facts.Ended() ? 1 : 2, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (!facts.Ended() && p[1].revents != 0) facts.Read();
    if (p[0].revents == 0) continue;
    const ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    const size_t before = replies.size();
    scanner.Feed(std::string_view(buf, static_cast<size_t>(n)), replies, d.keys);
    for (size_t i = before; i < replies.size(); ++i) {
      if (replies[i].kind == Reply::Kind::kDeviceAttributes) ++fences;
    }
  }
  scanner.Finish(d.keys);
  d.answered = fences >= fencesDue();
  d.fencesLeft = std::max(0, fencesDue() - fences);
  for (const Reply& r : replies) {
    if (r.kind == Reply::Kind::kGraphics && r.id == kQueryId && r.message == "OK") d.kittyGraphics = true;
    if (r.kind == Reply::Kind::kVersion && !r.message.starts_with("tmux")) d.version = r.message;
    if (r.kind == Reply::Kind::kBackground && where == Multiplexer::kTmux && r.colour) d.background = r.colour;
  }
  // A reply from behind tmux came through its passthrough, which is then on.
  d.passthrough = where == Multiplexer::kTmux &&
                  (ParseTmuxFacts(facts.Output()).passthrough == TmuxFacts::Passthrough::kOn ||
                   d.kittyGraphics || !d.version.empty());
  switch (where) {
    case Multiplexer::kNone: d.mode = ModeFromReplies(replies); break;
    case Multiplexer::kScreen: d.mode = Mode::kNone; break;
    case Multiplexer::kTmux: d.mode = ModeInTmux(replies, ParseTmuxFacts(facts.Output())); break;
  }
  return d;
}

namespace {

// The terminal device behind fd: a descriptor of /dev/tty stands for the controlling
// terminal, whose own device the terminal layer reports; a pseudo-terminal's master
// side is not its slave. 0 when fd is no terminal.
dev_t TerminalDevice(int fd) {
  struct stat st {};
  if (!isatty(fd) || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  unsigned int dev = 0;
  if (::ioctl(fd, TIOCGDEV, &dev) != 0) return st.st_rdev;
  const dev_t real = makedev(major(dev), minor(dev));
  if (st.st_rdev != makedev(5, 0) && st.st_rdev != real) return 0;
  return real;
}

}  // namespace

bool SameTerminal(int a, int b) {
  const dev_t da = TerminalDevice(a);
  return da != 0 && da == TerminalDevice(b);
}

}  // namespace term_graphics
