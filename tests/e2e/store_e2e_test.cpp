// The conversation and picture files end to end, with the trees real machines have:
// files that are not regular files, contact names that differ only in case, and two
// programs storing into one conversation at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/codec.h"
#include "internal/store/store.h"
#include "pkg/base64/base64.h"
#include "pkg/render_image/test_pictures.h"
#include "tests/e2e/harness/escapes.h"
#include "tests/e2e/harness/fixture.h"
#include "tests/e2e/harness/harness.h"

namespace e2e {
namespace {

// One message in the written form's layout, for a hand-made conversation file.
std::string Conversation(const std::vector<std::pair<std::string, std::string>>& said) {
  std::string s = "{\"messages\": [";
  for (size_t i = 0; i < said.size(); ++i) {
    if (i) s += ",";
    s += "{\"id\": \"" + std::to_string(i + 1) + "\", \"sender\": \"" + said[i].first +
         "\", \"receiver\": \"You\", \"content\": \"" + base64::Encode(said[i].second) +
         "\", \"timestamp\": \"2024-11-05T18:42:07Z\"}";
  }
  return s + "]}";
}

// The ids stored in a conversation file, in order.
std::vector<std::string> StoredIds(const std::string& json) {
  static const std::regex kId(R"re("id": "([^"]*)")re");
  std::vector<std::string> ids;
  for (std::sregex_iterator it(json.begin(), json.end(), kId), end; it != end; ++it)
    ids.push_back((*it)[1]);
  return ids;
}

std::unique_ptr<Program> Start(const FixtureTree& tree) {
  Options o;
  o.argv = {CHAT_BINARY};
  o.cwd = tree.Path();
  std::string error;
  auto p = Program::Start(o, &error);
  EXPECT_TRUE(p) << error;
  return p;
}

// The name on sidebar slot k, and whether it is the one shown selected.
std::string SlotName(const Program& p, int k) {
  std::string s = p.Text(5, 2 * k + 2, 15);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}
bool Selected(const Program& p, int k, std::string_view name) {
  return SlotName(p, k) == name && p.CellAt(5, 2 * k + 2).reverse;
}

// Waits for the first pass: the contacts in the sidebar and `selected` selected.
bool WaitShown(const Program& p, const std::vector<std::string>& contacts, int selected) {
  return p.WaitFor([&] {
    for (size_t k = 0; k < contacts.size(); ++k)
      if (SlotName(p, static_cast<int>(k)) != contacts[k]) return false;
    return Selected(p, selected, contacts[static_cast<size_t>(selected)]);
  });
}

bool StderrHas(const Program& p, std::string_view text) {
  return p.Stderr().find(text) != std::string::npos;
}

bool QuitCleanly(Program& p) {
  p.SendKeys(keys::kCtrlQ);
  const auto status = p.WaitExit();
  return status && status->exited && status->code == 0;
}

class StoreE2eTest : public ::testing::Test {
 protected:
  FixtureTree tree_;
};

// An avatar that is a FIFO would block open(2) for good: the screen is drawn, the
// picture is refused with its error, and the next key is handled.
TEST_F(StoreE2eTest, FifoAvatarAtStart) {
  tree_.AddContact("amy", Conversation({{"amy", "hello"}}));
  tree_.AddContact("bob");
  ASSERT_EQ(::mkfifo(tree_.PathOf(UserDir("amy") + "/icon.png").c_str(), 0644), 0);
  auto p = Start(tree_);
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitShown(*p, {"amy", "bob"}, 0)) << p->ScreenDump();
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("hello").has_value(); })) << p->ScreenDump();
  ASSERT_TRUE(p->WaitFor([&] {
    return p->Stdout().find("Error loading image: open ./configs/servers/default/users/amy/"
                            "icon.png: not a regular file\n") != std::string::npos;
  })) << p->Stdout();
  p->SendKeys(keys::kCtrlJ);
  ASSERT_TRUE(p->WaitFor([&] { return Selected(*p, 1, "bob") && !p->Find("hello"); }))
      << p->ScreenDump();
  EXPECT_TRUE(QuitCleanly(*p));
}

