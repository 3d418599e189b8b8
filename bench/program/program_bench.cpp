// The whole program on long conversations: the real `natter` binary on a pseudo-terminal
// (80 x 24, standard output on a second one with 10 x 20 pixel cells, 256 x 256 PNG
// avatars), conversations of 1,000, 10,000 and 100,000 messages. For each it measures
// the program's own CPU time (all its threads, clock_getcpuclockid) until the screen
// shows the result:
//   start      from exec until the selected long conversation's last message shows
//   Ctrl+J     from another contact onto the long conversation
//   beside     start with a one-message conversation selected and the long one beside
//              it, until the short one shows
//   after      the idle program's work after the first paint (800 ms of wall time, as
//              a user reads before typing): the whole decode of a conversation shown
//              from its end first, and the one look at the file's written form
//   send       Enter until the sent text shows as the last message
//   send KB    the bytes that send wrote toward the disk (/proc/PID/io write_bytes)
//   live       another writer stores a message; until it shows (avatars cached)
//   burst      another writer stores 100 messages in a row: chat panel redraws
// and the peak resident memory (VmHWM) against the file's size.
//
//   program_bench [SIZES...]   (default 1000 10000 100000)
// Each figure is the median of PROGRAM_BENCH_RUNS runs (default 5), each with a new
// program and tree. PROGRAM_BENCH_BINARY runs another build of chat instead;
// PROGRAM_BENCH_BASE runs that build too, in turn with this one (run for run), and
// prints its row and the ratios of this one's figures to it under each size.
// PROGRAM_BENCH_NO_LIVE=1 leaves out the live updates and the burst, for a build
// without them.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/codec.h"
#include "internal/store/store.h"
#include "pkg/base64/base64.h"
#include "pkg/render_image/test_pictures.h"
#include "tests/e2e/harness/fixture.h"
#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;

std::string Png(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> rgba(size_t{size} * size * 4);
  std::mt19937 rng(seed);
  for (auto& b : rgba) b = static_cast<uint8_t>(rng());
  for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  const auto png = test_pictures::EncodeRgbaPng(size, size, rgba);
  return std::string(png.begin(), png.end());
}

std::string Body(int i) { return "m" + std::to_string(i) + " the quick brown fox jumps over the lazy dog"; }

// A conversation of n messages in the written form, the contact's and the user's in turn.
std::string Conversation(const std::string& name, int n) {
  store::ChatData data;
  data.Messages.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const bool mine = i % 2 == 1;
    data.Messages.push_back({std::to_string(i + 1), mine ? "You" : name, mine ? name : "You",
                             base64::Encode(Body(i) + "\n"), "2024-11-05T18:42:07Z"});
  }
  return store::EncodeConversation(data);
}

double CpuMs(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return -1;
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

long PeakKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Bytes the process has sent toward the disk so far (/proc/PID/io "write_bytes").
double WrittenBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("write_bytes:", 0) == 0) return std::atof(line.c_str() + 12);
  return -1;
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The chat panel's redraws: each starts with the delete command for its column.
size_t ChatRedraws(const e2e::Program& p) {
  const std::string out = p.Stdout();
  return Count(out, "\x1b_Ga=d,d=x,x=23\x1b\\") + Count(out, "\x1b_Ga=d,x=23,d=x\x1b\\");
}

struct Tree {
  e2e::FixtureTree fs;
  std::string file;  // the long conversation
};

// The long conversation under `name`, a one-message contact under `other`.
void Fill(Tree& t, const std::string& name, const std::string& other, int n) {
  t.fs.Write("configs/icon.png", Png(256, 1));
  t.fs.AddContact(name, Conversation(name, n));
  t.fs.Write(e2e::UserDir(name) + "/icon.png", Png(256, 2));
  t.fs.AddContact(other, Conversation(other, 1));
  t.fs.Write(e2e::UserDir(other) + "/icon.png", Png(256, 3));
  t.file = t.fs.PathOf(e2e::UserDir(name) + "/messages.json");
}

std::unique_ptr<e2e::Program> Start(const Tree& t, const std::string& binary) {
  e2e::Options o;
  o.argv = {binary};
  o.cwd = t.fs.Path();
  o.env["NATTER_GRAPHICS"] = "kitty";
  o.env["CHAT_GRAPHICS"] = "kitty";  // the same, for a build from before the command's rename
  std::string error;
  auto p = e2e::Program::Start(o, &error);
  if (!p) std::fprintf(stderr, "cannot start: %s\n", error.c_str());
  return p;
}

