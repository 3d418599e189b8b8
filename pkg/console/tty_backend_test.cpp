// The ncursesw backend in a pseudo-terminal: raw keys, the screen modes, restoring
// on close, and the open failures that leave the terminal untouched. Each case runs
// the console in a child process whose controlling terminal is the pty.
#include "pkg/console/tty_backend.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <vterm.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "pkg/console/console.h"
#include "pkg/utf8/utf8.h"
#include "pkg/sys/sys.h"

namespace console {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTimeout = std::chrono::seconds(20);

void Report(int fd, const std::string& line) {
  const std::string out = line + "\n";
  (void)!write(fd, out.data(), out.size());
}

// In a child: the console on its terminal, with one view whose first pass reports
// "ready"; nullptr, after reporting why, when it cannot open.
std::unique_ptr<Gui> OpenReporting(int out) {
  setenv("TERM", "xterm-256color", 1);
  auto [gui, err] = Gui::Open();
  if (err) {
    Report(out, "open failed: " + err.Message());
    return nullptr;
  }
  gui->SetManagerFunc([out](Gui& g) -> errors::Error {
    if (g.SetView("v", 0, 0, 10, 5).second.Is(ErrUnknownView())) Report(out, "ready");
    return {};
  });
  return std::move(gui);
}

// A child process on a new pty; what it reports on a pipe and what it draws on the
// pty are collected by the parent.
struct PtyChild {
  pid_t pid = -1;
  int master = -1;
  int report = -1;  // read end
  std::string screen;  // every byte the child wrote to the terminal
  std::string reports;

  explicit PtyChild(const std::function<void(int report_fd)>& body) {
    int fds[2];
    if (pipe(fds) != 0) return;
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      close(fds[0]);
      body(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    report = fds[0];
  }
  ~PtyChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
    if (report >= 0) close(report);
  }