// A conversation file that is a FIFO, reached with Ctrl+J: refused with its log line,
// the screen redrawn, and the next key handled.
TEST_F(StoreE2eTest, FifoConversationAtCtrlJ) {
  tree_.AddContact("amy", Conversation({{"amy", "hello"}}));
  tree_.MakeDir(UserDir("bob"));
  ASSERT_EQ(::mkfifo(tree_.PathOf(UserDir("bob") + "/messages.json").c_str(), 0644), 0);
  auto p = Start(tree_);
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitShown(*p, {"amy", "bob"}, 0)) << p->ScreenDump();
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("hello").has_value(); })) << p->ScreenDump();
  p->SendKeys(keys::kCtrlJ);
  ASSERT_TRUE(p->WaitFor([&] {
    return Selected(*p, 1, "bob") && !p->Find("hello") &&
           StderrHas(*p, "Error reading chat file: open configs/servers/default/users/bob/"
                         "messages.json: not a regular file\n");
  })) << p->ScreenDump() << p->Stderr();
  p->SendKeys(keys::kCtrlK);
  ASSERT_TRUE(p->WaitFor([&] { return Selected(*p, 0, "amy") && p->Find("hello"); }))
      << p->ScreenDump();
  EXPECT_TRUE(QuitCleanly(*p));
}

// A solid picture of one colour.
void AddSolidIcon(const FixtureTree& tree, std::string_view name, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px;
  for (int i = 0; i < 8 * 8; ++i) px.insert(px.end(), {r, g, b, 255});
  const auto png = test_pictures::EncodeRgbaPng(8, 8, px);
  ASSERT_FALSE(png.empty());
  tree.Write(UserDir(name) + "/icon.png",
             std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

// The first pixel of every avatar the chat panel (column 23) transmitted, as R, G, B.
std::vector<std::vector<uint8_t>> ChatAvatarColours(const Program& p) {
  std::vector<std::vector<uint8_t>> out;
  for (const GraphicsEvent& e : ParseGraphics(p.Stdout())) {
    if (e.kind != GraphicsEvent::kImage || e.col != 23 || !e.complete) continue;
    const auto [px, err] = base64::Decode(e.payload);
    if (!err && px.size() >= 3) out.push_back({static_cast<uint8_t>(px[0]), static_cast<uint8_t>(px[1]),
                                       static_cast<uint8_t>(px[2])});
  }
  return out;
}

// Two contacts whose names differ only in case are two contacts: each one's
// conversation and avatar come from its own directory, and a message sent to one goes
// into its own file.
TEST_F(StoreE2eTest, NamesThatDifferInCaseAreTwoContacts) {
  tree_.AddContact("Bob", Conversation({{"Bob", "from the capital"}}));
  tree_.AddContact("bob", Conversation({{"bob", "from the small one"}}));
  AddSolidIcon(tree_, "Bob", 255, 0, 0);
  AddSolidIcon(tree_, "bob", 0, 0, 255);
  const std::string bobSmall = tree_.Read(UserDir("bob") + "/messages.json");
  auto p = Start(tree_);
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitShown(*p, {"Bob", "bob"}, 0)) << p->ScreenDump();
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("from the capital") && ChatAvatarColours(*p).size() == 1; }))
      << p->ScreenDump();
  EXPECT_EQ(ChatAvatarColours(*p)[0], (std::vector<uint8_t>{255, 0, 0}));

  p->SendKeys("to Bob");
  p->SendKeys(keys::kEnter);
  // The typed text stands in the input line until the send; the sent one in the chat panel.
  ASSERT_TRUE(p->WaitFor([&] {
    const auto sent = p->Find("to Bob");
    return sent && sent->second < 19 && p->Find("from the capital");
  })) << p->ScreenDump() << p->Stderr();
  const std::string bobCapital = tree_.Read(UserDir("Bob") + "/messages.json");
  EXPECT_NE(bobCapital.find("\"receiver\": \"Bob\""), std::string::npos) << bobCapital;
  EXPECT_EQ(StoredIds(bobCapital), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(tree_.Read(UserDir("bob") + "/messages.json"), bobSmall);

  p->SendKeys(keys::kCtrlJ);
  ASSERT_TRUE(p->WaitFor([&] {
    return Selected(*p, 1, "bob") && p->Find("from the small one") && !p->Find("to Bob") &&
           ChatAvatarColours(*p).size() == 3;  // Bob's two redraws, then bob's
  })) << p->ScreenDump();
  EXPECT_EQ(ChatAvatarColours(*p)[2], (std::vector<uint8_t>{0, 0, 255}));
  EXPECT_EQ(p->Stderr(), "");
  EXPECT_TRUE(QuitCleanly(*p));
}