bool Shows(const e2e::Program& p, const std::string& text) { return p.Find(text + " ").has_value(); }

bool Wait(const e2e::Program& p, const std::function<bool()>& done, const char* what) {
  if (p.WaitFor(done, 120s)) return true;
  std::fprintf(stderr, "never happened: %s\n%s", what, p.ScreenDump().c_str());
  return false;
}

struct Figures {
  double fileMb = 0, start = 0, ctrlJ = 0, beside = 0, check = 0, send = 0, sendKb = 0, live = 0;
  size_t burst = 0;
  double startPeakMb = 0, peakMb = 0;
};

// Another writer stores one message (the median of five), then 100 in a row.
bool LiveAndBurst(const e2e::Program& p, const Tree& t, Figures& f) {
  // The median of five: each another writer's store, until its text shows.
  store::StoreOptions quick;
  quick.sync = false;
  std::vector<double> lives;
  for (int i = 0; i < 5; ++i) {
    const std::string text = "live" + std::to_string(i);
    const double t0 = CpuMs(p.Pid());
    if (auto err = store::WriteMessageTo(t.file, "big", "You", text + "\n", quick)) {
      std::fprintf(stderr, "store: %s\n", err.Message().c_str());
      return false;
    }
    if (!Wait(p, [&] { return Shows(p, text) && p.Stdout().ends_with("\x1b[u"); }, "the live update"))
      return false;
    lives.push_back(CpuMs(p.Pid()) - t0);
  }
  std::sort(lives.begin(), lives.end());
  f.live = lives[2];

  const size_t before = ChatRedraws(p);
  for (int i = 0; i < 100; ++i) {
    if (auto err = store::WriteMessageTo(t.file, "big", "You", "burst" + std::to_string(i) + "\n", {})) {
      std::fprintf(stderr, "store: %s\n", err.Message().c_str());
      return false;
    }
  }
  // The last redraw whole: its last avatar's cursor restore has arrived.
  if (!Wait(p, [&] { return Shows(p, "burst99") && p.Stdout().ends_with("\x1b[u"); },
            "the burst's last message"))
    return false;
  f.burst = ChatRedraws(p) - before;
  return true;
}

bool Measure(int n, const std::string& binary, Figures& f) {
  {  // start, send, live update, burst: the long conversation selected at start
    Tree t;
    Fill(t, "big", "small", n);
    struct stat st {};
    ::stat(t.file.c_str(), &st);
    f.fileMb = double(st.st_size) / 1e6;
    auto p = Start(t, binary);
    if (!p) return false;
    if (!Wait(*p, [&] { return Shows(*p, "m" + std::to_string(n - 1)); }, "the last message")) return false;
    f.start = CpuMs(p->Pid());
    f.startPeakMb = double(PeakKb(p->Pid())) / 1e3;
    // A user reads before typing: meanwhile, once, the program checks whether the file
    // is in its written form (which spares encoding it all at the first send).
    const double idle0 = CpuMs(p->Pid());
    std::this_thread::sleep_for(800ms);
    f.check = CpuMs(p->Pid()) - idle0;

    p->SendKeys("hello");
    if (!Wait(*p, [&] { return p->Text(22, 21, 6) == "hello "; }, "typed text")) return false;
    double t0 = CpuMs(p->Pid());
    const double written0 = WrittenBytes(p->Pid());
    p->SendKeys("\r");
    if (!Wait(*p, [&] { return Shows(*p, "hello") && p->Text(22, 21, 6) == "      "; }, "the sent text"))
      return false;
    f.send = CpuMs(p->Pid()) - t0;
    // The send's flush has brought every byte it wrote to the disk's account.
    f.sendKb = (WrittenBytes(p->Pid()) - written0) / 1e3;

    // Left out for a build without live updates.
    if (!std::getenv("PROGRAM_BENCH_NO_LIVE") && !LiveAndBurst(*p, t, f)) return false;
    f.peakMb = double(PeakKb(p->Pid())) / 1e3;
    p->SendKeys("\x11");
    (void)p->WaitExit();
  }
  {  // Ctrl+J onto the long conversation
    Tree t;
    Fill(t, "zed", "amy", n);
    auto p = Start(t, binary);
    if (!p) return false;
    if (!Wait(*p, [&] { return Shows(*p, "m0"); }, "the short conversation")) return false;
    f.beside = CpuMs(p->Pid());
    // Idle again once the avatars are drawn: the next figure is Ctrl+J's alone.
    if (!Wait(*p, [&] { return ChatRedraws(*p) >= 1 && p->Stdout().ends_with("\x1b[u"); }, "the avatars"))
      return false;
    const double t0 = CpuMs(p->Pid());
    p->SendKeys("\x0a");
    if (!Wait(*p, [&] { return Shows(*p, "m" + std::to_string(n - 1)); }, "the long conversation")) return false;
    f.ctrlJ = CpuMs(p->Pid()) - t0;
    p->SendKeys("\x11");
    (void)p->WaitExit();
  }
  return true;
}