  // Reads both channels until pred holds or the time-out passes.
  bool WaitFor(const std::function<bool()>& pred, Clock::duration timeout = kTimeout) {
    const auto deadline = Clock::now() + timeout;
    while (!pred()) {
      if (Clock::now() > deadline) return false;
      pollfd p[2] = {{master, POLLIN, 0}, {report, POLLIN, 0}};
      if (poll(p, 2, 100) < 0) continue;
      char buf[4096];
      if (p[0].revents & POLLIN) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) screen.append(buf, static_cast<size_t>(n));
      }
      if (p[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = read(report, buf, sizeof buf);
        if (n > 0) reports.append(buf, static_cast<size_t>(n));
        if (n == 0) {
          close(report);
          report = -1;
          return pred();
        }
      }
      if (report < 0) return pred();
    }
    return true;
  }
  bool Reported(const std::string& s) {
    return WaitFor([&] { return reports.find(s) != std::string::npos; });
  }
  int Exit() {
    int status = 0;
    WaitFor([] { return false; });  // until the report pipe closes
    if (waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return status;
  }
  void Send(const std::string& bytes) { (void)!write(master, bytes.data(), bytes.size()); }
};

TEST(TtyBackend, RawKeysScreenModesAndRestore) {
  PtyChild child([](int out) {
    setenv("TERM", "xterm-256color", 1);
    termios before{};
    tcgetattr(STDIN_FILENO, &before);
    auto [gui, err] = Gui::Open();
    if (err) {
      Report(out, "open failed: " + err.Message());
      return;
    }
    gui->SetManagerFunc([out](Gui& g) -> errors::Error {
      auto [v, e] = g.SetView("v", 0, 0, 79, 23);
      if (e.Is(ErrUnknownView())) {
        v->title = " Keys ";
        Report(out, "ready");
      }
      return {};
    });
    for (Key k : {KeyEnter, KeyCtrlJ, KeyCtrlK, KeyTab, KeyCtrlC, KeyCtrlZ, KeyEsc, KeyArrowUp}) {
      (void)gui->SetKeybinding("", k, 0, Modifier::None, [out, k](Gui&, View*) {
        Report(out, "key " + std::to_string(k));
        return errors::Error{};
      });
    }
    (void)gui->SetKeybinding("", KeyEnter, 0, Modifier::Alt, [out](Gui&, View*) {
      Report(out, "alt-enter");
      return errors::Error{};
    });
    (void)gui->SetKeybinding("", 0, U'\u00e9', Modifier::None, [out](Gui&, View*) {
      Report(out, "e-acute");
      return errors::Error{};
    });
    (void)gui->SetKeybinding("", KeyCtrlQ, 0, Modifier::None, [](Gui&, View*) { return ErrQuit(); });
    const errors::Error end = gui->MainLoop();
    gui->Close();
    gui->Close();
    termios after{};
    tcgetattr(STDIN_FILENO, &after);
    const bool same = before.c_iflag == after.c_iflag && before.c_lflag == after.c_lflag &&
                      before.c_oflag == after.c_oflag;
    Report(out, std::string(end.Is(ErrQuit()) ? "quit" : "ended: " + end.Message()) +
                    (same ? " modes restored" : " modes changed"));
  });
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.Reported("ready")) << child.reports;
  // The cursor is hidden and the alternate screen on before the first pass ends.
  ASSERT_TRUE(child.WaitFor([&] { return child.screen.find(" Keys ") != std::string::npos; }));
  EXPECT_NE(child.screen.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(child.screen.find("\x1b[?25l"), std::string::npos);

  // Each key alone, so that ESC is not read together with the next one.
  const std::pair<std::string, std::string> keys[] = {
      {"\r", "key 13"},      {"\n", "key 10"},       {"\x0b", "key 11"},       {"\t", "key 9"},
      {"\x03", "key 3"},     {"\x1a", "key 26"},     {"\x1b", "key 27"},       {"\x1b[A", "key 65517"},
      {"\x1b\r", "alt-enter"}, {"\xC3\xA9", "e-acute"},
  };
  for (const auto& [bytes, want] : keys) {
    child.Send(bytes);
    EXPECT_TRUE(child.Reported(want)) << want << "\n" << child.reports;
  }
  const size_t before_quit = child.screen.size();
  child.Send("\x11");
  EXPECT_TRUE(child.Reported("quit modes restored")) << child.reports;
  const int status = child.Exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string tail = child.screen.substr(before_quit);
  EXPECT_NE(tail.find("\x1b[?1049l"), std::string::npos);  // main screen again
  EXPECT_NE(tail.find("\x1b[?25h"), std::string::npos);    // cursor shown
  // Clearing the screen happens only when opening, never in a pass.
  EXPECT_EQ(child.screen.find("\x1b[2J"), child.screen.rfind("\x1b[2J"));
}

TEST(TtyBackend, TerminatingSignalRestoresTheTerminal) {
  PtyChild child([](int out) {
    auto gui = OpenReporting(out);
    if (!gui) return;
    // A handler that never returns: the main thread is busy when the signal comes.
    (void)gui->SetKeybinding("", 0, U'b', Modifier::None, [out](Gui&, View*) {
      Report(out, "busy");
      while (true) pause();
      return errors::Error{};
    });
    (void)gui->MainLoop();
  });
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.Reported("ready")) << child.reports;
  child.Send("b");
  ASSERT_TRUE(child.Reported("busy"));
  const size_t before = child.screen.size();
  kill(child.pid, SIGTERM);
  const int status = child.Exit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  child.WaitFor([&] { return child.screen.find("\x1b[?1049l", before) != std::string::npos; });
  const std::string tail = child.screen.substr(before);
  EXPECT_NE(tail.find("\x1b[?1049l"), std::string::npos);
  EXPECT_NE(tail.find("\x1b[?25h"), std::string::npos);
}