// Two programs sending into one conversation at once lose nothing: 2 x 200 sends
// give 400 messages with the ids 1 to 400.
TEST_F(StoreE2eTest, TwoProgramsStoringAtOnceLoseNothing) {
  constexpr int kEach = 200;
  tree_.AddContact("amy");
  auto a = Start(tree_);
  auto b = Start(tree_);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WaitShown(*a, {"amy"}, 0)) << a->ScreenDump();
  ASSERT_TRUE(WaitShown(*b, {"amy"}, 0)) << b->ScreenDump();
  std::string keysToSend;
  for (int i = 0; i < kEach; ++i) keysToSend += "m" + std::string(keys::kEnter);
  a->SendKeys(keysToSend);
  b->SendKeys(keysToSend);
  const std::string file = UserDir("amy") + "/messages.json";
  // Each program has handled every Enter once its input line is empty again and a
  // marker typed after the keys shows there.
  a->SendKeys("A");
  b->SendKeys("B");
  ASSERT_TRUE(a->WaitFor([&] { return a->Text(22, 21, 2) == "A "; }, std::chrono::seconds(60)))
      << a->ScreenDump() << a->Stderr();
  ASSERT_TRUE(b->WaitFor([&] { return b->Text(22, 21, 2) == "B "; }, std::chrono::seconds(60)))
      << b->ScreenDump() << b->Stderr();
  std::vector<std::string> want;
  for (int i = 1; i <= 2 * kEach; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(StoredIds(tree_.Read(file)), want);
  EXPECT_EQ(a->Stderr(), "");
  EXPECT_EQ(b->Stderr(), "");
  EXPECT_TRUE(QuitCleanly(*a));
  EXPECT_TRUE(QuitCleanly(*b));
}

