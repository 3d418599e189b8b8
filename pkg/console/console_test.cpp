// Views, key dispatch, drawing and the main loop of the console, on a fake terminal.
#include "pkg/console/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "pkg/console/fake_backend.h"

namespace console {
namespace {

struct Fixture {
  FakeBackend* fake;
  std::unique_ptr<Gui> gui;
  explicit Fixture(int width = 40, int height = 12) {
    auto backend = std::make_unique<FakeBackend>(width, height);
    fake = backend.get();
    gui = std::make_unique<Gui>(std::move(backend));
  }
  View* Make(const char* name, int x0, int y0, int x1, int y1) {
    auto [v, err] = gui->SetView(name, x0, y0, x1, y1);
    EXPECT_TRUE(err.Is(ErrUnknownView())) << name;
    return v;
  }
};

TEST(Errors, QuitAndUnknownViewAreToldApartByIdentity) {
  EXPECT_EQ(ErrQuit().Message(), "quit");
  EXPECT_EQ(ErrUnknownView().Message(), "unknown view");
  EXPECT_TRUE(ErrQuit().Is(ErrQuit()));
  EXPECT_FALSE(ErrQuit().Is(ErrUnknownView()));
  EXPECT_FALSE(errors::Error::New("quit").Is(ErrQuit()));
}

TEST(Views, CreationErrors) {
  struct Case {
    const char* name;
    int x0, y0, x1, y1;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", 5, 0, 5, 3, "invalid dimensions"},  // tested before the name
      {"", 0, 4, 3, 2, "invalid dimensions"},
      {"a", 3, 0, 2, 3, "invalid dimensions"},
      {"a", 0, 3, 2, 3, "invalid dimensions"},
      {"", 0, 0, 3, 3, "invalid name"},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto [v, err] = f.gui->SetView(c.name, c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(err.Message(), c.want) << c.x0 << "," << c.y0 << "," << c.x1 << "," << c.y1;
    EXPECT_TRUE(f.gui->Views().empty());
  }
}

TEST(Views, FirstCreationThenGet) {
  Fixture f;
  auto [v, err] = f.gui->SetView("a", 1, 2, 10, 8);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(err.Is(ErrUnknownView()));
  // A new view: framed, no text, no title, flags off.
  EXPECT_EQ(v->Name(), "a");
  EXPECT_EQ(v->Buffer(), "");
  EXPECT_EQ(v->title, "");
  EXPECT_FALSE(v->wrap || v->autoscroll || v->editable);
  EXPECT_EQ(v->InnerWidth(), 8);
  EXPECT_EQ(v->InnerHeight(), 5);

  v->Write("keep");
  auto [again, err2] = f.gui->SetView("a", 0, 0, 30, 9);
  EXPECT_FALSE(err2);
  EXPECT_EQ(again, v);
  EXPECT_EQ(std::vector({v->X0(), v->Y0(), v->X1(), v->Y1()}), std::vector({0, 0, 30, 9}));
  EXPECT_EQ(v->Buffer(), "keep\n");

  auto [found, err3] = f.gui->GetView("a");
  EXPECT_FALSE(err3);
  EXPECT_EQ(found, v);
  auto [missing, err4] = f.gui->GetView("b");
  EXPECT_EQ(missing, nullptr);
  EXPECT_TRUE(err4.Is(ErrUnknownView()));
}

TEST(Views, ListCurrentAndDelete) {
  Fixture f;
  View* a = f.Make("a", 0, 0, 5, 5);
  View* b = f.Make("b", 0, 0, 5, 5);
  View* c = f.Make("c", 0, 0, 5, 5);
  EXPECT_EQ(f.gui->Views(), (std::vector<View*>{a, b, c}));
  EXPECT_EQ(f.gui->CurrentView(), nullptr);

  EXPECT_TRUE(f.gui->SetCurrentView("x").second.Is(ErrUnknownView()));
  auto [cur, err] = f.gui->SetCurrentView("b");
  EXPECT_FALSE(err);
  EXPECT_EQ(cur, b);
  EXPECT_EQ(f.gui->CurrentView(), b);

  EXPECT_TRUE(f.gui->DeleteView("x").Is(ErrUnknownView()));
  EXPECT_FALSE(f.gui->DeleteView("a"));
  EXPECT_EQ(f.gui->Views(), (std::vector<View*>{b, c}));
  EXPECT_EQ(f.gui->CurrentView(), b);
  EXPECT_FALSE(f.gui->DeleteView("b"));  // the current one
  EXPECT_EQ(f.gui->CurrentView(), nullptr);
  EXPECT_EQ(f.gui->Views(), (std::vector<View*>{c}));
  // A view appended after a deletion goes to the end.
  View* d = f.Make("a", 0, 0, 5, 5);
  EXPECT_EQ(f.gui->Views(), (std::vector<View*>{c, d}));
}

// --- key dispatch ---

struct DispatchFixture : Fixture {
  std::vector<std::string> log;
  View* input;
  View* other;
  DispatchFixture() {
    input = Make("input", 0, 0, 20, 3);
    other = Make("other", 0, 4, 20, 7);
    input->editable = true;
    other->editable = true;
    EXPECT_FALSE(gui->SetCurrentView("input").second);
  }
  Handler Logs(std::string name, errors::Error result = {}) {
    return [this, name, result](Gui& g, View* v) {
      EXPECT_EQ(&g, gui.get());
      log.push_back(name + "@" + (v ? v->Name() : "none"));
      return result;
    };
  }
  void Bind(std::string_view view, Key key, char32_t ch, Modifier mod, Handler h) {
    EXPECT_FALSE(gui->SetKeybinding(view, key, ch, mod, std::move(h)));
  }
};

TEST(Dispatch, EveryMatchingBindingRunsInRegistrationOrder) {
  DispatchFixture f;
  f.Bind("", KeyCtrlJ, 0, Modifier::None, f.Logs("first"));
  f.Bind("other", KeyCtrlJ, 0, Modifier::None, f.Logs("not current"));
  f.Bind("input", KeyCtrlJ, 0, Modifier::None, f.Logs("second"));
  f.Bind("", KeyCtrlJ, 0, Modifier::Alt, f.Logs("alt"));
  f.Bind("", KeyCtrlK, 0, Modifier::None, f.Logs("other key"));
  f.Bind("", KeyCtrlJ, 0, Modifier::None, f.Logs("third"));
  EXPECT_FALSE(f.gui->DispatchKey(KeyEvent{KeyCtrlJ, 0, Modifier::None}));
  EXPECT_EQ(f.log, (std::vector<std::string>{"first@input", "second@input", "third@input"}));
  EXPECT_EQ(f.input->Buffer(), "");  // the editor did not see it
}

TEST(Dispatch, CharacterBindingsMatchTheCharacter) {
  DispatchFixture f;
  f.Bind("", 0, U'q', Modifier::None, f.Logs("q"));
  EXPECT_FALSE(f.gui->DispatchKey(KeyEvent{0, U'q', Modifier::None}));
  EXPECT_FALSE(f.gui->DispatchKey(KeyEvent{0, U'w', Modifier::None}));
  EXPECT_EQ(f.log, (std::vector<std::string>{"q@input"}));
  EXPECT_EQ(f.input->Buffer(), "w\n");
  EXPECT_TRUE(f.gui->SetKeybinding("", KeyEnter, U'x', Modifier::None, f.Logs("both")));
  EXPECT_TRUE(f.gui->SetKeybinding("", 0, 0xD800, Modifier::None, f.Logs("surrogate")));
}

TEST(Dispatch, FirstErrorStops) {
  DispatchFixture f;
  const errors::Error boom = errors::Error::New("boom");
  f.Bind("", KeyTab, 0, Modifier::None, f.Logs("one"));
  f.Bind("", KeyTab, 0, Modifier::None, f.Logs("two", boom));
  f.Bind("", KeyTab, 0, Modifier::None, f.Logs("three"));
  EXPECT_TRUE(f.gui->DispatchKey(KeyEvent{KeyTab, 0, Modifier::None}).Is(boom));
  EXPECT_EQ(f.log, (std::vector<std::string>{"one@input", "two@input"}));
}

TEST(Dispatch, NamedBindingNeedsACurrentView) {
  DispatchFixture f;
  ASSERT_FALSE(f.gui->DeleteView("input"));
  ASSERT_EQ(f.gui->CurrentView(), nullptr);
  f.Bind("input", KeyEnter, 0, Modifier::None, f.Logs("named"));
  f.Bind("", KeyEnter, 0, Modifier::None, f.Logs("global"));
  EXPECT_FALSE(f.gui->DispatchKey(KeyEvent{KeyEnter, 0, Modifier::None}));
  EXPECT_EQ(f.log, (std::vector<std::string>{"global@none"}));
  // No binding and no current view: nothing happens.
  EXPECT_FALSE(f.gui->DispatchKey(KeyEvent{0, U'a', Modifier::None}));
  EXPECT_EQ(f.other->Buffer(), "");
}

TEST(Dispatch, EditorOnlyWhenNoBindingRanAndTheViewIsEditable) {
  DispatchFixture f;
  f.Bind("input", KeyEnter, 0, Modifier::None, f.Logs("send"));
  for (char32_t c : {U'a', U'b'}) ASSERT_FALSE(f.gui->DispatchKey(KeyEvent{0, c, Modifier::None}));
  ASSERT_FALSE(f.gui->DispatchKey(KeyEvent{KeyEnter, 0, Modifier::None}));
  EXPECT_EQ(f.log, (std::vector<std::string>{"send@input"}));
  EXPECT_EQ(f.input->Buffer(), "ab\n");  // Enter did not break the line

  // Alt+Enter matches no binding (its modifier is Alt) and reaches the editor.
  ASSERT_FALSE(f.gui->DispatchKey(KeyEvent{KeyEnter, 0, Modifier::Alt}));
  ASSERT_FALSE(f.gui->DispatchKey(KeyEvent{0, U'c', Modifier::None}));
  EXPECT_EQ(f.log.size(), 1u);
  EXPECT_EQ(f.input->Buffer(), "ab\nc\n");

  // An Alt+letter changes nothing.
  ASSERT_FALSE(f.gui->DispatchKey(KeyEvent{0, U'x', Modifier::Alt}));
  EXPECT_EQ(f.input->Buffer(), "ab\nc\n");

  // A view that is not editable gets nothing.
  f.input->editable = false;
  ASSERT_FALSE(f.gui->DispatchKey(KeyEvent{0, U'z', Modifier::None}));
  EXPECT_EQ(f.input->Buffer(), "ab\nc\n");
}

// A focus report runs its bindings only: the key observer (what a key ends) and the
// editor never see it, bound or not.
TEST(Dispatch, FocusReportsReachOnlyTheirBindings) {
  DispatchFixture f;
  int observed = 0;
  f.gui->SetKeyObserver([&](Gui&) { ++observed; });
  f.Bind("", KeyFocusOut, 0, Modifier::None, f.Logs("out"));
  ASSERT_FALSE(f.gui->DispatchKey(KeyEvent{KeyFocusOut, 0, Modifier::None}));
  ASSERT_FALSE(f.gui->DispatchKey(KeyEvent{KeyFocusIn, 0, Modifier::None}));  // unbound
  EXPECT_EQ(f.log, (std::vector<std::string>{"out@input"}));
  EXPECT_EQ(observed, 0);
  EXPECT_EQ(f.input->Buffer(), "");
  ASSERT_FALSE(f.gui->DispatchKey(KeyEvent{0, U'a', Modifier::None}));
  EXPECT_EQ(observed, 1);
  EXPECT_EQ(f.input->Buffer(), "a\n");
}

TEST(Dispatch, HandlerMayChangeTheKeyTableAndTheViews) {
  DispatchFixture f;
  f.Bind("", KeyTab, 0, Modifier::None, [&](Gui& g, View*) {
    EXPECT_FALSE(g.DeleteView("input"));
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(g.SetKeybinding("", KeyF1, 0, Modifier::None, f.Logs("added")));
    return errors::Error{};
  });
  f.Bind("input", KeyTab, 0, Modifier::None, f.Logs("named"));
  f.Bind("", KeyTab, 0, Modifier::None, f.Logs("global"));
  EXPECT_FALSE(f.gui->DispatchKey(KeyEvent{KeyTab, 0, Modifier::None}));
  EXPECT_EQ(f.log, (std::vector<std::string>{"global@none"}));
}

// --- drawing ---

TEST(Draw, FrameAndTitle) {
  Fixture f(12, 5);
  View* v = f.Make("v", 0, 0, 9, 3);
  v->title = " Hi ";
  v->Write("abc");
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->Row(0), "┌─ Hi ───┐  ");
  EXPECT_EQ(f.fake->Row(1), "│abc     │  ");
  EXPECT_EQ(f.fake->Row(2), "│        │  ");
  EXPECT_EQ(f.fake->Row(3), "└────────┘  ");
  EXPECT_EQ(f.fake->Row(4), "            ");
  EXPECT_EQ(f.fake->At(2, 0), Cell{});  // title in the default colours
}

TEST(Draw, TitleIsCutBeforeItPassesXOneMinusTwo) {
  struct Case {
    int x1;
    std::string top;
  };
  const std::string title = " Type your message: ";  // 20 characters, from column 2
  const std::vector<Case> cases = {
      {23, "┌─ Type your message: ─┐"},  // whole: last character at column 21 = x1 - 2
      {22, "┌─ Type your message:─┐"},
      {8, "┌─ Type─┐"},
      {3, "┌──┐"},
      {2, "┌─┐"},
      {1, "┌┐"},
  };
  for (const Case& c : cases) {
    Fixture f(30, 4);
    View* v = f.Make("v", 0, 0, c.x1, 2);
    v->title = title;
    ASSERT_FALSE(f.gui->RunPass());
    EXPECT_EQ(f.fake->RowText(0, 0, c.x1 + 1), c.top) << c.x1;
  }
}

TEST(Draw, LaterViewsCoverEarlierOnes) {
  Fixture f(20, 6);
  View* back = f.Make("back", 0, 0, 15, 5);
  back->Write("0123456789abcd\nsecond line here");
  View* front = f.Make("front", 5, 1, 12, 4);
  front->title = " F ";
  front->Write("xy");
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->Row(0), "┌──────────────┐    ");
  EXPECT_EQ(f.fake->Row(1), "│0123┌─ F ──┐cd│    ");
  EXPECT_EQ(f.fake->Row(2), "│seco│xy    │he│    ");
  EXPECT_EQ(f.fake->Row(3), "│    │      │  │    ");
  EXPECT_EQ(f.fake->Row(4), "│    └──────┘  │    ");
  // Deleted: gone from the screen after the next pass.
  ASSERT_FALSE(f.gui->DeleteView("front"));
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->Row(1), "│0123456789abcd│    ");
}