// A picture written through the console's output lock is in the middle of its
// command when the signal comes: the restore waits for the command to end, so the
// terminal does not swallow the restore as part of the picture.
TEST(TtyBackend, TheRestoreOnASignalComesBetweenWholePictureCommands) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  PtyChild child([&](int out) {
    close(go[1]);
    auto gui = OpenReporting(out);
    if (!gui) return;
    (void)gui->SetKeybinding("", 0, U'p', Modifier::None, [out, &go](Gui& g, View*) {
      auto hold = g.TerminalOutput().Hold();
      (void)sys::WriteAll(STDOUT_FILENO, "\x1b_Gq=2,a=T,f=32,s=1,v=1,m=1;AAAA");
      Report(out, "holding");
      char byte;
      (void)!read(go[0], &byte, 1);  // until the parent has sent the signal
      (void)sys::WriteAll(STDOUT_FILENO, "\x1b_G;/w==\x1b\\");
      return errors::Error{};
    });
    (void)gui->MainLoop();
  });
  close(go[0]);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.Reported("ready")) << child.reports;
  child.Send("p");
  ASSERT_TRUE(child.Reported("holding"));
  kill(child.pid, SIGTERM);
  // The restore must not come while the command is open (a restore that did not
  // wait shows within this time).
  EXPECT_FALSE(child.WaitFor([&] { return child.screen.find("\x1b[?1049l") != std::string::npos; },
                             std::chrono::milliseconds(300)));
  (void)!write(go[1], "g", 1);
  close(go[1]);
  const int status = child.Exit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  child.WaitFor([&] { return child.screen.find("\x1b[?1049l") != std::string::npos; });
  const size_t picture = child.screen.find("\x1b_Gq=2");
  const size_t end = child.screen.find("\x1b_G;/w==\x1b\\", picture);
  const size_t restore = child.screen.find("\x1b[?1049l");
  ASSERT_NE(picture, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  ASSERT_NE(restore, std::string::npos);
  EXPECT_GT(restore, end);
}

// The main loop's wait on the terminal fails (here: more descriptors to watch than
// the process may have open): the main loop ends with that error instead of
// waiting forever.
TEST(TtyBackend, AFailingWaitForInputEndsTheMainLoop) {
  PtyChild child([](int out) {
    auto gui = OpenReporting(out);
    if (!gui) return;
    (void)gui->SetKeybinding("", 0, U'l', Modifier::None, [out](Gui&, View*) {
      rlimit one{1, 1};
      setrlimit(RLIMIT_NOFILE, &one);
      Report(out, "limited");
      return errors::Error{};
    });
    const errors::Error end = gui->MainLoop();
    gui->Close();
    Report(out, "ended: " + end.Message());
  });
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.Reported("ready")) << child.reports;
  child.Send("l");
  ASSERT_TRUE(child.Reported("limited"));
  child.Send("x");  // the pass after the key ends and the loop waits again, which now fails
  EXPECT_TRUE(child.Reported("ended: error waiting for the terminal: invalid argument")) << child.reports;
  EXPECT_TRUE(child.WaitFor([&] { return child.screen.find("\x1b[?1049l") != std::string::npos; }));
}

// ThreadSanitizer's runtime starts a thread of its own beside the first one made.
#if defined(__SANITIZE_THREAD__)
constexpr int kRuntimeThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kRuntimeThreads = 1;
#else
constexpr int kRuntimeThreads = 0;
#endif
#else
constexpr int kRuntimeThreads = 0;
#endif

// Threads of the process, from /proc.
int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Keys and a watched descriptor are waited on in the main loop's one wait: the
// handler of each runs on the main thread, and the console adds only the thread
// that waits on the ending and stopping signals.
TEST(TtyBackend, KeysAndWatchedDescriptorsShareTheMainLoopsWait) {
  int feed[2];
  ASSERT_EQ(pipe(feed), 0);
  PtyChild child([&](int out) {
    close(feed[1]);
    const int before = Threads() + kRuntimeThreads;
    auto gui = OpenReporting(out);
    if (!gui) return;
    const pthread_t main_thread = pthread_self();
    auto on_main = [main_thread] { return pthread_equal(pthread_self(), main_thread) ? " on main" : " elsewhere"; };
    (void)gui->WatchFd(feed[0], [&, out](Gui&) -> errors::Error {
      char c = 0;
      if (read(feed[0], &c, 1) != 1) return ErrQuit();
      Report(out, std::string("fd ") + c + on_main());
      return {};
    });
    (void)gui->SetKeybinding("", 0, U'k', Modifier::None, [&, out](Gui&, View*) {
      Report(out, std::string("key") + on_main() + ", threads +" + std::to_string(Threads() - before));
      return errors::Error{};
    });
    Report(out, gui->MainLoop().Is(ErrQuit()) ? "quit" : "ended");
  });
  close(feed[0]);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.Reported("ready")) << child.reports;
  child.Send("k");
  EXPECT_TRUE(child.Reported("key on main, threads +1")) << child.reports;
  ASSERT_EQ(write(feed[1], "a", 1), 1);
  EXPECT_TRUE(child.Reported("fd a on main")) << child.reports;
  child.Send("k");
  ASSERT_EQ(write(feed[1], "b", 1), 1);
  EXPECT_TRUE(child.Reported("fd b on main")) << child.reports;
  close(feed[1]);  // end of file: the handler quits
  EXPECT_TRUE(child.Reported("quit")) << child.reports;
}