// A conversation file that is a link into another contact's directory: changes to the
// file it resolves to show at once, and a store waits for that file's own lock, which
// the other contact's writers take.
TEST_F(StoreE2eTest, AConversationThatIsALinkIsFollowedAndLockedWhereItsFileLives) {
  tree_.AddContact("amy");
  tree_.AddContact("bob", Conversation({{"bob", "from bob"}}));
  const std::string link = tree_.PathOf(UserDir("amy") + "/messages.json");
  const std::string bobFile = UserDir("bob") + "/messages.json";
  std::filesystem::remove(link);
  std::filesystem::create_symlink("../bob/messages.json", link);
  auto p = Start(tree_);
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitShown(*p, {"amy", "bob"}, 0)) << p->ScreenDump();
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("from bob").has_value(); })) << p->ScreenDump();

  // Another program replaces bob's file: amy's panel, which shows it, follows.
  tree_.Write(UserDir("bob") + "/.new", Conversation({{"bob", "from bob"}, {"bob", "second"}}));
  std::filesystem::rename(tree_.PathOf(UserDir("bob") + "/.new"), tree_.PathOf(bobFile));
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("second").has_value(); })) << p->ScreenDump();

  // While bob's directory is locked, a send waits; once it is free, it is stored.
  const int dir = ::open(tree_.PathOf(UserDir("bob")).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(::flock(dir, LOCK_EX), 0);
  p->SendKeys("hi" + std::string(keys::kEnter));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(tree_.Read(bobFile).find(base64::Encode("hi\n")), std::string::npos);
  ::close(dir);
  ASSERT_TRUE(p->WaitFor([&] { return tree_.Read(bobFile).find(base64::Encode("hi\n")) != std::string::npos; }))
      << p->ScreenDump() << p->Stderr() << tree_.Read(bobFile);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(StoredIds(tree_.Read(bobFile)), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(p->Stderr(), "");
  EXPECT_TRUE(QuitCleanly(*p));
}

// The written form of a conversation of n messages from amy and "You" in turn.
std::string WrittenForm(int n) {
  store::ChatData data;
  for (int i = 0; i < n; ++i) {
    const bool mine = i % 2 == 1;
    data.Messages.push_back({std::to_string(i + 1), mine ? "You" : "amy", mine ? "amy" : "You",
                             base64::Encode("said " + std::to_string(i) + "\n"), "2024-11-05T18:42:07Z"});
  }
  return store::EncodeConversation(data);
}

// Whether text is a conversation in the written form, the bytes a whole store of its
// messages writes.
bool InWrittenForm(const std::string& text) {
  store::ChatData data;
  return !store::DecodeConversation(text, data) && store::EncodeConversation(data) == text;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Leaves the file at path as a send in place cut short would: its rollback record
// saying the file was `before`, and the file with the closing brackets overwritten by
// the start of a new message.
void CutShortAppend(const std::string& path, const std::string& before) {
  const std::string tail(store::kWrittenTail);
  const std::string torn = before.substr(0, before.size() - tail.size()) + ",\n        {\n            \"id\": \"9";
  // Under the conversation's lock, as the killed send held it: a program that watches
  // the file reads it only once the lock is let go, as after the kill.
  const int lockFd = ::open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lockFd};
  {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << before;  // the same inode from here on
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const std::string dir = path.substr(0, path.rfind('/'));
  // The record first, as the program writes it: any load that sees the torn file sees it.
  std::ofstream(dir + "/.messages.json.rollback", std::ios::binary)
      << "natter rollback\n" << st.st_dev << " " << st.st_ino << " " << before.size() << " " << torn.size() + 200
      << " " << tail.size() << "\n" << tail << "end\n";
  std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << torn;
}

// A send into a file in the written form, once the program has looked at it, changes
// the file in place into the bytes a whole store writes; another program's store by
// rename in between is read, and the next send goes after it.
TEST_F(StoreE2eTest, SendsIntoTheWrittenFormAreAppendedInPlace) {
  tree_.AddContact("amy", WrittenForm(3));
  const std::string file = tree_.PathOf(UserDir("amy") + "/messages.json");
  auto p = Start(tree_);
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitShown(*p, {"amy"}, 0)) << p->ScreenDump();
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("said 2").has_value(); })) << p->ScreenDump();
  // The program looks at the file's form once it is idle after the load.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const ino_t inode = InodeOf(file);
  p->SendKeys("one" + std::string(keys::kEnter));
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("one ").has_value(); })) << p->ScreenDump();
  EXPECT_EQ(InodeOf(file), inode);
  EXPECT_TRUE(InWrittenForm(tree_.Read(UserDir("amy") + "/messages.json")));
  EXPECT_EQ(StoredIds(tree_.Read(UserDir("amy") + "/messages.json")), (std::vector<std::string>{"1", "2", "3", "4"}));

  // Another program stores by rename: a new file, which the next send goes after.
  std::string other = tree_.Read(UserDir("amy") + "/messages.json");
  other.insert(other.size() - std::string(store::kWrittenTail).size(),
               ",{\"id\": \"5\", \"sender\": \"amy\", \"receiver\": \"You\", \"content\": \"" +
                   base64::Encode("from another\n") + "\", \"timestamp\": \"2024-11-05T18:42:07Z\"}");
  tree_.Write(UserDir("amy") + "/.new", other);
  std::filesystem::rename(tree_.PathOf(UserDir("amy") + "/.new"), file);
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("from another").has_value(); })) << p->ScreenDump();
  p->SendKeys("two" + std::string(keys::kEnter));
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("two ").has_value(); })) << p->ScreenDump();
  const std::string after = tree_.Read(UserDir("amy") + "/messages.json");
  EXPECT_EQ(StoredIds(after), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_TRUE(InWrittenForm(after)) << after;
  EXPECT_FALSE(std::filesystem::exists(tree_.PathOf(UserDir("amy") + "/.messages.json.rollback")));
  EXPECT_EQ(p->Stderr(), "");
  EXPECT_TRUE(QuitCleanly(*p));
}

