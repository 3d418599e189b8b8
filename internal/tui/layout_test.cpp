#include "internal/tui/layout.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/tui/chat.h"
#include "internal/tui/find_prompt.h"
#include "internal/tui/keybindings.h"
#include "internal/tui/profile.h"
#include "internal/tui/sidebar.h"
#include "pkg/console/fake_backend.h"
#include "pkg/render_image/test_pictures.h"

namespace {

struct Corners {
  int x0, y0, x1, y1;
  bool operator==(const Corners&) const = default;
};

Corners cornersOf(const console::View* v) { return {v->X0(), v->Y0(), v->X1(), v->Y1()}; }

// A console on a scripted terminal with the program's layout and keys, and fresh UI
// state. The panels' picture commands go to /dev/null instead of the test's output.
class Screen {
 public:
  Screen(int w, int h) {
    fflush(stdout);
    saved_stdout_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    auto backend = std::make_unique<console::FakeBackend>(w, h);
    fake = backend.get();
    gui = std::make_unique<console::Gui>(std::move(backend));
    gui->SetManagerFunc([this](console::Gui& g) { return tui::layout(g, app); });
    EXPECT_FALSE(tui::keybindings(*gui, app));
  }
  ~Screen() {
    gui.reset();
    dup2(saved_stdout_, STDOUT_FILENO);
    close(saved_stdout_);
  }
  Corners corners(const char* name) const {
    auto [v, err] = gui->GetView(name);
    EXPECT_FALSE(err) << name;
    return v ? cornersOf(v) : Corners{-1, -1, -1, -1};
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto* v : gui->Views()) out.push_back(v->Name());
    return out;
  }
  void tab() { EXPECT_FALSE(tui::toggleProfileView(*gui, gui->CurrentView(), app)); }

  tui::App app;  // outlives the console
  console::FakeBackend* fake = nullptr;
  std::unique_ptr<console::Gui> gui;

 private:
  int saved_stdout_ = -1;
};

TEST(Layout, CornersAtEightyByTwentyFour) {
  Screen s(80, 24);
  ASSERT_FALSE(s.gui->RunPass());
  EXPECT_EQ(s.corners("users"), (Corners{0, 0, 20, 23}));
  EXPECT_EQ(s.corners("chat"), (Corners{21, 0, 79, 19}));
  EXPECT_EQ(s.corners("input"), (Corners{21, 20, 79, 23}));
  EXPECT_EQ(s.names(), (std::vector<std::string>{"users", "chat", "input"}));
  ASSERT_NE(s.gui->CurrentView(), nullptr);
  EXPECT_EQ(s.gui->CurrentView()->Name(), "input");

  // Titles sit on the top frame rows from x0 + 2.
  EXPECT_EQ(s.fake->RowText(0, 2, 9), " Users ");
  EXPECT_EQ(s.fake->RowText(0, 23, 29), " Chat ");
  EXPECT_EQ(s.fake->RowText(20, 23, 43), " Type your message: ");

  // Tab appends the profile panel at the end of the list; the next Tab removes it.
  s.tab();
  EXPECT_EQ(s.corners("profile"), (Corners{54, 0, 79, 19}));
  EXPECT_EQ(s.names(), (std::vector<std::string>{"users", "chat", "input", "profile"}));
  ASSERT_FALSE(s.gui->RunPass());
  EXPECT_EQ(s.fake->RowText(0, 56, 65), " Profile ");
  s.tab();
  EXPECT_EQ(s.names(), (std::vector<std::string>{"users", "chat", "input"}));
  EXPECT_EQ(s.gui->CurrentView()->Name(), "input");
}

TEST(Layout, SmallestScreen) {
  Screen s(24, 6);
  ASSERT_FALSE(s.gui->RunPass());
  EXPECT_EQ(s.corners("users"), (Corners{0, 0, 20, 5}));
  EXPECT_EQ(s.corners("chat"), (Corners{21, 0, 23, 1}));
  EXPECT_EQ(s.corners("input"), (Corners{21, 2, 23, 5}));
  s.tab();  // x0 = 50 lies beyond the right corner: nothing is created
  EXPECT_EQ(s.names(), (std::vector<std::string>{"users", "chat", "input"}));
}