// Each figure's median over the runs.
Figures Median(std::vector<Figures> runs) {
  auto median = [&](auto field) {
    std::sort(runs.begin(), runs.end(), [&](const Figures& a, const Figures& b) { return a.*field < b.*field; });
    return runs[runs.size() / 2].*field;
  };
  Figures m;
  m.fileMb = median(&Figures::fileMb);
  m.start = median(&Figures::start);
  m.ctrlJ = median(&Figures::ctrlJ);
  m.beside = median(&Figures::beside);
  m.check = median(&Figures::check);
  m.send = median(&Figures::send);
  m.sendKb = median(&Figures::sendKb);
  m.live = median(&Figures::live);
  m.burst = median(&Figures::burst);
  m.startPeakMb = median(&Figures::startPeakMb);
  m.peakMb = median(&Figures::peakMb);
  return m;
}

}  // namespace

void PrintRow(const char* label, int n, const Figures& f) {
  std::printf("%-5s %9d %9.2f %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f %7zu %9.1f %9.1f %7.2f\n", label,
              n, f.fileMb, f.start, f.ctrlJ, f.beside, f.check, f.send, f.sendKb, f.live, f.burst, f.startPeakMb, f.peakMb,
              f.peakMb / f.fileMb);
}

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  const char* other = std::getenv("PROGRAM_BENCH_BINARY");  // another build, to compare
  const std::string binary = other != nullptr ? other : CHAT_BINARY;
  const char* baseSetting = std::getenv("PROGRAM_BENCH_BASE");
  const std::string base = baseSetting != nullptr ? baseSetting : "";
  std::printf("%-5s %9s %9s %10s %10s %10s %10s %10s %10s %10s %7s %9s %9s %7s\n", "", "messages", "file MB",
              "start ms", "Ctrl+J ms", "beside ms", "after ms", "send ms", "send KB", "live ms", "redraws", "start MB", "peak MB", "x file");
  const char* runsSetting = std::getenv("PROGRAM_BENCH_RUNS");
  const int runs = std::max(1, runsSetting != nullptr ? std::atoi(runsSetting) : 5);
  std::vector<Figures> all;
  for (int n : sizes) {
    std::vector<Figures> each(static_cast<size_t>(runs)), eachBase(base.empty() ? 0 : static_cast<size_t>(runs));
    for (size_t r = 0; r < each.size(); ++r) {
      if (!base.empty() && !Measure(n, base, eachBase[r])) return 1;
      if (!Measure(n, binary, each[r])) return 1;
    }
    const Figures f = Median(each);
    all.push_back(f);
    if (base.empty()) {
      PrintRow("", n, f);
    } else {
      const Figures b = Median(eachBase);
      PrintRow("base", n, b);
      PrintRow("this", n, f);
      std::printf("%-5s %9d: start %.2fx, Ctrl+J %.2fx, send %.2fx, send KB %.4fx, peak %.2fx\n", "ratio", n,
                  f.start / b.start, f.ctrlJ / b.ctrlJ, f.send / b.send, f.sendKb / b.sendKb, f.peakMb / b.peakMb);
    }
    std::fflush(stdout);
  }
  // How each cost grows from one size to the next.
  for (size_t i = 1; i < all.size(); ++i) {
    const Figures &a = all[i - 1], &b = all[i];
    std::printf("x%d -> x%d: file %.1fx, start %.2fx, Ctrl+J %.2fx, send %.2fx, live %.2fx, peak %.2fx\n",
                sizes[i - 1], sizes[i], b.fileMb / a.fileMb, b.start / a.start, b.ctrlJ / a.ctrlJ, b.send / a.send,
                b.live / a.live, b.peakMb / a.peakMb);
  }
  return 0;
}