// A send in place that was cut short is put back before anything reads the file: at
// start, the conversation shows as it was, with no error; found by a send, the new
// message follows the conversation as it was.
TEST_F(StoreE2eTest, AnInterruptedSendInPlaceIsPutBack) {
  const std::string before = WrittenForm(2);
  tree_.AddContact("amy", before);
  const std::string file = tree_.PathOf(UserDir("amy") + "/messages.json");
  const std::string record = tree_.PathOf(UserDir("amy") + "/.messages.json.rollback");
  CutShortAppend(file, before);
  ASSERT_FALSE(HasFatalFailure());
  auto p = Start(tree_);
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitShown(*p, {"amy"}, 0)) << p->ScreenDump();
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("said 1").has_value(); })) << p->ScreenDump();
  EXPECT_EQ(tree_.Read(UserDir("amy") + "/messages.json"), before);
  EXPECT_FALSE(std::filesystem::exists(record));

  CutShortAppend(file, before);
  ASSERT_FALSE(HasFatalFailure());
  p->SendKeys("hello" + std::string(keys::kEnter));
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("hello ").has_value(); })) << p->ScreenDump() << p->Stderr();
  const std::string after = tree_.Read(UserDir("amy") + "/messages.json");
  EXPECT_EQ(StoredIds(after), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(after.starts_with(before.substr(0, before.size() - std::string(store::kWrittenTail).size())));
  EXPECT_TRUE(InWrittenForm(after)) << after;
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_EQ(p->Stderr(), "");
  EXPECT_TRUE(QuitCleanly(*p));
}

// The log's lines without the time each starts with ("2006/01/02 15:04:05 ").
std::vector<std::string> LoggedLines(const Program& p) {
  std::vector<std::string> lines = Lines(p.Stderr());
  for (std::string& line : lines) line.erase(0, std::min<size_t>(line.size(), 20));
  return lines;
}

constexpr int kLong = 100000;

// A long conversation shows its end as soon as that is read; the whole file, decoded
// meanwhile, then stands behind it: its counts, the same screen, and a send that
// follows its last message.
TEST_F(StoreE2eTest, ALongConversationShowsItsEndAtOnceAndIsThenLoadedWhole) {
  tree_.AddContact("amy", WrittenForm(kLong));
  tree_.AddContact("bob", WrittenForm(1));
  const std::string file = UserDir("amy") + "/messages.json";
  auto p = Start(tree_);
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitShown(*p, {"amy", "bob"}, 0)) << p->ScreenDump();
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("said 99999").has_value(); })) << p->ScreenDump();
  const std::string firstPaint = p->ScreenDump();
  EXPECT_TRUE(p->Find("said 99998").has_value()) << firstPaint;

  p->SendKeys(keys::kTab);
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("Messages: 100000 (50000").has_value(); }))
      << p->ScreenDump();
  p->SendKeys(keys::kTab);
  ASSERT_TRUE(p->WaitFor([&] { return !p->Find("Messages:").has_value(); })) << p->ScreenDump();
  EXPECT_TRUE(p->WaitFor([&] { return p->ScreenDump() == firstPaint; })) << p->ScreenDump() << firstPaint;

  p->SendKeys("hello" + std::string(keys::kEnter));
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("hello ").has_value(); })) << p->ScreenDump();
  const std::string after = tree_.Read(file);
  const std::vector<std::string> ids = StoredIds(after);
  ASSERT_EQ(ids.size(), static_cast<size_t>(kLong) + 1);
  EXPECT_EQ(ids.back(), std::to_string(kLong + 1));
  EXPECT_TRUE(InWrittenForm(after));
  EXPECT_EQ(p->Stderr(), "");
  EXPECT_TRUE(QuitCleanly(*p));
}