// What the program wrote to standard output while it lives (the Screen sends it to
// /dev/null otherwise).
class CapturedStdout {
 public:
  CapturedStdout() : fd_(memfd_create("stdout", 0)) {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd_, STDOUT_FILENO);
  }
  ~CapturedStdout() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(fd_);
  }
  // Everything written since the last call.
  std::string Take() {
    std::string out(static_cast<size_t>(lseek(fd_, 0, SEEK_CUR)) - taken_, '\0');
    EXPECT_EQ(pread(fd_, out.data(), out.size(), static_cast<off_t>(taken_)), static_cast<ssize_t>(out.size()));
    taken_ += out.size();
    return out;
  }

 private:
  int fd_;
  int saved_ = -1;
  size_t taken_ = 0;
};

// Below 24 x 6 a pass shows only the notice, cut to the width, and places no view.
TEST(Layout, BelowTheSmallestScreenOnlyTheNoticeShows) {
  struct Case {
    int w, h;
    std::string row0;
  } cases[] = {
      {23, 24, "Terminal too small     "}, {22, 24, "Terminal too small    "},
      {80, 5, "Terminal too small" + std::string(62, ' ')}, {20, 5, "Terminal too small  "},
      {10, 3, "Terminal t"}, {1, 1, "T"},
  };
  for (const auto& c : cases) {
    Screen s(c.w, c.h);
    CapturedStdout out;
    EXPECT_FALSE(s.gui->RunPass()) << c.w << "x" << c.h;
    EXPECT_EQ(s.fake->Row(0), c.row0);
    for (int y = 1; y < c.h; ++y) EXPECT_EQ(s.fake->Row(y), std::string(static_cast<size_t>(c.w), ' ')) << y;
    EXPECT_TRUE(s.names().empty());
    EXPECT_EQ(out.Take(), "\x1b_Ga=d,d=a\x1b\\");
    // Large enough again: the layout of a first pass.
    s.fake->SetSize(80, 24);
    ASSERT_FALSE(s.gui->RunPass());
    EXPECT_EQ(s.names(), (std::vector<std::string>{"users", "chat", "input"}));
    EXPECT_EQ(s.fake->RowText(0, 2, 9), " Users ");
  }
}