TEST(Draw, OutsideTheScreenIsLeftOut) {
  Fixture f(10, 4);
  View* v = f.Make("v", -3, -1, 30, 8);
  v->title = "abcdefghijklmnop";  // starts at column -1
  v->Write("line0\nline1\nline2");
  ASSERT_FALSE(f.gui->RunPass());
  // Row -1 holds the frame and title; the text area starts at column -2, row 0.
  EXPECT_EQ(f.fake->Row(0), "ne0       ");
  EXPECT_EQ(f.fake->Row(1), "ne1       ");
  Fixture g(10, 4);
  g.Make("far", 20, 20, 30, 30);
  EXPECT_FALSE(g.gui->RunPass());
  EXPECT_EQ(g.fake->Row(0), "          ");
}

TEST(Draw, WrapWithAZeroWideAreaFails) {
  Fixture f;
  View* v = f.Make("v", 0, 0, 1, 5);
  EXPECT_FALSE(f.gui->RunPass());  // no wrap: nothing to fill, no error
  v->wrap = true;
  const errors::Error err = f.gui->RunPass();
  EXPECT_EQ(err.Message(), "X size of the view cannot be 0");
  EXPECT_EQ(f.fake->Presents(), 1);  // the failing pass sent nothing
  // A text area 0 rows high draws.
  Fixture g;
  g.Make("flat", 0, 0, 5, 1)->wrap = true;
  EXPECT_FALSE(g.gui->RunPass());
}

