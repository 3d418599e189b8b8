// One drawing pass at 200 x 60 with every view full of text, with and without
// changed cells, and one typed character end to end (dispatch, editor, pass); the
// scrolled pass also with lines in several scripts (wide characters, emoji,
// combining marks).
// Each runs over two terminals: the fake one (the console's own diff, cells stored
// in memory) and curses drawing for TERM=xterm-256color into /dev/null.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "pkg/console/console.h"
#include "pkg/console/fake_backend.h"
#include "pkg/console/tty_backend.h"

namespace {

constexpr int kWidth = 200;
constexpr int kHeight = 60;

std::unique_ptr<console::Backend> MakeBackend(bool curses, FILE** sink) {
  if (!curses) return std::make_unique<console::FakeBackend>(kWidth, kHeight);
  *sink = std::fopen("/dev/null", "w");
  auto [backend, err] = console::OpenCursesOnStream(*sink, "xterm-256color", kWidth, kHeight);
  if (err) return nullptr;
  return std::move(backend);
}

// The chat screen's shape: a sidebar, a chat panel with auto-scroll, an input line,
// and a profile panel over the chat panel; every text area full.
errors::Error Layout(console::Gui& g) {
  const auto [w, h] = g.Size();
  struct Placement {
    const char* name;
    int x0, y0, x1, y1;
    bool wrap, autoscroll;
  };
  const Placement placements[] = {
      {"users", 0, 0, 20, h - 1, false, false},
      {"chat", 21, 0, w - 1, h - 5, true, true},
      {"input", 21, h - 4, w - 1, h - 1, true, false},
      {"profile", w - w / 3, 0, w - 1, h - 5, true, false},
  };
  for (const Placement& s : placements) {
    auto [v, err] = g.SetView(s.name, s.x0, s.y0, s.x1, s.y1);
    if (err && !err.Is(console::ErrUnknownView())) return err;
    if (!err) continue;
    v->title = std::string(" ") + s.name + " ";
    v->wrap = s.wrap;
    v->autoscroll = s.autoscroll;
    for (int line = 0; line < 3 * v->InnerHeight(); ++line) {
      std::string text = "\x1b[" + std::to_string(30 + line % 8) + "m" + std::to_string(line) + " ";
      while (static_cast<int>(text.size()) < v->InnerWidth() + 12) text += "lorem ipsum dolor ";
      v->Write(text + "\x1b[0m\n");
    }
  }
  if (auto [v, err] = g.GetView("input"); !err) {
    v->editable = true;
    (void)g.SetCurrentView("input");
  }
  return {};
}

void Run(benchmark::State& state, bool curses, int mode) {
  FILE* sink = nullptr;
  auto backend = MakeBackend(curses, &sink);
  if (!backend) {
    state.SkipWithError("cannot open curses on /dev/null");
    return;
  }
  console::Gui gui(std::move(backend));
  gui.SetManagerFunc(Layout);
  (void)gui.SetKeybinding("input", console::KeyEnter, 0, console::Modifier::None,
                          [](console::Gui&, console::View*) { return errors::Error{}; });
  if (gui.RunPass()) {
    state.SkipWithError("first pass failed");
    return;
  }
  auto [input, err] = gui.GetView("input");
  auto [chat, err2] = gui.GetView("chat");
  int n = 0;
  for (auto _ : state) {
    switch (mode) {
      case 0:  // nothing changed
        break;
      case 1:  // the chat panel gets a new line and scrolls: most of its cells change
        chat->Write("\x1b[36mmessage " + std::to_string(n++) + " dolor sit amet\x1b[0m\n");
        break;
      case 2:  // a typed character: dispatch and editor
        (void)gui.DispatchKey(console::KeyEvent{0, static_cast<char32_t>('a' + n++ % 26), console::Modifier::None});
        if (input->LineCells(0) > 150) input->Clear(), (void)input->SetCursor(0, 0);
        break;
      case 3:  // a full repaint
        gui.RepaintAll();
        break;
      case 4:  // as 1, the new lines in several scripts
        chat->Write("\x1b[36mmessage " + std::to_string(n++) +
                    " \u4F60\u597D\u4E16\u754C \U0001F44D\U0001F3FD \u2764\uFE0F cafe\u0301 "
                    "\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC \u0928\u092E\u0938\u094D\u0924\u0947 "
                    "\U0001F468\u200D\U0001F469\u200D\U0001F467 \u3053\u3093\u306B\u3061\u306F\x1b[0m\n");
        break;
    }
    benchmark::DoNotOptimize(gui.RunPass());
  }
  gui.Close();
  if (sink != nullptr) std::fclose(sink);
}

void BM_PassUnchanged(benchmark::State& s) { Run(s, s.range(0) != 0, 0); }
void BM_PassChatScrolled(benchmark::State& s) { Run(s, s.range(0) != 0, 1); }
void BM_TypeOneCharacter(benchmark::State& s) { Run(s, s.range(0) != 0, 2); }
void BM_PassRepaintAll(benchmark::State& s) { Run(s, s.range(0) != 0, 3); }
void BM_PassChatScrolledScripts(benchmark::State& s) { Run(s, s.range(0) != 0, 4); }

// A letter with n combining marks, written into a view and pasted into the line
// editor: one cell, whose cost grows with n alone.
void BM_OneClusterOfMarks(benchmark::State& state, bool paste) {
  std::string text = "e";
  for (int64_t i = 0; i < state.range(0); ++i) text += "\u0301";
  for (auto _ : state) {
    console::Gui gui(std::make_unique<console::FakeBackend>(80, 24));
    auto [v, err] = gui.SetView("v", 0, 0, 79, 23);
    if (paste) {
      v->InsertText(text);
    } else {
      v->Write(text);
    }
    benchmark::DoNotOptimize(v->LineCells(0));
  }
  state.SetComplexityN(state.range(0));
}
void BM_WriteOneClusterOfMarks(benchmark::State& s) { BM_OneClusterOfMarks(s, false); }
void BM_PasteOneClusterOfMarks(benchmark::State& s) { BM_OneClusterOfMarks(s, true); }
BENCHMARK(BM_WriteOneClusterOfMarks)->RangeMultiplier(10)->Range(100, 100000)->Complexity();
BENCHMARK(BM_PasteOneClusterOfMarks)->RangeMultiplier(10)->Range(100, 100000)->Complexity();

// A paste of range(0) MB handed to the input line in the pieces the terminal reads
// (4 KB), a pass after each, as the main loop does: lines of about 70 characters,
// or one line of it all. range(1) is the script: 0 Latin, 1 Cyrillic, 2 CJK (two
// cells a character). Time grows with the size alone (10 MB against 20 MB).
void BM_PasteInPieces(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const bool lines = state.range(2) != 0;
  const char* words[][3] = {{"lorem ", "ipsum ", "caf\u00e9 "},
                            {"\u043b\u043e\u0440\u0435\u043c ", "\u0438\u043f\u0441\u0443\u043c ", "\u0434\u0430 "},
                            {"\u4e00\u4e8c", "\u4e09\u56db\u4e94", "\u516d "}};
  std::string text;
  for (size_t i = 0; text.size() < size; ++i) {
    text += words[state.range(1)][i % 3];
    if (lines && i % 12 == 11) text += '\n';
  }
  for (auto _ : state) {
    console::Gui gui(std::make_unique<console::FakeBackend>(80, 24));
    auto [v, err] = gui.SetView("input", 21, 20, 79, 23);
    v->editable = true;
    v->wrap = true;
    (void)gui.SetCurrentView("input");
    for (size_t at = 0; at < text.size(); at += 4096) {
      gui.DispatchPaste(std::string_view(text).substr(at, 4096));
      if (auto e = gui.RunPass()) state.SkipWithError(e.Message().c_str());
    }
    benchmark::DoNotOptimize(v->LineCount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PasteInPieces)
    ->ArgNames({"MB", "script", "lines"})
    ->ArgsProduct({{10, 20}, {0, 1, 2}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Argument: 0 = fake terminal, 1 = curses into /dev/null.
BENCHMARK(BM_PassUnchanged)->ArgName("curses")->Arg(0)->Arg(1);
BENCHMARK(BM_PassChatScrolled)->ArgName("curses")->Arg(0)->Arg(1);
BENCHMARK(BM_TypeOneCharacter)->ArgName("curses")->Arg(0)->Arg(1);
BENCHMARK(BM_PassRepaintAll)->ArgName("curses")->Arg(0)->Arg(1);
BENCHMARK(BM_PassChatScrolledScripts)->ArgName("curses")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