// The too-small screen changes nothing: keys and pastes do nothing there but quit,
// and the panels come back with the draft, its cursor, the selection and the
// profile panel as they were, avatars redrawn.
TEST(Layout, ASmallScreenChangesNothingAndTheLayoutComesBack) {
  Screen s(80, 24);
  s.app.users = {"ann", "bea", "cid"};
  ASSERT_FALSE(s.gui->RunPass());
  for (char c : std::string("hi")) ASSERT_FALSE(s.gui->DispatchKey({0, char32_t(c), {}}));
  ASSERT_FALSE(s.gui->DispatchKey({console::KeyEnter, 0, console::Modifier::Alt}));
  s.gui->DispatchPaste("yo");
  ASSERT_FALSE(s.gui->DispatchKey({console::KeyArrowLeft, 0, {}}));
  ASSERT_FALSE(s.gui->DispatchKey({console::KeyCtrlJ, 0, {}}));
  ASSERT_FALSE(s.gui->DispatchKey({console::KeyTab, 0, {}}));
  ASSERT_FALSE(s.gui->RunPass());
  auto [input, err] = s.gui->GetView("input");
  ASSERT_FALSE(err);
  const std::string text = input->Buffer();
  const auto cursor = std::pair{input->CursorLine(), input->CursorCell()};
  ASSERT_EQ(text, "hi\nyo\n");
  ASSERT_EQ(cursor, (std::pair{1, 1}));
  ASSERT_EQ(s.app.selectedUserIdx, 1);
  const std::vector<std::string> views = {"users", "chat", "input", "profile"};
  ASSERT_EQ(s.names(), views);

  CapturedStdout out;
  s.fake->SetSize(20, 5);
  ASSERT_FALSE(s.gui->RunPass());
  EXPECT_EQ(s.fake->Row(0), "Terminal too small  ");
  EXPECT_EQ(out.Take(), "\x1b_Ga=d,d=a\x1b\\");
  for (console::Key k : {console::KeyEnter, console::KeyCtrlJ, console::KeyCtrlK, console::KeyTab,
                         console::KeyBackspace2, console::KeyArrowLeft}) {
    EXPECT_FALSE(s.gui->DispatchKey({k, 0, {}})) << k;
  }
  ASSERT_FALSE(s.gui->DispatchKey({0, U'z', {}}));
  s.gui->DispatchPaste("pasted");
  s.fake->SetSize(21, 4);  // smaller still
  ASSERT_FALSE(s.gui->RunPass());
  EXPECT_EQ(s.fake->Row(0), "Terminal too small   ");
  EXPECT_EQ(out.Take(), "\x1b_Ga=d,d=a\x1b\\");  // only the pictures' deletion, no redraw
  EXPECT_EQ(input->Buffer(), text);
  EXPECT_EQ((std::pair{input->CursorLine(), input->CursorCell()}), cursor);
  EXPECT_EQ(s.app.selectedUserIdx, 1);
  EXPECT_EQ(s.names(), views);
  EXPECT_TRUE(s.gui->DispatchKey({console::KeyCtrlQ, 0, {}}).Is(console::ErrQuit()));

  s.fake->SetSize(80, 24);
  ASSERT_FALSE(s.gui->RunPass());
  EXPECT_EQ(s.fake->RowText(0, 56, 65), " Profile ");
  EXPECT_EQ(s.fake->RowText(21, 22, 24), "hi");
  EXPECT_EQ(s.fake->RowText(22, 22, 24), "yo");
  EXPECT_EQ(s.fake->RowText(4, 5, 8), "bea");
  EXPECT_TRUE(s.fake->At(5, 4).reverse);
  // Both panels were redrawn, their avatars with them.
  const std::string redraw = out.Take();
  EXPECT_NE(redraw.find("\x1b_Ga=d,d=x,x=2\x1b\\"), std::string::npos) << redraw;
  EXPECT_NE(redraw.find("\x1b_Ga=d,d=x,x=23\x1b\\"), std::string::npos) << redraw;
  ASSERT_FALSE(s.gui->DispatchKey({0, U'!', {}}));
  EXPECT_EQ(input->Buffer(), "hi\ny!o\n");
}