// A long file whose end reads well but which does not decode: its end shows first,
// then the panel and the log are what they are for the same fault in a short file,
// which is decoded whole before anything shows.
TEST_F(StoreE2eTest, ALongConversationThatDoesNotDecodeEndsAsAShortOneDoes) {
  auto broken = [](std::string text) {
    text[text.find("\"sender\"") + 8] = '#';  // the first message's first colon but one
    return text;
  };
  const std::string text = broken(WrittenForm(kLong));
  store::ChatData ignored;
  const std::string logged = "Error parsing JSON: " + store::DecodeConversation(text, ignored).Message();

  FixtureTree shortTree;
  shortTree.AddContact("amy", broken(WrittenForm(3)));
  shortTree.AddContact("bob", WrittenForm(1));
  auto reference = Start(shortTree);
  ASSERT_TRUE(reference);
  ASSERT_TRUE(WaitShown(*reference, {"amy", "bob"}, 0)) << reference->ScreenDump();
  ASSERT_TRUE(reference->WaitFor([&] { return StderrHas(*reference, logged); })) << reference->Stderr();

  tree_.AddContact("amy", text);
  tree_.AddContact("bob", WrittenForm(1));
  auto p = Start(tree_);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor([&] { return StderrHas(*p, logged); })) << p->Stderr() << p->ScreenDump();
  EXPECT_NE(p->TerminalOutput().find("said 99999"), std::string::npos);
  EXPECT_TRUE(p->WaitFor([&] { return p->ScreenDump() == reference->ScreenDump(); }))
      << p->ScreenDump() << reference->ScreenDump();
  EXPECT_EQ(LoggedLines(*p), LoggedLines(*reference));
  EXPECT_EQ(LoggedLines(*p), (std::vector<std::string>{logged}));
  EXPECT_TRUE(QuitCleanly(*p));
  EXPECT_TRUE(QuitCleanly(*reference));
}

// A long conversation beside the selected one is counted once the screen shows, not
// before: messages that then come from its contact are marked as at any size.
TEST_F(StoreE2eTest, ALongConversationBesideTheSelectedOneIsCountedAfterTheFirstPaint) {
  tree_.AddContact("amy", WrittenForm(1));
  tree_.AddContact("zed", WrittenForm(kLong));
  auto p = Start(tree_);
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitShown(*p, {"amy", "zed"}, 0)) << p->ScreenDump();
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("said 0").has_value(); })) << p->ScreenDump();
  // Past the idle look after the first paint (300 ms), with room for a slow build.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (int i = 0; i < 2; ++i)
    ASSERT_FALSE(store::WriteMessageTo(tree_.PathOf(UserDir("zed") + "/messages.json"), "zed", "You",
                                       "late " + std::to_string(i) + "\n", {}));
  ASSERT_TRUE(p->WaitFor([&] { return SlotName(*p, 1) == "zed (2)"; })) << p->ScreenDump();
  EXPECT_EQ(p->Stderr(), "");
  EXPECT_TRUE(QuitCleanly(*p));
}

}  // namespace
}  // namespace e2e