TEST(Draw, OnlyChangedCellsAreSentUnlessARepaintIsAsked) {
  Fixture f(30, 8);
  View* v = f.Make("v", 0, 0, 20, 4);
  v->editable = true;
  ASSERT_FALSE(f.gui->SetCurrentView("v").second);
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->LastCellsSent(), 30 * 8);  // the first pass sends everything
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->LastCellsSent(), 0);
  ASSERT_FALSE(f.gui->DispatchKey(KeyEvent{0, U'a', Modifier::None}));
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->LastCellsSent(), 1);
  EXPECT_EQ(f.fake->Char(1, 1), U'a');

  f.gui->RepaintAll();
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->LastCellsSent(), 30 * 8);
  EXPECT_EQ(f.fake->Repaints(), 1);
  EXPECT_EQ(f.fake->Char(1, 1), U'a');
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->LastCellsSent(), 0);
  EXPECT_EQ(f.fake->Repaints(), 1);

  // A new size: every cell again, and the layout sees the size.
  f.fake->SetSize(25, 6);
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->LastCellsSent(), 25 * 6);
  EXPECT_EQ(f.gui->Size(), (std::pair{25, 6}));
  EXPECT_EQ(f.fake->Presents(), 6);
}

// Bytes handed for the terminal go out once, after the cells of the next update.
TEST(Draw, BytesForTheTerminalFollowTheNextUpdate) {
  Fixture f;
  f.Make("a", 0, 0, 10, 3);
  ASSERT_FALSE(f.gui->RunPass());
  f.gui->WriteAfterUpdate("\a");
  f.gui->WriteAfterUpdate("\x1b]777;notify;t;b\x1b\\");
  EXPECT_EQ(f.fake->TerminalText(), "");
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->TerminalText(), "\a\x1b]777;notify;t;b\x1b\\");
  EXPECT_EQ(f.fake->PresentsBeforeText(), 2);
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->TerminalText(), "\a\x1b]777;notify;t;b\x1b\\");  // not again
}

