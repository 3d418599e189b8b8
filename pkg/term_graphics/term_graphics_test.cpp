#include "pkg/term_graphics/term_graphics.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace term_graphics {
namespace {

using Kind = Reply::Kind;

Reply Graphics(int id, std::string message) { return Reply{Kind::kGraphics, id, std::move(message), {}}; }
Reply Attributes(std::vector<int> a) { return Reply{Kind::kDeviceAttributes, -1, "", std::move(a)}; }

struct Scanned {
  std::vector<Reply> replies;
  std::string other;
};

// Feeds the parts one after the other, then ends the input.
Scanned Scan(const std::vector<std::string_view>& parts) {
  ReplyScanner s;
  Scanned out;
  for (std::string_view p : parts) s.Feed(p, out.replies, out.other);
  s.Finish(out.other);
  return out;
}

const std::string kKitty = "\x1b_Gi=31;OK\x1b\\\x1b[?62;c";
const std::string kXterm = "\x1b[?63;1;2;4;6;9;15;16;22;28c";
const std::string kTmux = "\x1b[?1;2c";

TEST(ReplyScannerTest, TakesRepliesOutOfTheInput) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Reply> replies;
    std::string other;
  };
  const Case cases[] = {
      {"kitty", kKitty, {Graphics(31, "OK"), Attributes({62, 0})}, ""},
      {"xterm", kXterm, {Attributes({63, 1, 2, 4, 6, 9, 15, 16, 22, 28})}, ""},
      {"tmux", kTmux, {Attributes({1, 2})}, ""},
      {"graphics error", "\x1b_Gi=31;ENOTSUPPORTED:no\x1b\\", {Graphics(31, "ENOTSUPPORTED:no")}, ""},
      {"graphics without id", "\x1b_G;OK\x1b\\", {Graphics(-1, "OK")}, ""},
      {"keys around replies", "ab\x1b[?1;2cc\rd", {Attributes({1, 2})}, "abc\rd"},
      {"arrow, Alt+x and a lone Escape pass", "\x1b[A\x1bx\x1b", {}, "\x1b[A\x1bx\x1b"},
      {"csi that is not a reply", "\x1b[?25h\x1b[1;5C", {}, "\x1b[?25h\x1b[1;5C"},
      {"apc of another kind", "\x1b_x\x1b\\", {}, "\x1b_x\x1b\\"},
      {"escape inside a graphics reply", "\x1b_Gi=1\x1b[?1c", {Attributes({1})}, "\x1b_Gi=1"},
      {"cut reply dropped at the end", "k\x1b[?63;1", {}, "k"},
      {"cut graphics reply dropped", "\x1b_Gi=31;O", {}, ""},
      {"Alt+[ at the end kept", "\x1b[", {}, "\x1b["},
      {"overlong graphics sequence is not a reply", "\x1b_G" + std::string(5000, 'a') + "\x1b\\", {},
       "\x1b_G" + std::string(5000, 'a') + "\x1b\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scanned whole = Scan({c.input});
    EXPECT_EQ(whole.replies, c.replies);
    EXPECT_EQ(whole.other, c.other);
    // Cut anywhere into two reads, and byte by byte: the same result.
    for (size_t cut = 1; cut < c.input.size() && cut < 200; ++cut) {
      const std::string_view in = c.input;
      const Scanned two = Scan({in.substr(0, cut), in.substr(cut)});
      ASSERT_EQ(two.replies, c.replies) << "cut at " << cut;
      ASSERT_EQ(two.other, c.other) << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < c.input.size(); ++i) bytes.push_back(std::string_view(c.input).substr(i, 1));
    const Scanned single = Scan(bytes);
    EXPECT_EQ(single.replies, c.replies);
    EXPECT_EQ(single.other, c.other);
  }
}

TEST(ReplyScannerTest, ModeFromReplies) {
  struct Case {
    const char* name;
    std::string input;
    Mode mode;
  };
  const Case cases[] = {
      {"kitty", kKitty, Mode::kKitty},
      {"xterm -ti vt340", kXterm, Mode::kSixel},
      {"tmux", kTmux, Mode::kNone},
      {"no reply", "", Mode::kKitty},
      {"graphics OK without attributes", "\x1b_Gi=31;OK\x1b\\", Mode::kKitty},
      {"graphics error, then attributes with 4", "\x1b_Gi=31;EINVAL\x1b\\\x1b[?62;4c", Mode::kSixel},
      {"OK for another id", "\x1b_Gi=7;OK\x1b\\\x1b[?62c", Mode::kNone},
      {"4 only as the class", "\x1b[?4c", Mode::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModeFromReplies(Scan({c.input}).replies), c.mode);
  }
}

TEST(TermGraphicsTest, MultiplexersGetNoGraphicsQuery) {
  for (const char* term : {"screen", "screen-256color", "screen.xterm-256color", "tmux", "tmux-256color"}) {
    EXPECT_TRUE(IsMultiplexer(term)) << term;
  }
  for (const char* term : {"xterm-kitty", "xterm-256color", "foot", "vt340", "", "myscreen"}) {
    EXPECT_FALSE(IsMultiplexer(term)) << term;
  }
  EXPECT_EQ(QueryBytes(false), "\x1b[c");
  EXPECT_EQ(QueryBytes(true), "\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\\x1b[c");
}