// A fresh directory holding `sub`, made the working directory for a test's lifetime:
// the old one comes back, and the directory goes, however the test ends.
struct ScratchDir {
  ScratchDir(const std::string& tag, const std::string& sub)
      : old(std::filesystem::current_path()),
        root(std::filesystem::temp_directory_path() / ("layout_test" + tag + std::to_string(getpid()))) {
    std::filesystem::create_directories(root / sub);
    std::filesystem::current_path(root);
  }
  ~ScratchDir() {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(root);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path old, root;
};

// With sixel pictures, which the console lays over its cells, the small screen
// takes them away too, and the first pass that fits draws them again.
TEST(Layout, ASmallScreenTakesTheSixelPicturesAway) {
  const ScratchDir dir("-sixel-", "configs/servers/default/users/ann");
  ASSERT_TRUE(test_pictures::WriteFile("configs/servers/default/users/ann/icon.png",
                                       test_pictures::EncodeRgbaPng(2, 2, std::vector<uint8_t>(16, 255))));
  {
    Screen s(80, 24);
    s.app.graphics = term_graphics::Mode::kSixel;
    s.app.users = {"ann"};
    testing::internal::CaptureStderr();  // the conversation file is missing
    ASSERT_FALSE(s.gui->RunPass());
    EXPECT_NE(s.fake->LastPictures().find("\x1bP"), std::string::npos);  // the sidebar's avatar
    s.fake->SetSize(20, 5);
    ASSERT_FALSE(s.gui->RunPass());
    EXPECT_EQ(s.fake->Row(0), "Terminal too small  ");
    EXPECT_EQ(s.fake->LastPictures(), "");
    s.fake->SetSize(80, 24);
    ASSERT_FALSE(s.gui->RunPass());
    EXPECT_NE(s.fake->LastPictures().find("\x1bP"), std::string::npos);
    (void)testing::internal::GetCapturedStderr();
  }
}

// A conversation written by another program while the screen is too small: it is
// read, but nothing is drawn until the screen fits again, which then shows it.
TEST(Layout, ALiveUpdateOnASmallScreenDrawsNothing) {
  const ScratchDir dir("-live-", "configs/servers/default/users/ann");
  const std::string file = "configs/servers/default/users/ann/messages.json";
  ASSERT_TRUE(test_pictures::WriteFile(file, std::vector<uint8_t>{'{', '}'}));
  {
    Screen s(80, 24);
    s.app.users = {"ann"};
    testing::internal::CaptureStderr();  // no avatars
    ASSERT_FALSE(s.gui->RunPass());
    ASSERT_FALSE(s.app.live.Start(*s.gui, s.app, "configs/servers/default"));
    s.fake->SetSize(20, 5);
    ASSERT_FALSE(s.gui->RunPass());
    std::string drawn, shown;
    {
      CapturedStdout out;
      const std::string written =
          R"({"messages": [{"id": "1", "sender": "ann", "receiver": "You", "content": "aGVsbG8=", )"
          R"("timestamp": "2024-01-02T03:04:05Z"}]})";
      ASSERT_TRUE(test_pictures::WriteFile(file, std::vector<uint8_t>(written.begin(), written.end())));
      // The main loop runs until the change has been read: each round waits for one
      // more readiness of the watch or of its timer.
      const uint64_t reads = s.app.conversation.Reads();
      for (int posts = 1; s.app.conversation.Reads() == reads; ++posts) {
        s.fake->AwaitPosts(posts);
        (void)s.gui->MainLoop();
      }
      drawn = out.Take();
      shown = s.fake->Row(0);
    }
    EXPECT_EQ(drawn, "");
    EXPECT_EQ(shown, "Terminal too small  ");
    s.fake->SetSize(80, 24);
    ASSERT_FALSE(s.gui->RunPass());
    // (Without a terminal on standard output the panel shows no message: no cell size.)
    ASSERT_EQ(s.app.conversation.chatData.Messages.size(), 1u);
    EXPECT_EQ(s.app.conversation.chatData.Messages[0].Content, "aGVsbG8=");
    (void)testing::internal::GetCapturedStderr();
  }
}

TEST(Layout, ProfilePanelLeftCorner) {
  struct Case {
    int maxX, x0;
  } cases[] = {{24, 50}, {25, 17}, {30, 20}, {31, 21}, {80, 54}, {120, 80}};
  for (const auto& c : cases) {
    EXPECT_EQ(tui::profileX0(c.maxX), c.x0) << c.maxX;
    if (c.maxX <= 24) continue;
    Screen s(c.maxX, 24);
    ASSERT_FALSE(s.gui->RunPass());
    s.tab();
    EXPECT_EQ(s.corners("profile"), (Corners{c.x0, 0, c.maxX - 1, 19})) << c.maxX;
  }
}

TEST(Layout, ResizeMovesViewsButNotTheProfilePanel) {
  Screen s(80, 24);
  ASSERT_FALSE(s.gui->RunPass());
  s.tab();
  s.fake->SetSize(120, 30);
  ASSERT_FALSE(s.gui->RunPass());
  EXPECT_EQ(s.corners("chat"), (Corners{21, 0, 119, 25}));
  EXPECT_EQ(s.corners("input"), (Corners{21, 26, 119, 29}));
  EXPECT_EQ(s.corners("profile"), (Corners{54, 0, 79, 19}));  // keeps its corners
  EXPECT_EQ(s.app.prevWidth, 120);
  EXPECT_EQ(s.app.prevHeight, 30);
  s.tab();
  s.tab();  // re-created for the size of the latest pass
  EXPECT_EQ(s.corners("profile"), (Corners{80, 0, 119, 25}));

  // Narrowed so that the panel lies off screen: nothing fails, it stays in the list.
  s.fake->SetSize(50, 24);
  ASSERT_FALSE(s.gui->RunPass());
  EXPECT_EQ(s.names().back(), "profile");
}

TEST(Layout, TypedTextSurvivesTab) {
  Screen s(80, 24);
  ASSERT_FALSE(s.gui->RunPass());
  for (char c : std::string("hi")) ASSERT_FALSE(s.gui->DispatchKey({0, char32_t(c), {}}));
  ASSERT_FALSE(s.gui->DispatchKey({console::KeyTab, 0, {}}));
  ASSERT_FALSE(s.gui->RunPass());
  auto [input, err] = s.gui->GetView("input");
  ASSERT_FALSE(err);
  EXPECT_EQ(input->Buffer(), "hi\n");
  EXPECT_EQ(s.gui->CurrentView()->Name(), "input");
  EXPECT_EQ(s.fake->RowText(21, 22, 24), "hi");
}

TEST(Layout, QuitKeyEndsTheLoopWithTheQuitError) {
  Screen s(80, 24);
  s.fake->QueueKey(console::KeyCtrlQ);
  EXPECT_TRUE(s.gui->MainLoop().Is(console::ErrQuit()));
}

// No contacts is a state the sidebar shows, not a failure of its redraw; moving the
// selection and sending change nothing then.
TEST(Layout, NoContactsIsShownNotFailed) {
  Screen s(80, 24);
  ASSERT_FALSE(s.gui->RunPass());
  auto [users, err] = s.gui->GetView("users");
  ASSERT_FALSE(err);
  EXPECT_FALSE(tui::updateContactsView(*s.gui, s.app));
  EXPECT_EQ(users->Buffer(), "No Contacts\n\n");
  for (console::Key k : {console::KeyCtrlJ, console::KeyCtrlK, console::KeyEnter})
    EXPECT_FALSE(s.gui->DispatchKey({k, 0, {}})) << k;
  EXPECT_EQ(users->Buffer(), "No Contacts\n\n");
  EXPECT_EQ(s.app.selectedUserIdx, 0);
}

// A send that cannot be stored (the contact's directory has gone, so its conversation
// file cannot be created) leaves the text in the input line, with the cursor after it
// so that typing goes on at the end.
TEST(Layout, FailedSendKeepsTheTextToTypeOn) {
  const ScratchDir dir("-", "configs/servers/default/users");
  {
    Screen s(80, 24);
    s.app.users = {"Bob"};
    ASSERT_FALSE(s.gui->RunPass());
    auto [input, err] = s.gui->GetView("input");
    ASSERT_FALSE(err);
    testing::internal::CaptureStderr();
    for (char c : std::string("hi")) ASSERT_FALSE(s.gui->DispatchKey({0, char32_t(c), {}}));
    ASSERT_FALSE(s.gui->DispatchKey({console::KeyEnter, 0, {}}));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Error storing message: failed to create chat file: "), std::string::npos)
        << log;
    ASSERT_FALSE(s.gui->DispatchKey({0, U'!', {}}));
    EXPECT_EQ(input->Buffer(), "hi!\n");
    EXPECT_FALSE(std::filesystem::exists("configs/servers/default/users/Bob"));
  }
}

// The pictures of a pass as the console's backend receives them.
class RecordedPictures final : public console::PictureBackend {
 public:
  explicit RecordedPictures(std::vector<std::string>& log) : log_(log) {}
  bool Draws() const override { return true; }
  picture_cache::Encoding Encoding() const override { return picture_cache::Encoding::kKitty; }
  void Place(console::PictureSink&, const console::Placement& p) override {
    log_.push_back("place " + std::to_string(p.row) + "," + std::to_string(p.col) + " in " + std::to_string(p.group));
  }
  void Remove(console::PictureSink&, int group) override { log_.push_back("remove " + std::to_string(group)); }
  void RemoveAll(console::PictureSink&) override { log_.push_back("remove all"); }

