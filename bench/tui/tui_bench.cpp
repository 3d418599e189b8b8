// The redraws of the real screen code: Ctrl+J (sidebar, then chat panel, then the
// console pass) with 12 contacts whose avatars are 512 x 512 PNG files, on
// conversations of 6 and 1,000 messages, once with the avatars kept from earlier
// redraws and once as a first paint with nothing kept; a send into a 1,000-message
// conversation; the kept redraw in each graphics mode; and beside them the bare
// decode of one avatar. Standard output is a
// pseudo-terminal reporting 80 x 24 cells of 10 x 20 pixels, drained by a thread,
// as a terminal would be.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <spng.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/tui/chat.h"
#include "internal/tui/find_prompt.h"
#include "internal/tui/layout.h"
#include "internal/store/codec.h"
#include "internal/store/store.h"
#include "internal/tui/app.h"
#include "internal/tui/sidebar.h"
#include "pkg/base64/base64.h"
#include "pkg/console/fake_backend.h"
#include "pkg/term_graphics/term_graphics.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> MakePng(int size, uint32_t seed) {
  std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4);
  std::mt19937 rng(seed);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * size + x) * 4];
      p[0] = static_cast<uint8_t>(x + (rng() & 15));
      p[1] = static_cast<uint8_t>(y + (rng() & 15));
      p[2] = static_cast<uint8_t>((x ^ y) + seed);
      p[3] = 255;
    }
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(size);
  ihdr.height = static_cast<uint32_t>(size);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t len = 0;
  int err = 0;
  auto* buf = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  std::vector<uint8_t> out(buf, buf + len);
  free(buf);
  spng_ctx_free(ctx);
  return out;
}

void WriteFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

constexpr const char* kNames[] = {"alpha", "bravo",  "charlie", "delta", "echo",   "foxtrot",
                                  "golf",  "hotel",  "india",   "juliet", "kilo",  "lima"};

// A demo-like tree: `contacts` contacts (at most 12) with n messages each, every
// avatar `size` x `size`.
fs::path MakeTree(int contacts, int n, int size) {
  fs::path root = fs::temp_directory_path() / ("chat-tui-bench-" + std::to_string(getpid()) +
                                               "-" + std::to_string(contacts) + "-" + std::to_string(n));
  fs::remove_all(root);
  fs::create_directories(root / "configs/servers/default/users");
  WriteFile(root / "configs/icon.png", MakePng(size, 1));
  for (int c = 0; c < contacts; ++c) {
    const std::string name = kNames[c];
    fs::path dir = root / "configs/servers/default/users" / name;
    fs::create_directories(dir);
    WriteFile(dir / "icon.png", MakePng(size, static_cast<uint32_t>(c + 2)));
    store::ChatData data;
    for (int i = 0; i < n; ++i) {
      const bool mine = i % 2 == 1;
      data.Messages.push_back({std::to_string(i + 1), mine ? "You" : name, mine ? name : "You",
                               base64::Encode("message " + std::to_string(i) +
                                              ": the quick brown fox jumps over the lazy dog\n"),
                               "2024-11-05T18:42:07Z"});
    }
    std::ofstream(dir / "messages.json", std::ios::binary) << store::EncodeConversation(data);
  }
  // Files changed this close to a read are read again (the cache's racy rule); let
  // them age past that margin, as a user's avatars have.
  usleep(250 * 1000);
  return root;
}

// Standard output on a pseudo-terminal with a pixel size; the master side is drained.
class PtyStdout {
 public:
  PtyStdout() {
    winsize ws{24, 80, 800, 480};
    openpty(&master_, &slave_, nullptr, nullptr, &ws);
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(slave_, STDOUT_FILENO);
    drain_ = std::thread([this] {
      // Counts picture transmissions: each starts with the same keys.
      static constexpr std::string_view kStart = "\x1b_Gq=2,a=T";
      char buf[65536];
      std::string tail;
      for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) {
        bytes_ += n;
        std::string text = tail + std::string(buf, static_cast<size_t>(n));
        for (size_t at = text.find(kStart); at != std::string::npos; at = text.find(kStart, at + 1)) {
          ++pictures_;
        }
        tail = text.substr(text.size() >= kStart.size() ? text.size() - kStart.size() + 1 : 0);
      }
    });
  }
  long Pictures() const { return pictures_; }
  long Bytes() const { return bytes_; }
  ~PtyStdout() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(slave_);  // the drain thread's read then fails and it ends
    drain_.join();
    close(master_);
  }

 private:
  int master_ = -1, slave_ = -1, saved_ = -1;
  std::atomic<long> pictures_{0};
  std::atomic<long> bytes_{0};
  std::thread drain_;
};

// The scripted console, but sixel pictures go to standard output as the terminal
// backend writes them.
class PicturesToStdout final : public console::Backend {
 public:
  PicturesToStdout(int w, int h) : fake_(w, h) {}
  std::pair<int, int> Size() override { return fake_.Size(); }
  void Put(int x, int y, const console::Cell& cell) override { fake_.Put(x, y, cell); }
  errors::Error Flush(bool repaint_all) override { return fake_.Flush(repaint_all); }
  void WritePictures(std::string_view bytes) override { (void)!write(STDOUT_FILENO, bytes.data(), bytes.size()); }
  console::Event WaitEvent(std::span<const int> watched) override { return fake_.WaitEvent(watched); }
  std::optional<console::Event> PollEvent(std::span<const int> watched) override { return fake_.PollEvent(watched); }
  void Post(console::Event ev) override { fake_.Post(std::move(ev)); }
  void Close() override { fake_.Close(); }

 private:
  console::FakeBackend fake_;
};