TEST(Pictures, DrawnOverTheirCellsAndTheCellsWrittenAgainWhenTheyGo) {
  Fixture f(30, 8);
  View* v = f.Make("v", 0, 0, 20, 6);
  v->editable = true;
  ASSERT_FALSE(f.gui->SetCurrentView("v").second);
  ASSERT_FALSE(f.gui->RunPass());
  // Two pictures of group 2 over cells (1..2, 1..2) and (1..2, 3..4), one of group 9.
  f.gui->OverlayPicture({1, 1, 2, 2, 2, "<A>"});
  f.gui->OverlayPicture({1, 3, 2, 2, 2, "<B>"});
  f.gui->OverlayPicture({10, 1, 3, 1, 9, "<C>"});
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->LastCellsSent(), 0);
  EXPECT_EQ(f.fake->LastPictures(), "<A><B><C>");  // new ones, after the cells

  // An update that writes none of their cells leaves them alone.
  v->Write("     z");
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->LastCellsSent(), 1);
  EXPECT_EQ(f.fake->LastPictures(), "");

  // Text written into a covered cell: the cell, then that picture over it again.
  v->Clear();
  v->Write("     z\n\nx");
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_TRUE(f.fake->LastSent(1, 3));
  EXPECT_EQ(f.fake->LastPictures(), "<B>");

  // A repaint of everything draws every picture again.
  f.gui->RepaintAll();
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->LastPictures(), "<A><B><C>");

  // Taking group 2 away sends each of its cells, though their text did not change,
  // and a picture placed in the same update goes over them.
  f.gui->RemoveOverlays(2);
  f.gui->OverlayPicture({1, 1, 1, 1, 2, "<D>"});
  ASSERT_FALSE(f.gui->RunPass());
  for (int y = 1; y <= 4; ++y) {
    for (int x = 1; x <= 2; ++x) EXPECT_TRUE(f.fake->LastSent(x, y)) << x << "," << y;
  }
  EXPECT_EQ(f.fake->LastCellsSent(), 8);
  EXPECT_EQ(f.fake->Char(1, 3), U'x');
  EXPECT_EQ(f.fake->Char(1, 1), U' ');
  EXPECT_EQ(f.fake->LastPictures(), "<D>");

  // A picture taken away before it was ever drawn leaves nothing to write again.
  f.gui->OverlayPicture({5, 5, 3, 1, 3, "<F>"});
  f.gui->RemoveOverlays(3);
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->LastCellsSent(), 0);
  EXPECT_EQ(f.fake->LastPictures(), "");

  // The cells of a picture reaching past the screen are cut at its edge.
  f.gui->OverlayPicture({28, 6, 5, 5, 9, "<E>"});
  ASSERT_FALSE(f.gui->RunPass());
  f.gui->RemoveOverlays(9);
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->LastCellsSent(), 3 + 2 * 2);  // <C>, and <E> cut to 2 x 2
  EXPECT_EQ(f.fake->LastPictures(), "");  // <D> covers none of them
}