 private:
  std::vector<std::string>& log_;
};

// Standard output on a pseudo-terminal 80 x 24 cells of 10 x 20 pixels, so the chat
// panel can size its avatars; nothing is written to it (the pictures are recorded).
class PixelStdout {
 public:
  PixelStdout() {
    winsize ws{24, 80, 800, 480};
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(slave_, STDOUT_FILENO);
  }
  ~PixelStdout() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(slave_);
    close(master_);
  }

 private:
  int master_ = -1, slave_ = -1, saved_ = -1;
};

// A fresh tree of two contacts: amy, with a conversation of two messages (hers, then
// the user's), and bob, with none.
struct AmyAndBob : ScratchDir {
  explicit AmyAndBob(const std::string& tag) : ScratchDir(tag, "configs/servers/default/users/amy") {
    std::filesystem::create_directories("configs/servers/default/users/bob");
    const std::string twoMessages =
        R"({"messages": [{"id": "1", "sender": "amy", "receiver": "You", "content": "aGk=", )"
        R"("timestamp": "2024-01-02T03:04:05Z"}, {"id": "2", "sender": "You", "receiver": "amy", )"
        R"("content": "aGVsbG8=", "timestamp": "2024-01-02T03:05:00Z"}]})";
    EXPECT_TRUE(test_pictures::WriteFile("configs/servers/default/users/amy/messages.json",
                                         std::vector<uint8_t>(twoMessages.begin(), twoMessages.end())));
  }
};