TEST(TtyBackend, OpenFailuresLeaveTheTerminalUntouched) {
  struct Case {
    const char* term;
    std::string want;
  };
  const Case cases[] = {
      {"no-such-terminal-type", "terminal type \"no-such-terminal-type\" is not known"},
      {"dumb", "terminal type \"dumb\" cannot move the cursor"},
      {"", "TERM is not set"},
  };
  for (const Case& c : cases) {
    PtyChild child([&](int out) {
      setenv("TERM", c.term, 1);
      auto [gui, err] = Gui::Open();
      Report(out, gui ? "opened" : "error: " + err.Message());
    });
    ASSERT_GT(child.pid, 0);
    EXPECT_TRUE(child.Reported("error: " + c.want)) << child.reports;
    child.Exit();
    EXPECT_EQ(child.screen, "") << c.term;
  }

  // No controlling terminal at all.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setsid();
    auto [gui, err] = Gui::Open();
    Report(fds[1], gui ? "opened" : "error: " + err.Message());
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(got.rfind("error: cannot open the terminal /dev/tty", 0), 0u) << got;
}

// Text that moves up by some rows is rewritten in place, never scrolled: a terminal
// scroll would also move or remove the pictures drawn around the console.
TEST(TtyBackend, MovedTextIsRewrittenNotScrolled) {
  // Curses writes to the stream's descriptor, so the stream is a real file.
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  auto written = [&] {
    fflush(out);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = pread(fileno(out), buf, sizeof buf, static_cast<off_t>(all.size()))) > 0;)
      all.append(buf, static_cast<size_t>(n));
    return all;
  };
  {
    auto opened = OpenCursesOnStream(out, "xterm-256color", 80, 24);
    ASSERT_FALSE(opened.second) << opened.second.Message();
    Backend* backend = opened.first.get();
    auto draw = [&](int first) {
      for (int y = 0; y < 24; ++y) {
        const std::string text = "line " + std::to_string(first + y) + " of a scrolling panel";
        for (int x = 0; x < 80; ++x) {
          Cell c;
          c.ch = x < static_cast<int>(text.size()) ? static_cast<char32_t>(text[static_cast<size_t>(x)]) : U' ';
          backend->Put(x, y, c);
        }
      }
      ASSERT_FALSE(backend->Flush(false));
    };
    draw(0);
    const size_t before = written().size();
    draw(3);
    const std::string update = written().substr(before);
    // The second update must hold the moved text but none of: set scroll region
    // (CSI n;m r), scroll up/down (CSI n S, CSI n T), insert/delete lines (CSI n L,
    // CSI n M), index and reverse index (ESC D, ESC M).
    EXPECT_FALSE(update.empty());
    for (size_t i = 0; i + 1 < update.size(); ++i) {
      if (update[i] != '\x1b') continue;
      ASSERT_NE(update[i + 1], 'D') << "index at byte " << i;
      ASSERT_NE(update[i + 1], 'M') << "reverse index at byte " << i;
      if (update[i + 1] != '[') continue;
      size_t j = i + 2;
      while (j < update.size() && (std::isdigit(static_cast<unsigned char>(update[j])) || update[j] == ';')) ++j;
      ASSERT_LT(j, update.size());
      EXPECT_EQ(std::string("rSTLM").find(update[j]), std::string::npos)
          << "scrolling sequence " << update.substr(i + 1, j - i) << " at byte " << i;
    }
    backend->Close();
  }
  fclose(out);
}