// --- the main loop ---

struct LoopFixture : Fixture {
  int passes = 0;
  std::vector<int> queued_at_pass;  // events still queued when each layout ran
  std::vector<std::pair<int, int>> sizes;
  View* input = nullptr;
  LoopFixture() : Fixture(40, 12) {}
  void Install(errors::Error fail = {}, int fail_at = -1) {
    gui->SetManagerFunc([this, fail, fail_at](Gui& g) -> errors::Error {
      ++passes;
      queued_at_pass.push_back(fake->EventsQueued());
      sizes.push_back(g.Size());
      if (passes == fail_at) return fail;
      auto [w, h] = g.Size();
      auto [v, err] = g.SetView("input", 0, 0, w - 1, h - 1);
      if (err.Is(ErrUnknownView())) {
        v->editable = true;
        v->title = " In ";
        if (auto [cur, e] = g.SetCurrentView("input"); e) return e;
      } else if (err) {
        return err;
      }
      input = v;
      return {};
    });
  }
};

TEST(MainLoop, FirstPassBeforeAnyEventThenOnePassPerBatch) {
  LoopFixture f;
  f.Install();
  ASSERT_FALSE(f.gui->SetKeybinding("", KeyCtrlJ, 0, Modifier::None, [&](Gui&, View*) {
    EXPECT_EQ(f.passes, 1);  // the batch is dispatched before the second pass
    return errors::Error{};
  }));
  f.fake->QueueText("ab c");
  f.fake->QueueKey(KeyCtrlJ);
  f.fake->QueueChar(U'd');
  const errors::Error err = f.gui->MainLoop();
  EXPECT_TRUE(err.Is(FakeBackend::ErrNoEvents())) << err.Message();
  // Pass 1 before any event; the resize queued by SetManagerFunc and the six keys
  // form one batch, followed by one pass.
  EXPECT_EQ(f.passes, 2);
  EXPECT_EQ(f.queued_at_pass, (std::vector<int>{6, 0}));
  EXPECT_EQ(f.fake->Presents(), 2);
  EXPECT_EQ(f.input->Buffer(), "ab cd\n");
  EXPECT_EQ(f.fake->RowText(1, 1, 7), "ab cd ");
  EXPECT_EQ(f.fake->RowText(0, 0, 7), "┌─ In ─");
}