// The render of a state: the cells of every view and the pictures placed and taken
// away, for a table of states, with no terminal.
TEST(Render, StatesGiveTheirCellsAndPictures) {
  struct Text {
    int x, y;
    std::string text;
    int8_t fg = console::kDefaultColor;
    bool reverse = false;
  };
  struct Case {
    const char* name;
    int width, height;
    std::vector<std::string> contacts;
    int selected;
    term_graphics::Mode mode;
    std::vector<Text> cells;
    std::vector<std::string> pictures;
  };
  const Case cases[] = {
      {"no contacts", 80, 24, {}, 0, term_graphics::Mode::kKitty,
       {{1, 1, "No Contacts"}, {23, 0, " Chat "}},
       {"remove 2", "remove 23"}},
      {"amy selected, her conversation", 80, 24, {"amy", "bob"}, 0, term_graphics::Mode::kKitty,
       {{5, 2, "amy", console::kDefaultColor, true},
        {5, 4, "bob"},
        {27, 1, "amy (2024-01-02 03:04):", 6},
        {27, 2, "hi"},
        {27, 4, "You (2024-01-02 03:05):", 3},
        {27, 5, "hello"}},
       {"remove 2", "place 3,2 in 2", "place 5,2 in 2", "remove 23", "place 2,23 in 23", "place 5,23 in 23"}},
      {"bob selected, no conversation file", 80, 24, {"amy", "bob"}, 1, term_graphics::Mode::kKitty,
       {{5, 2, "amy"}, {5, 4, "bob", console::kDefaultColor, true}, {23, 0, " Chat "}},
       {"remove 2", "place 3,2 in 2", "place 5,2 in 2", "remove 23"}},
      {"no pictures drawn", 80, 24, {"amy"}, 0, term_graphics::Mode::kNone,
       {{5, 2, "amy", console::kDefaultColor, true}, {27, 1, "amy (2024-01-02 03:04):", 6}},
       {}},
      {"too small", 20, 5, {"amy"}, 0, term_graphics::Mode::kKitty, {{0, 0, "Terminal too small"}},
       {"remove all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AmyAndBob dir("-render-");
    testing::internal::CaptureStderr();  // a missing conversation file is logged
    std::vector<std::string> pictures;
    std::vector<Text> got;
    std::string screen;
    errors::Error err;
    {
      Screen s(c.width, c.height);
      PixelStdout out;  // over the Screen's; gtest reports again once both are gone
      s.app.graphics = c.mode;
      if (c.mode != term_graphics::Mode::kNone)
        s.gui->UsePictures(c.mode, std::make_unique<RecordedPictures>(pictures));
      s.app.users = c.contacts;
      s.app.selectedUserIdx = c.selected;
      err = s.gui->RunPass();
      for (const Text& t : c.cells) {
        const console::Cell& first = s.fake->At(t.x, t.y);
        got.push_back({t.x, t.y, s.fake->RowText(t.y, t.x, t.x + static_cast<int>(t.text.size())), first.fg,
                       first.reverse});
      }
      screen = s.fake->Text();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err) << err.Message() << log;
    for (size_t i = 0; i < c.cells.size(); ++i) {
      const Text& want = c.cells[i];
      EXPECT_EQ(got[i].text, want.text) << screen;
      EXPECT_EQ(got[i].fg, want.fg) << want.text;
      EXPECT_EQ(got[i].reverse, want.reverse) << want.text;
    }
    EXPECT_EQ(pictures, c.pictures);
  }
}

// A handler changes the App and asks for panels; it draws nothing, and the render
// then draws what was asked, in the order asked, from the App alone.
TEST(Render, HandlersAskAndTheRenderDraws) {
  using tui::Panel;
  using Handler = errors::Error (*)(console::Gui&, console::View*, tui::App&);
  struct Case {
    const char* name;
    Handler handler;
    std::vector<Panel> asked;
    std::vector<std::string> drawn;
  };
  const Case cases[] = {
      {"Ctrl+J", tui::nextContact, {Panel::kContacts, Panel::kChat},
       {"remove 2", "place 3,2 in 2", "place 5,2 in 2", "remove 23"}},
      {"Ctrl+K from the first, wrapping", tui::prevContact, {Panel::kContacts, Panel::kChat},
       {"remove 2", "place 3,2 in 2", "place 5,2 in 2", "remove 23"}},
      {"Tab", tui::toggleProfileView, {Panel::kChat}, {"remove 23", "place 2,23 in 23", "place 5,23 in 23"}},
      {"PgUp with all of it shown", tui::pageUp, {}, {}},
      {"Esc with no search", tui::endFind, {}, {}},
      {"Enter with an empty draft", tui::sendMessage, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AmyAndBob dir("-handlers-");
    testing::internal::CaptureStderr();  // bob's missing conversation file is logged
    std::vector<std::string> pictures;
    std::vector<Panel> asked;
    std::vector<std::string> drawnByHandler, drawn;
    {
      Screen s(80, 24);
      PixelStdout out;
      s.gui->UsePictures(term_graphics::Mode::kKitty, std::make_unique<RecordedPictures>(pictures));
      s.app.users = {"amy", "bob"};
      ASSERT_FALSE(s.gui->RunPass());
      pictures.clear();
      EXPECT_FALSE(c.handler(*s.gui, s.gui->CurrentView(), s.app));
      asked = s.app.redraw.panels;
      drawnByHandler = pictures;
      tui::renderEvent(*s.gui, s.app);
      drawn = pictures;
      EXPECT_TRUE(s.app.redraw.panels.empty());
    }
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(asked, c.asked);
    EXPECT_TRUE(drawnByHandler.empty());
    EXPECT_EQ(drawn, c.drawn);
  }
}

}  // namespace