// The program's screen on a scripted 80 x 24 console, first pass done.
struct Program {
  Program(int contacts, int n, int size, term_graphics::Mode mode = term_graphics::Mode::kKitty)
      : root(MakeTree(contacts, n, size)) {
    app.graphics = mode;
    old = fs::current_path();
    fs::current_path(root);
    (void)store::LoadContacts("configs/servers/default", app.users);
    gui = std::make_unique<console::Gui>(std::make_unique<PicturesToStdout>(80, 24));
    gui->SetManagerFunc([this](console::Gui& g) { return tui::layout(g, app); });
    (void)gui->RunPass();
  }
  ~Program() {
    gui.reset();
    fs::current_path(old);
    fs::remove_all(root);
  }
  fs::path root, old;
  tui::App app;
  std::unique_ptr<console::Gui> gui;
};

// Ctrl+J with every avatar kept from earlier redraws (after one round of the
// contacts): only the stat of each file, the writes and the text remain.
void BM_CtrlJRedraw(benchmark::State& state) {
  PtyStdout out;
  Program p(12, static_cast<int>(state.range(0)), 512);
  for (int i = 0; i < 12; ++i) {
    (void)tui::nextContact(*p.gui, p.gui->CurrentView(), p.app);
    (void)p.gui->RunPass();
  }
  const long before = out.Pictures();
  for (auto _ : state) {
    (void)tui::nextContact(*p.gui, p.gui->CurrentView(), p.app);
    (void)p.gui->RunPass();
  }
  // The drain thread may still be reading the last redraw; a short settle is enough
  // for a count that only labels the figure.
  usleep(100 * 1000);
  state.counters["avatars"] = benchmark::Counter(static_cast<double>(out.Pictures() - before) /
                                                 static_cast<double>(state.iterations()));
  state.counters["cache_kib"] = static_cast<double>(p.app.pictures.Bytes()) / 1024.0;
}
BENCHMARK(BM_CtrlJRedraw)->ArgName("messages")->Arg(6)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same redraw with nothing kept, as at the first paint: every avatar is read,
// decoded, scaled and encoded, on the app's workers. Wall time, since the work
// is spread over threads.
void BM_FirstPaint(benchmark::State& state) {
  PtyStdout out;
  Program p(12, 6, 512);
  for (auto _ : state) {
    state.PauseTiming();
    p.app.pictures = picture_cache::Cache();
    state.ResumeTiming();
    (void)tui::nextContact(*p.gui, p.gui->CurrentView(), p.app);
    (void)p.gui->RunPass();
  }
}
BENCHMARK(BM_FirstPaint)->UseRealTime()->Unit(benchmark::kMillisecond);

// The kept redraw of 6 messages in each graphics mode (0 Kitty, 1 sixel, 2 none, 3
// Kitty placeholders):
// every picture comes from the cache, so what is left is laying out the text and
// writing.
void BM_CtrlJRedrawByMode(benchmark::State& state) {
  PtyStdout out;
  Program p(12, 6, 512, static_cast<term_graphics::Mode>(state.range(0)));
  const long before = out.Bytes();
  for (auto _ : state) {
    (void)tui::nextContact(*p.gui, p.gui->CurrentView(), p.app);
    (void)p.gui->RunPass();
  }
  usleep(100 * 1000);  // as above, for a count that only labels the figure
  state.counters["stdout_kib"] =
      static_cast<double>(out.Bytes() - before) / 1024.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CtrlJRedrawByMode)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The decode alone of one 512 x 512 avatar, as the library gives it.
void BM_BareAvatarDecode(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const std::vector<uint8_t> png = MakePng(size, 2);
  std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4);
  for (auto _ : state) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_decode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    spng_ctx_free(ctx);
    benchmark::DoNotOptimize(rgba.data());
  }
}
BENCHMARK(BM_BareAvatarDecode)->ArgName("size")->Arg(512)->Unit(benchmark::kMillisecond);

// Enter in a 1,000-message conversation: store, reload, chat redraw and the pass that
// puts the new message on screen. CPU time of the main thread, so the wait for the
// store's flush to disk is not counted.
void BM_SendToScreen(benchmark::State& state) {
  PtyStdout out;
  Program p(12, 1000, 512);
  auto [input, err] = p.gui->GetView("input");
  input->Write("warm up");
  (void)tui::sendMessage(*p.gui, input, p.app);
  (void)p.gui->RunPass();
  for (auto _ : state) {
    input->Write("hello");
    (void)tui::sendMessage(*p.gui, input, p.app);
    (void)p.gui->RunPass();
  }
}
BENCHMARK(BM_SendToScreen)->Unit(benchmark::kMillisecond);

// A keystroke in the find prompt over one conversation of n messages: the query
// grows and shrinks by a character ("l" to "lazy" and back, every message a match),
// each followed by the pass that shows its match, marks and count. The index is built
// before the timing, by the first search.
void BM_FindKeystroke(benchmark::State& state) {
  PtyStdout out;
  Program p(1, static_cast<int>(state.range(0)), 64);
  (void)tui::openFind(*p.gui, p.gui->CurrentView(), p.app);
  auto [prompt, err] = p.gui->GetView("find");
  if (prompt == nullptr) {
    state.SkipWithError("no find prompt");
    return;
  }
  static constexpr std::string_view kQueries[] = {"l", "la", "laz", "lazy", "laz", "la", "l", ""};
  prompt->Write("lazy");
  (void)p.gui->RunPass();
  size_t k = 0;
  for (auto _ : state) {
    prompt->Clear();
    prompt->Write(kQueries[k++ % std::size(kQueries)]);
    (void)p.gui->RunPass();
  }
  state.counters["matches"] = static_cast<double>(p.app.find.finder.Count());
  state.counters["index_mib"] = static_cast<double>(p.app.find.finder.MemoryBytes()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_FindKeystroke)->ArgName("messages")->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