// The terminal taken back after a stop: the pass after it (and only that one) sees
// TakenBack, so the UI draws everything anew, and it sends every cell, since the
// terminal shows none of them any more.
TEST(MainLoop, APassAfterTheTerminalIsTakenBackRedrawsEverything) {
  LoopFixture f;
  std::vector<bool> taken;
  f.gui->SetManagerFunc([&](Gui& g) -> errors::Error {
    taken.push_back(g.TakenBack());
    auto [v, err] = g.SetView("v", 0, 0, 10, 3);
    if (err.Is(ErrUnknownView())) v->Write("text");
    return {};
  });
  ASSERT_FALSE(f.gui->RunPass());
  const int repaints = f.fake->Repaints();
  f.fake->Post(Event::TakenBack());
  EXPECT_TRUE(f.gui->MainLoop().Is(FakeBackend::ErrNoEvents()));
  // RunPass, the loop's first pass, then the batch that holds the event.
  EXPECT_EQ(taken, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(f.fake->Repaints(), repaints + 1);
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_FALSE(taken.back());
  EXPECT_EQ(f.fake->Repaints(), repaints + 1);
}

TEST(MainLoop, SetManagerFuncEmptiesTheConsoleAndQueuesAResize) {
  LoopFixture f;
  f.Install();
  ASSERT_FALSE(f.gui->SetKeybinding("", KeyCtrlQ, 0, Modifier::None, [](Gui&, View*) { return ErrQuit(); }));
  ASSERT_FALSE(f.gui->RunPass());
  ASSERT_EQ(f.gui->Views().size(), 1u);
  f.Install();
  EXPECT_TRUE(f.gui->Views().empty());
  EXPECT_EQ(f.gui->CurrentView(), nullptr);
  // The key table is empty: Ctrl+Q no longer quits, the loop ends with the script.
  f.fake->QueueKey(KeyCtrlQ);
  f.passes = 0;
  EXPECT_TRUE(f.gui->MainLoop().Is(FakeBackend::ErrNoEvents()));
  EXPECT_EQ(f.passes, 2);  // at once, then after the batch (resize + Ctrl+Q)
}

TEST(MainLoop, NoPassAfterQuitAndQueuedEventsAreDropped) {
  LoopFixture f;
  f.Install();
  ASSERT_FALSE(f.gui->SetKeybinding("", KeyCtrlQ, 0, Modifier::None, [](Gui&, View*) { return ErrQuit(); }));
  f.fake->QueueChar(U'a');
  f.fake->QueueKey(KeyCtrlQ);
  f.fake->QueueChar(U'b');
  const errors::Error err = f.gui->MainLoop();
  EXPECT_TRUE(err.Is(ErrQuit()));
  EXPECT_EQ(f.passes, 1);
  EXPECT_EQ(f.fake->Presents(), 1);
  EXPECT_EQ(f.input->Buffer(), "a\n");
}

TEST(MainLoop, EndsWithTheErrorThatStoppedIt) {
  const errors::Error layout_failure = errors::Error::New("invalid dimensions");
  {  // layout fails in the first pass: nothing drawn
    LoopFixture f;
    f.Install(layout_failure, 1);
    EXPECT_TRUE(f.gui->MainLoop().Is(layout_failure));
    EXPECT_EQ(f.fake->Presents(), 0);
  }
  {  // layout fails in the second pass
    LoopFixture f;
    f.Install(layout_failure, 2);
    f.fake->QueueChar(U'x');
    EXPECT_TRUE(f.gui->MainLoop().Is(layout_failure));
    EXPECT_EQ(f.fake->Presents(), 1);
  }
  {  // a terminal error event; keys after it are not dispatched
    LoopFixture f;
    f.Install();
    const errors::Error broken = errors::Error::New("error reading terminal: EIO");
    f.fake->QueueChar(U'a');
    f.fake->QueueError(broken);
    f.fake->QueueChar(U'b');
    EXPECT_TRUE(f.gui->MainLoop().Is(broken));
    EXPECT_EQ(f.input->Buffer(), "a\n");
    EXPECT_EQ(f.passes, 1);
  }
  {  // a drawing error after a resize to 23 columns-like geometry
    LoopFixture f;
    f.Install();
    ASSERT_FALSE(f.gui->SetKeybinding("", KeyTab, 0, Modifier::None, [](Gui& g, View*) {
      g.CurrentView()->wrap = true;
      return errors::Error{};
    }));
    f.fake->SetSize(2, 12);  // the view's text area becomes 0 wide
    f.fake->QueueKey(KeyTab);
    EXPECT_EQ(f.gui->MainLoop().Message(), "X size of the view cannot be 0");
  }
  {  // a handler's error
    LoopFixture f;
    f.Install();
    const errors::Error failed = errors::Error::New("handler failed");
    ASSERT_FALSE(f.gui->SetKeybinding("", KeyEnter, 0, Modifier::None, [&](Gui&, View*) { return failed; }));
    f.fake->QueueKey(KeyEnter);
    EXPECT_TRUE(f.gui->MainLoop().Is(failed));
    EXPECT_EQ(f.passes, 1);
  }
}

TEST(MainLoop, ResizeGivesAPassWithTheNewSize) {
  LoopFixture f;
  f.Install();
  ASSERT_FALSE(f.gui->SetKeybinding("", KeyCtrlQ, 0, Modifier::None, [](Gui&, View*) { return ErrQuit(); }));
  // SetManagerFunc's resize, then the script: one batch.
  f.fake->SetSize(50, 14);
  f.fake->QueueResize();
  EXPECT_TRUE(f.gui->MainLoop().Is(FakeBackend::ErrNoEvents()));
  EXPECT_EQ(f.sizes, (std::vector<std::pair<int, int>>{{50, 14}, {50, 14}}));
  EXPECT_EQ(f.fake->Row(13), "└" + [] {
    std::string s;
    for (int i = 0; i < 48; ++i) s += "─";
    return s;
  }() + "┘");
}

// A pipe whose ends are closed with the test.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
  void Put(std::string_view bytes) const { ASSERT_EQ(::write(w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
};

TEST(MainLoop, AWatchedDescriptorRunsItsHandlerOnTheLoopThreadAndAPassFollows) {
  LoopFixture f;
  f.Install();
  Pipe pipe;
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::string got;
  std::vector<int> passes_seen;
  // One byte at a time: the descriptor stays readable, so the handler runs again
  // for each byte, with a pass after each run; the third byte ends the loop.
  ASSERT_FALSE(f.gui->WatchFd(pipe.r, [&](Gui&) -> errors::Error {
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    passes_seen.push_back(f.passes);
    char c;
    EXPECT_EQ(::read(pipe.r, &c, 1), 1);
    got += c;
    return got.size() == 3 ? ErrQuit() : errors::Error{};
  }));
  f.fake->AwaitPosts(3);
  pipe.Put("abc");
  EXPECT_TRUE(f.gui->MainLoop().Is(ErrQuit()));
  EXPECT_EQ(got, "abc");
  // Each event is a batch of its own: a pass between two handler runs.
  ASSERT_EQ(passes_seen.size(), 3u);
  EXPECT_LT(passes_seen[0], passes_seen[1]);
  EXPECT_LT(passes_seen[1], passes_seen[2]);
}

TEST(MainLoop, AnUnwatchedDescriptorNoLongerRunsItsHandler) {
  LoopFixture f;
  f.Install();
  Pipe first, second;
  int first_runs = 0;
  ASSERT_FALSE(f.gui->WatchFd(first.r, [&](Gui& g) -> errors::Error {
    ++first_runs;
    char c;
    EXPECT_EQ(::read(first.r, &c, 1), 1);
    g.UnwatchFd(first.r);
    return {};
  }));
  ASSERT_FALSE(f.gui->WatchFd(second.r, [&](Gui&) -> errors::Error { return ErrQuit(); }));
  f.fake->AwaitPosts(1);
  first.Put("xy");  // the second byte stays unread and never runs the handler
  EXPECT_TRUE(f.gui->MainLoop().Is(FakeBackend::ErrNoEvents()));
  EXPECT_EQ(first_runs, 1);
  // The other descriptor is still watched.
  f.fake->AwaitPosts(2);
  second.Put("z");
  EXPECT_TRUE(f.gui->MainLoop().Is(ErrQuit()));
  EXPECT_EQ(first_runs, 1);
  EXPECT_EQ(f.gui->WatchFd(-1, [](Gui&) { return errors::Error{}; }).Message(), "invalid descriptor");
}

TEST(Gui, CloseIsSafeTwice) {
  Fixture f;
  f.gui->Close();
  f.gui->Close();
  EXPECT_TRUE(f.fake->Closed());
}

}  // namespace
}  // namespace console

namespace console {
namespace {

// --- the terminal's cursor ---

// After each pass the cursor shows at the editing position of the current view,
// when that view is editable; otherwise, and under ShowOnly, it is hidden.
TEST(Cursor, ShowsAtTheEditingPositionOfTheCurrentEditableView) {
  Fixture f(40, 12);
  bool tooSmall = false;
  f.gui->SetManagerFunc([&](Gui& g) {
    if (tooSmall) g.ShowOnly("Terminal too small");
    return errors::Error{};
  });
  f.Make("chat", 0, 0, 39, 7);
  View* input = f.Make("input", 2, 8, 21, 11);  // text area 18 x 2 from (3, 9)
  input->editable = true;
  input->wrap = true;

  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->Cursor(), std::nullopt);  // no current view yet
  ASSERT_FALSE(f.gui->SetCurrentView("input").second);
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->Cursor(), (std::pair{3, 9}));

  struct Step {
    const char* what;
    std::vector<KeyEvent> keys;
    std::pair<int, int> cell;
  };
  const Step steps[] = {
      {"typing", {{0, U'a'}, {0, U'b'}, {0, U'c'}}, {6, 9}},
      {"left", {{KeyArrowLeft, 0}}, {5, 9}},
      {"home", {{KeyHome, 0}}, {3, 9}},
      {"end", {{KeyEnd, 0}}, {6, 9}},
      {"a wide cluster", {{0, U'\u4e2d'}}, {8, 9}},
      {"a line break", {{KeyEnter, 0, Modifier::Alt}}, {3, 10}},
      {"up", {{KeyArrowUp, 0}}, {3, 9}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    for (const KeyEvent& k : s.keys) ASSERT_FALSE(f.gui->DispatchKey(k));
    ASSERT_FALSE(f.gui->RunPass());
    EXPECT_EQ(f.fake->Cursor(), s.cell);
  }

  tooSmall = true;
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->Cursor(), std::nullopt);
  tooSmall = false;
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->Cursor(), (std::pair{3, 9}));

  input->editable = false;
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->Cursor(), std::nullopt);
  input->editable = true;
  ASSERT_FALSE(f.gui->SetCurrentView("chat").second);
  ASSERT_FALSE(f.gui->RunPass());
  EXPECT_EQ(f.fake->Cursor(), std::nullopt);
}

}  // namespace
}  // namespace console
