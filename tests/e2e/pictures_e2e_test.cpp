// What the avatars cost in memory, end to end: pictures that inflate far beyond
// their files (an 8000 x 8000 picture of 16-bit samples, interlaced, in a few
// hundred kilobytes) are drawn on a real terminal, Kitty's and a VT340's, and the
// peak resident memory of the program stays far below what decoding them whole,
// several at once, would take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pkg/render_image/test_pictures.h"
#include "tests/e2e/harness/escapes.h"
#include "tests/e2e/harness/fixture.h"
#include "tests/e2e/harness/harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The peak resident set of a running process, from /proc/PID/status, in bytes.
std::optional<long long> PeakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return std::nullopt;
}

// Pictures drawn so far: Kitty transmissions (the first command of each carries
// q=2) and sixel images.
size_t PicturesIn(std::string_view bytes) {
  size_t n = ApcBodies(bytes, "Gq=2").size();
  for (const Token& t : SplitEscapes(bytes)) n += t.kind == Token::kDcs ? 1 : 0;
  return n;
}

TEST(PicturesE2eTest, PicturesThatInflateToGigabytesAreDrawnInLittleMemory) {
  // 8000 x 8000 RGB at 16 bits a sample: 384 MB of samples, 512 MB as 16-bit RGBA,
  // in a file of under 400 KB. Black and opaque, so every one is drawn.
  const std::vector<uint8_t> bomb = test_pictures::ZeroPng(8000, 8000, test_pictures::kRGB, 16, true);
  ASSERT_FALSE(bomb.empty());
  ASSERT_LT(bomb.size(), 512u << 10);
  FixtureTree tree;
  constexpr int kContacts = 9;
  for (int i = 0; i < kContacts; ++i) {
    const std::string name = "c" + std::to_string(i);
    tree.AddContact(name, R"({"messages": [{"id": "1", "sender": ")" + name +
                              R"(", "receiver": "You", "content": "aGk=", "timestamp": "2024-11-05T18:42:07Z"}]})");
    ASSERT_TRUE(test_pictures::WriteFile(tree.PathOf(UserDir(name) + "/icon.png"), bomb));
  }
  ASSERT_TRUE(test_pictures::WriteFile(tree.PathOf("configs/icon.png"), bomb));

  struct Case {
    const char* name;
    TerminalAnswers answers;
  };
  for (const Case& c : {Case{"Kitty", TerminalAnswers::Kitty()}, Case{"sixel", TerminalAnswers::XtermVt340()}}) {
    SCOPED_TRACE(c.name);
    Options o;
    o.argv = {CHAT_BINARY};
    o.cwd = tree.Path();
    o.rows = 30;
    o.stdout_mode = StdoutMode::kTerminal;
    o.answers = c.answers;
    std::string error;
    auto p = Program::Start(o, &error);
    ASSERT_TRUE(p) << error;
    // Every contact's avatar in the sidebar and the first contact's beside its
    // message: ten pictures of 8000 x 8000.
    ASSERT_TRUE(p->WaitFor([&] { return PicturesIn(p->TerminalOutput()) >= kContacts + 1; }, 180s))
        << PicturesIn(p->TerminalOutput()) << " pictures\n"
        << p->ScreenDump();
    const std::optional<long long> peak = PeakResident(p->Pid());
    ASSERT_TRUE(peak);
    // Whole decodes, eight at a time, would hold gigabytes; what is left is the
    // program, its files and a few rows of each picture.
    EXPECT_LT(*peak, 1000ll << 20) << *peak / (1 << 20) << " MiB";
    EXPECT_EQ(p->Stdout().find("Error loading image"), std::string::npos) << p->Stdout();
    p->SendKeys(keys::kCtrlQ);
    const auto st = p->WaitExit();
    EXPECT_TRUE(st && st->exited && st->code == 0) << (st ? st->Describe() : "still running");
  }
}

}  // namespace
}  // namespace e2e
