// What the avatars cost in memory, end to end: pictures that decode far beyond
// their files (an 8000 x 8000 PNG of 16-bit samples, interlaced, in a few hundred
// kilobytes; JPEGs of the most pixels allowed) are drawn on a real terminal, and
// the peak resident memory of the program stays far below what decoding them
// whole, several at once, would take.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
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

// Pictures drawn so far: Kitty transmissions (the first command of each carries
// q=2) and sixel images.
size_t PicturesIn(std::string_view bytes) {
  size_t n = ApcBodies(bytes, "Gq=2").size();
  for (const Token& t : SplitEscapes(bytes)) n += t.kind == Token::kDcs ? 1 : 0;
  return n;
}

// Contacts c0, c1, ... each with one message and the same avatar, which is the
// user's own too.
void AddContacts(const FixtureTree& tree, const std::vector<uint8_t>& avatar, int contacts) {
  for (int i = 0; i < contacts; ++i) {
    const std::string name = "c" + std::to_string(i);
    tree.AddContact(name, R"({"messages": [{"id": "1", "sender": ")" + name +
                              R"(", "receiver": "You", "content": "aGk=", "timestamp": "2024-11-05T18:42:07Z"}]})");
    ASSERT_TRUE(test_pictures::WriteFile(tree.PathOf(UserDir(name) + "/icon.png"), avatar));
  }
  ASSERT_TRUE(test_pictures::WriteFile(tree.PathOf("configs/icon.png"), avatar));
}

// Starts the program on the tree with a terminal that answers as given, waits until
// `pictures` pictures are drawn, and returns the peak resident memory by then; the
// program is quit after.
std::optional<long long> PeakWhileDrawing(const FixtureTree& tree, const TerminalAnswers& answers, size_t pictures) {
  Options o;
  o.argv = {CHAT_BINARY};
  o.cwd = tree.Path();
  o.rows = 30;
  o.stdout_mode = StdoutMode::kTerminal;
  o.answers = answers;
  std::string error;
  auto p = Program::Start(o, &error);
  EXPECT_TRUE(p) << error;
  if (!p) return std::nullopt;
  const bool drawn = p->WaitFor([&] { return PicturesIn(p->TerminalOutput()) >= pictures; }, 180s);
  EXPECT_TRUE(drawn) << PicturesIn(p->TerminalOutput()) << " pictures\n" << p->ScreenDump();
  const std::optional<long long> peak = p->PeakResident();
  EXPECT_EQ(p->Stdout().find("Error loading image"), std::string::npos) << p->Stdout();
  p->SendKeys(keys::kCtrlQ);
  const auto st = p->WaitExit();
  EXPECT_TRUE(st && st->exited && st->code == 0) << (st ? st->Describe() : "still running");
  if (!drawn) return std::nullopt;
  return peak;
}

// Whole decodes, several at a time on the workers, would hold gigabytes; what is
// left is the program, its files and a few rows of each picture, or one picture
// decoded whole at a time.
constexpr long long kBound = 1000ll << 20;
constexpr int kContacts = 9;

TEST(PicturesE2eTest, PngsThatInflateToGigabytesAreDrawnRowByRow) {
  // 8000 x 8000 RGB at 16 bits a sample, interlaced: 384 MB of samples, 512 MB as
  // 16-bit RGBA, in a file of under 400 KB. Black and opaque, so every one is drawn.
  const std::vector<uint8_t> bomb = test_pictures::ZeroPng(8000, 8000, test_pictures::kRGB, 16, true);
  ASSERT_FALSE(bomb.empty());
  ASSERT_LT(bomb.size(), 512u << 10);
  FixtureTree tree;
  AddContacts(tree, bomb, kContacts);
  for (const TerminalAnswers& answers : {TerminalAnswers::Kitty(), TerminalAnswers::XtermVt340()}) {
    SCOPED_TRACE(answers.graphics.empty() ? "sixel" : "Kitty");
    // Every contact's avatar in the sidebar and the first contact's beside its
    // message: ten pictures of 8000 x 8000.
    const std::optional<long long> peak = PeakWhileDrawing(tree, answers, kContacts + 1);
    ASSERT_TRUE(peak);
    EXPECT_LT(*peak, kBound) << *peak / (1 << 20) << " MiB";
  }
}

TEST(PicturesE2eTest, JpegsDecodedWholeAreDecodedFewAtATime) {
  // 8000 x 8000, the most pixels a picture may have: 256 MB decoded, each.
  const std::vector<uint8_t> bomb =
      test_pictures::EncodeJpeg(8000, 8000, std::vector<uint8_t>(size_t{8000} * 8000 * 3, 0), TJSAMP_420, 10);
  ASSERT_FALSE(bomb.empty());
  FixtureTree tree;
  AddContacts(tree, bomb, kContacts);
  const std::optional<long long> peak = PeakWhileDrawing(tree, TerminalAnswers::Kitty(), kContacts + 1);
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak, kBound) << *peak / (1 << 20) << " MiB";
}

}  // namespace
}  // namespace e2e
