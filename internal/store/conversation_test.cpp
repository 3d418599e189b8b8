// The loaded conversation kept between redraws: whatever path a load or a store
// takes, chatData ends as the file decoded whole would give it.
#include "internal/store/conversation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/store/codec.h"
#include "internal/store/paths.h"
#include "pkg/base64/base64.h"

namespace store {
namespace {

namespace fs = std::filesystem;

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaced by rename, as another writer does.
void replace(const fs::path& p, const std::string& text) {
  std::ofstream(p.string() + ".new", std::ios::binary) << text;
  fs::rename(p.string() + ".new", p);
}

ChatData decoded(const fs::path& p) {
  ChatData d;
  EXPECT_FALSE(DecodeConversation(readBytes(p), d));
  return d;
}

ChatData conversation(int n) {
  ChatData d;
  for (int i = 0; i < n; ++i)
    d.Messages.push_back({std::to_string(i + 1), i % 2 ? "You" : "amy", i % 2 ? "amy" : "You",
                          base64::Encode("m" + std::to_string(i) + "\n"), "2024-11-05T18:42:07Z"});
  return d;
}

class ConversationCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "conversation_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    old_ = fs::current_path();
    fs::current_path(root_);
    fs::create_directories("configs/servers/default/users/amy");
    file_ = fs::absolute(ChatFilePath("amy"));
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(root_);
  }
  // The program's steps on amy's conversation, watched by `changes` (null: no watch).
  bool load() { return c_.Load(ChatFilePath("amy"), changes_).read; }
  errors::Error send(std::string_view text) {
    return c_.Store(ChatFilePath("amy"), "You", "amy", text, changes_);
  }

  fs::path root_, old_, file_;
  Conversation c_;
  ChatData& chatData = c_.chatData;
  std::string& chatDataFile = c_.chatDataFile;
  ChangeCounter* changes_ = nullptr;
};

// A watch that has seen no change to any file.
struct QuietWatch : ChangeCounter {
  std::optional<uint64_t> ChangesTo(const std::string&) override { return 0; }
};