// The bytes of every update written into a file, read back through libvterm. Its
// widths differ from the console's for some clusters: it draws U+2764 U+FE0F over
// one cell, a skin tone or a ZWJ sequence as several wide characters, and a letter
// with a spacing vowel sign as two characters.
struct DecodedTerminal {
  FILE* out = std::tmpfile();
  size_t fed = 0;
  VTerm* vt = vterm_new(5, 40);
  VTermScreen* screen = nullptr;

  DecodedTerminal() {
    vterm_set_utf8(vt, 1);
    screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
  }
  ~DecodedTerminal() {
    vterm_free(vt);
    if (out != nullptr) fclose(out);
  }
  // Feeds what was written since the last call.
  void Catch() {
    fflush(out);
    char buf[4096];
    for (ssize_t n; (n = pread(fileno(out), buf, sizeof buf, static_cast<off_t>(fed))) > 0;) {
      vterm_input_write(vt, buf, static_cast<size_t>(n));
      fed += static_cast<size_t>(n);
    }
  }
  std::string At(int col, int row) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen, VTermPos{row, col}, &c);
    if (c.chars[0] == static_cast<uint32_t>(-1)) return "";  // right half
    if (c.chars[0] == 0) return " ";
    std::string s;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) utf8::Append(s, c.chars[i]);
    return s;
  }
};

TEST(TtyBackend, ClustersAreTrustedAndTheCellAfterEachWideOrCombinedOneIsPlacedAbsolutely) {
  DecodedTerminal term;
  ASSERT_NE(term.out, nullptr);
  auto [backend, err] = OpenCursesOnStream(term.out, "xterm-256color", 40, 5);
  ASSERT_FALSE(err) << err.Message();
  Gui gui(std::move(backend));
  std::string text = "a\u4F60b\u2764\uFE0Fc\U0001F44D\U0001F3FDd\t\u0301e\u200Bf\u0915\u093Fg|\nxypqrs\nxyz";
  gui.SetManagerFunc([&](Gui& g) -> errors::Error {
    auto [v, e] = g.SetView("v", 0, 0, 39, 4);
    if (!v) return e;
    v->Clear();
    v->Write(text);
    return {};
  });
  ASSERT_FALSE(gui.RunPass());
  term.Catch();
  // Where the console puts them, whatever the terminal's own widths.
  const std::pair<int, std::string> placed[] = {{1, "a"},  {2, "\u4F60"}, {4, "b"}, {7, "c"}, {10, "d"},
                                                {11, " "}, {12, " \u0301"}, {13, "e"}, {14, " "},
                                                {15, "f"}, {17, "g"}, {18, "|"}, {39, "\u2502"}};
  for (const auto& [col, want] : placed) EXPECT_EQ(term.At(col, 1), want) << "column " << col;

  // Only the clusters change: a terminal that draws the family over six cells
  // still shows the unchanged text after it, and one that draws the heart over one
  // cell shows a blank after it, not what stood there.
  text = "a\u4F60b\u2764\uFE0Fc\U0001F44D\U0001F3FDd\t\u0301e\u200Bf\u0915\u093Fg|\n"
         "\U0001F468\u200D\U0001F469\u200D\U0001F467pqrs\n\u2764\uFE0Fz";
  ASSERT_FALSE(gui.RunPass());
  term.Catch();
  EXPECT_EQ(term.At(3, 2) + term.At(4, 2) + term.At(5, 2) + term.At(6, 2), "pqrs");
  EXPECT_EQ(term.At(39, 2), "\u2502");
  EXPECT_EQ(term.At(2, 3), " ");
  EXPECT_EQ(term.At(3, 3), "z");
  gui.Close();
}

}  // namespace
}  // namespace console