TEST(TermGraphicsTest, ModeNames) {
  for (Mode m : {Mode::kKitty, Mode::kSixel, Mode::kNone}) EXPECT_EQ(ParseMode(ModeName(m)), m);
  EXPECT_EQ(ParseMode("Kitty"), std::nullopt);
  EXPECT_EQ(ParseMode(""), std::nullopt);
  EXPECT_EQ(ParseMode("sixels"), std::nullopt);
}

// A pseudo-terminal in raw mode: the program's side (slave) and the terminal's.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    close(master);
    close(slave);
  }
  // Reads what the program wrote until n bytes came.
  std::string ReadFromProgram(size_t n) const {
    std::string got;
    char buf[256];
    while (got.size() < n) {
      const ssize_t r = read(master, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  void Answer(std::string_view bytes) const { ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
};

TEST(DetectTest, AsksAndReadsTheAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // written one after the other
    Mode mode;
    std::string keys;
    bool graphics = true;  // the graphics query is sent
  };
  const Case cases[] = {
      {"kitty", {kKitty}, Mode::kKitty, ""},
      {"xterm, keys typed before and after", {"q" + kXterm + "w"}, Mode::kSixel, "qw"},
      {"tmux", {kTmux}, Mode::kNone, ""},
      {"tmux, asked for device attributes only", {kTmux}, Mode::kNone, "", false},
      {"split across reads", {"\x1b_Gi=31;O", "K\x1b\\\x1b[?6", "2;c"}, Mode::kKitty, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    const std::string query = QueryBytes(c.graphics);
    std::thread terminal([&] {
      EXPECT_EQ(pty.ReadFromProgram(query.size()), query);
      for (const std::string& a : c.answers) {
        pty.Answer(a);
        // The next part only once the program has read this one.
        int queued = 1;
        while (queued > 0) ioctl(pty.slave, FIONREAD, &queued);
      }
    });
    // Generous: the answers end with the device attributes, which end the wait.
    const Detection d = Detect(pty.slave, pty.slave, std::chrono::seconds(20), c.graphics);
    terminal.join();
    EXPECT_TRUE(d.answered);
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(d.keys, c.keys);
  }
}

TEST(DetectTest, SilenceMeansKitty) {
  Pty pty;
  // Only a graphics reply, no device attributes: the wait runs out.
  pty.Answer("x\x1b_Gi=31;EBADF\x1b\\");
  const Detection d = Detect(pty.slave, pty.slave, std::chrono::milliseconds(50));
  EXPECT_FALSE(d.answered);
  EXPECT_EQ(d.mode, Mode::kKitty);
  EXPECT_EQ(d.keys, "x");
  EXPECT_EQ(pty.ReadFromProgram(QueryBytes().size()), QueryBytes());
}

TEST(LateRepliesTest, DroppedUntilTheDeviceAttributesCame) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> keys;  // what each read gives
  };
  const Case cases[] = {
      {"Kitty's replies late, keys around", {"a\x1b_Gi=31;OK\x1b\\b", "\x1b[?62;c", "\x1b_Gx"},
       {"ab", "", "\x1b_Gx"}},
      {"a reply cut across reads is held", {"\x1b_Gi=3", "1;OK\x1b\\", "\x1b[?6", "2;cq"}, {"", "", "", "q"}},
      {"an Escape at the end of a read is a key at once", {"x\x1b", "\x1b[", "A"}, {"x\x1b", "\x1b[", "A"}},
      {"keys only", {"hello", "\r"}, {"hello", "\r"}},
  };
  const auto start = LateReplies::Clock::time_point{};
  const auto until = start + std::chrono::seconds(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LateReplies late(until);
    ASSERT_EQ(c.reads.size(), c.keys.size());
    for (size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(late.Feed(c.reads[i], start), c.keys[i]) << "read " << i;
  }
  LateReplies late(until);
  EXPECT_FALSE(late.Done());
  (void)late.Feed("\x1b[?1;2c", start);
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(late.Feed("\x1b[?1;2c", start), "\x1b[?1;2c");  // after the fence, input as it is

  // A terminal that never answers: once the time is up, input passes as it is (the
  // start of a reply still held is dropped, as at the end of the wait).
  LateReplies silent(until);
  EXPECT_EQ(silent.Feed("x\x1b_Gab", start), "x");
  EXPECT_EQ(silent.Feed("\x1b_Gi=1;OK\x1b\\", until), "\x1b_Gi=1;OK\x1b\\");
  EXPECT_TRUE(silent.Done());
}

TEST(SameTerminalTest, OneDeviceOnly) {
  Pty a, b;
  const int again = open(ttyname(a.slave), O_RDWR | O_NOCTTY);
  ASSERT_GE(again, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int file = open("/dev/null", O_WRONLY);
  EXPECT_TRUE(SameTerminal(a.slave, again));
  EXPECT_FALSE(SameTerminal(a.slave, b.slave));
  EXPECT_FALSE(SameTerminal(a.slave, a.master));
  EXPECT_FALSE(SameTerminal(a.slave, pipe_fds[1]));
  EXPECT_FALSE(SameTerminal(file, file));
  close(again);
  close(file);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
}  // namespace term_graphics