TEST_F(ConversationCacheTest, EveryPathEndsWithTheWholeFileDecoded) {
  replace(file_, EncodeConversation(conversation(3)));
  EXPECT_TRUE(load());
  EXPECT_EQ(chatData, decoded(file_));
  EXPECT_FALSE(c_.KnowsWrittenForm());  // read, not written: its form is not known

  // A store from the decoded copy: the written form of the four messages.
  ASSERT_FALSE(send("hello\n"));
  ChatData four = decoded(file_);
  ASSERT_EQ(four.Messages.size(), 4u);
  EXPECT_EQ(readBytes(file_), EncodeConversation(four));
  EXPECT_EQ(chatData, four);
  EXPECT_TRUE(c_.WrittenFormIs(readBytes(file_)));
  // Once more: made from the bytes known, still the written form.
  ASSERT_FALSE(send("again\n"));
  EXPECT_EQ(readBytes(file_), EncodeConversation(decoded(file_)));
  EXPECT_EQ(chatData, decoded(file_));

  struct Step {
    const char* what;
    std::function<std::string(const std::string&)> change;  // new file from the old
    bool stillWrittenForm;
  };
  const std::string tail(kWrittenTail);
  const Step steps[] = {
      {"another writer appends two",
       [](const std::string&) {
         ChatData more = decoded(ChatFilePath("amy"));
         more.Messages.push_back(conversation(7).Messages[5]);
         more.Messages.push_back(conversation(7).Messages[6]);
         return EncodeConversation(more);
       },
       true},
      {"an element appended in another layout, keys missing",
       [&](const std::string& old) {
         return old.substr(0, old.size() - tail.size()) + ",{\"ID\":\"99\",\"sender\":\"amy\"}" + tail;
       },
       false},
      {"appended after a layout the program did not write", [&](const std::string& old) {
         return old.substr(0, old.size() - tail.size()) + ",\n        {\"id\": \"100\"}" + tail;
       },
       false},
      {"an earlier message changed, the size kept",
       [](const std::string& old) {
         std::string text = old;
         const size_t at = text.find("bTA");  // "m0" in base64
         text.replace(at, 3, "bTE");
         return text;
       },
       false},
      // Not read as appended messages: the later key wins in the file as a whole.
      {"a second \"messages\" key after the array",
       [&](const std::string& old) {
         return old.substr(0, old.size() - tail.size()) + ",{\"id\":\"98\"}], \"messages\": [{\"id\":\"99\"}" + tail;
       },
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // From a state whose written form is known, each time.
    if (!c_.KnowsWrittenForm()) {
      ASSERT_FALSE(send("reset\n"));
      ASSERT_TRUE(c_.KnowsWrittenForm());
    }
    replace(file_, step.change(readBytes(file_)));
    EXPECT_TRUE(load());
    EXPECT_EQ(chatData, decoded(file_));
    EXPECT_EQ(c_.KnowsWrittenForm(), step.stillWrittenForm);
    if (step.stillWrittenForm) {
      EXPECT_TRUE(c_.WrittenFormIs(readBytes(file_)));
    }
  }
  // A malformed file: the conversation stays as it was, and is read again next time.
  const ChatData before = chatData;
  replace(file_, readBytes(file_).substr(0, 40));
  EXPECT_TRUE(load());
  EXPECT_EQ(chatData, before);
  EXPECT_FALSE(c_.Stamped());
  EXPECT_TRUE(load());
}

TEST_F(ConversationCacheTest, AFileInTheWrittenFormIsKnownAfterTheCheck) {
  // Files written just now are trusted only with a watch: it would have seen a later
  // change that kept the size and the times.
  QuietWatch watch;
  changes_ = &watch;
  const ChatData three = conversation(3);
  const std::string written = EncodeConversation(three);
  // The same messages in another layout, and one byte off: not the written form.
  std::string spaced = written;
  for (size_t at = spaced.find("\n    "); at != std::string::npos; at = spaced.find("\n    ", at + 3))
    spaced.replace(at, 5, "\n  ");
  std::string reescaped = written;
  reescaped.replace(reescaped.find("You"), 3, "\\u0059ou");
  struct Case {
    const char* what;
    std::string text;
    bool known;
  } cases[] = {{"written form", written, true},
               {"two-blank indentation", spaced, false},
               {"an escape the store would not write", reescaped, false},
               // Nothing to append after: nothing is kept for it.
               {"the empty conversation", EncodeConversation(ChatData{}), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    chatData = ChatData{};
    chatDataFile.clear();
    replace(file_, c.text);
    EXPECT_TRUE(load());
    ASSERT_EQ(chatData, decoded(file_));
    EXPECT_EQ(IsWrittenForm(c.text, chatData), c.known || chatData.Messages.empty());
    c_.CheckWrittenForm(changes_);
    EXPECT_EQ(c_.KnowsWrittenForm(), c.known);
    if (c.known) {
      EXPECT_TRUE(c_.WrittenFormIs(c.text));
    }
  }
  // Texts that end too soon, inside a message or before the closing brackets, or go on
  // after them, are not the written form of the whole conversation.
  EXPECT_TRUE(IsWrittenForm(written, three));
  EXPECT_FALSE(IsWrittenForm(written.substr(0, written.size() / 2), three));
  EXPECT_FALSE(IsWrittenForm(written.substr(0, written.size() - kWrittenTail.size()), three));
  EXPECT_FALSE(IsWrittenForm(written + "\n", three));
  // The same verdicts for a text handed out in pieces of any size, which sees all of
  // a written form's bytes but its closing brackets.
  for (const size_t piece : {size_t{1}, size_t{7}, written.size() + 1}) {
    SCOPED_TRACE(piece);
    const std::pair<std::string, bool> texts[] = {{written, true},
                                                  {written.substr(0, written.size() / 2), false},
                                                  {written.substr(0, written.size() - kWrittenTail.size()), false},
                                                  {written + "\n", false},
                                                  {reescaped, false}};
    for (const auto& [text, verdict] : texts) {
      std::string_view rest = text;
      const std::function<std::string_view()> next = [&] {
        const std::string_view got = rest.substr(0, piece);
        rest.remove_prefix(got.size());
        return got;
      };
      std::string seen;
      const std::function<void(std::string_view)> see = [&](std::string_view bytes) { seen.append(bytes); };
      EXPECT_EQ(IsWrittenForm(next, three, see), verdict);
      if (verdict) {
        EXPECT_EQ(seen, written.substr(0, written.size() - kWrittenTail.size()));
      }
    }
  }
  // Changed since it was loaded: nothing is learnt.
  chatData = ChatData{};
  chatDataFile.clear();
  replace(file_, written);
  EXPECT_TRUE(load());
  replace(file_, EncodeConversation(conversation(4)));
  c_.CheckWrittenForm(changes_);
  EXPECT_FALSE(c_.KnowsWrittenForm());
}

// A conversation long enough to be loaded from its end first, with senders whose
// escaped text spells the layout's own literals.
ChatData longConversation(int n) {
  ChatData d = conversation(n);
  for (size_t i = 0; i < d.Messages.size(); i += 7)
    d.Messages[i].Sender = std::string(kMessageOpen) + "\"}],\\" + std::string(kWrittenTail);
  return d;
}

ChatData lastOf(const ChatData& d, size_t n) {
  ChatData out;
  out.Messages.assign(d.Messages.end() - static_cast<std::ptrdiff_t>(n), d.Messages.end());
  return out;
}

constexpr size_t kTail = 100;

// The end first, then the whole decode handed over: chatData is the whole file, and a
// send into it appends in place as after any load.
TEST_F(ConversationCacheTest, ALongConversationShowsItsEndFirstThenTheWhole) {
  QuietWatch watch;
  changes_ = &watch;
  const ChatData all = longConversation(20000);
  replace(file_, EncodeConversation(all));
  ASSERT_GE(fs::file_size(file_), static_cast<uintmax_t>(Conversation::kTailFirstBytes));
  const std::string path = ChatFilePath("amy");

  const Conversation::Loaded first = c_.Load(path, changes_, kTail);
  EXPECT_TRUE(first.read && first.partial && !first.checkWrittenForm);
  EXPECT_TRUE(c_.Partial());
  EXPECT_EQ(chatData, lastOf(all, kTail));
  // Kept while the file is the same; a store would not take it for the file.
  EXPECT_FALSE(c_.Load(path, changes_, kTail).read);

  const uint64_t generation = c_.Generation();
  const Conversation::Loaded whole = c_.Complete(DecodeWhole(path, generation));
  EXPECT_TRUE(whole.read && whole.checkWrittenForm && !whole.partial);
  EXPECT_FALSE(c_.Partial());
  EXPECT_EQ(chatData, all);
  EXPECT_TRUE(c_.Stamped());
  // Handed over once only.
  EXPECT_FALSE(c_.Complete(DecodeWhole(path, generation)).read);
  EXPECT_FALSE(c_.Load(path, changes_, kTail).read);

  c_.CheckWrittenForm(changes_);
  EXPECT_TRUE(c_.KnowsWrittenForm());
  ASSERT_FALSE(send("hello\n"));
  EXPECT_EQ(chatData, decoded(file_));
  EXPECT_EQ(chatData.Messages.size(), all.Messages.size() + 1);
}

// Files that are loaded whole at once though a tail is asked for: each gives what a
// load without one gives.
TEST_F(ConversationCacheTest, OnlyALongWrittenFormEndIsReadFirst) {
  QuietWatch watch;
  changes_ = &watch;
  const ChatData all = longConversation(20000);
  const std::string written = EncodeConversation(all);
  std::string compact;
  {
    // The same messages on one line each: valid, not the written form.
    compact = written;
    std::string out;
    for (char c : compact)
      if (c != '\n') out.push_back(c);
    compact = out;
  }
  std::string reordered = written;  // the last message's fields in another order
  {
    const size_t at = reordered.rfind("\"id\": ");
    const size_t end = reordered.find(",", at);
    const std::string id = reordered.substr(at, end - at);
    reordered.erase(at, end - at + 1);
    reordered.insert(reordered.rfind("\n        }"), "," + id);
  }
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {{"short", EncodeConversation(conversation(50))},
               {"fewer messages than the end asks for, in a long file",
                EncodeConversation(ChatData{{{"1", "amy", "You", std::string(3 << 20, 'A'), "2024-11-05T18:42:07Z"}}})},
               {"one line", compact},
               {"a line break after the end", written + "\n"},
               {"the last message's keys in another order", reordered}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    chatData = ChatData{};
    chatDataFile.clear();
    replace(file_, c.text);
    const Conversation::Loaded loaded = c_.Load(ChatFilePath("amy"), changes_, kTail);
    EXPECT_TRUE(loaded.read);
    EXPECT_FALSE(loaded.partial);
    EXPECT_FALSE(c_.Partial());
    EXPECT_EQ(chatData, decoded(file_));
  }
}

// A long file whose end reads as the written form but which does not decode whole:
// once handed over, the conversation is what a load of it leaves, and the next load
// reads it whole.
TEST_F(ConversationCacheTest, ALongConversationThatDoesNotDecodeEndsEmpty) {
  QuietWatch watch;
  changes_ = &watch;
  const ChatData all = longConversation(20000);
  std::string text = EncodeConversation(all);
  text[text.find("\"sender\"") - 1] = '#';  // near the start
  replace(file_, text);
  const std::string path = ChatFilePath("amy");
  ASSERT_TRUE(c_.Load(path, changes_, kTail).partial);
  EXPECT_EQ(chatData, lastOf(all, kTail));
  WholeLoad whole = DecodeWhole(path, c_.Generation());
  EXPECT_FALSE(whole.ok);
  ChatData general;
  EXPECT_EQ(whole.logLine, "Error parsing JSON: " + DecodeConversation(text, general).Message());
  const Conversation::Loaded done = c_.Complete(std::move(whole));
  EXPECT_TRUE(done.read && !done.checkWrittenForm);
  EXPECT_EQ(chatData, ChatData{});
  EXPECT_EQ(chatDataFile, path);
  EXPECT_FALSE(c_.Stamped());
  const Conversation::Loaded again = c_.Load(path, changes_, kTail);
  EXPECT_TRUE(again.read);
  EXPECT_FALSE(again.partial);
  EXPECT_EQ(chatData, ChatData{});
}

// What makes the end alone stale: a send (which reads the whole file), and another
// writer's change (loaded anew). A whole decode for a load before that is not used.
TEST_F(ConversationCacheTest, AWholeDecodeForAnEarlierLoadIsNotUsed) {
  QuietWatch watch;
  changes_ = &watch;
  const ChatData all = longConversation(20000);
  replace(file_, EncodeConversation(all));
  const std::string path = ChatFilePath("amy");
  ASSERT_TRUE(c_.Load(path, changes_, kTail).partial);
  const uint64_t before = c_.Generation();
  ASSERT_FALSE(send("hi\n"));
  EXPECT_FALSE(c_.Partial());
  EXPECT_EQ(chatData, decoded(file_));
  EXPECT_EQ(chatData.Messages.size(), all.Messages.size() + 1);
  EXPECT_FALSE(c_.Complete(DecodeWhole(path, before)).read);
  EXPECT_EQ(chatData.Messages.size(), all.Messages.size() + 1);

  chatData = ChatData{};
  chatDataFile.clear();
  ASSERT_TRUE(c_.Load(path, changes_, kTail).partial);
  const uint64_t first = c_.Generation();
  ChatData more = all;
  more.Messages.push_back({"20001", "amy", "You", base64::Encode("late\n"), "2024-11-05T18:42:08Z"});
  replace(file_, EncodeConversation(more));
  ASSERT_TRUE(c_.Load(path, changes_, kTail).partial);
  EXPECT_EQ(chatData, lastOf(more, kTail));
  EXPECT_FALSE(c_.Complete(DecodeWhole(path, first)).read);
  EXPECT_TRUE(c_.Partial());
  EXPECT_TRUE(c_.Complete(DecodeWhole(path, c_.Generation())).read);
  EXPECT_EQ(chatData, more);
}

}  // namespace
}  // namespace store
