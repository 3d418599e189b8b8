/*
 * Checks how chat messages are stored, numbered, time-stamped and loaded, using real files in a
 * temporary tree. The StoreTree fixture makes that tree the working directory, because the paths
 * under test are relative, and resets the globals users, chatData and chatDataFile that the load
 * functions fill. A test places a fixture file in a contact directory, calls the function, then
 * compares bytes on disk, error text, captured log lines or those globals with what it expects.
 * Store options fix the clock and let some tests replace the write step to record it or make it
 * fail.
 */
#include "internal/tui/messages.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Has to be an absolute path, since StoreTree changes the working directory before fixtures are
// read through it.
const fs::path kTestdata = CHAT_MESSAGES_TESTDATA;
// Relative, with a trailing slash, so that appending "kestrel/messages.json" gives the exact path
// text expected in error messages.
const std::string kUsers = "configs/servers/default/users/";

// A file that cannot be opened reads as an empty string, the same as a file of zero bytes.
std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  // Inserting an empty buffer sets failbit on s, which does no harm because just str() is used
  // afterwards.
  s << in.rdbuf();
  return s.str();
}

// The stream is flushed and closed on return, so the text is in the file before the code under
// test looks at it.
void writeBytes(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// 2024-11-05T18:42:07.9Z: the fraction must be dropped, not rounded.
system_clock::time_point fixedNow() {
  // sys_days counts in UTC, so this instant does not depend on the machine's time zone.
  return sys_days{year{2024} / November / 5} + hours{18} + minutes{42} + seconds{7} +
         milliseconds{900};
}

// Whether line starts with the logger's "yyyy/mm/dd hh:mm:ss " prefix.
bool hasLogPrefix(const std::string& line) {
  // A 'd' stands for one digit and the other characters stand for themselves. The shape is 20
  // characters long, the length logsOf cuts off.
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  // Checked first so that the loop can index line up to the length of the shape.
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    // For example, a date written "2024-11-05" fails at index 4, where '-' is found instead of
    // '/'.
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// The log lines written while f runs, each without its date-and-time prefix.
template <typename F>
std::vector<std::string> logsOf(F&& f) {
  // f has to return normally, because the capture lasts until GetCapturedStderr is called.
  testing::internal::CaptureStderr();
  f();
  const std::string out = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::istringstream in(out);
  // getline yields no extra empty line after the last line feed, so a run that logs nothing gives
  // an empty vector.
  for (std::string l; std::getline(in, l);) {
    // EXPECT and not ASSERT: ASSERT returns without a value, which does not compile in a function
    // returning a vector.
    EXPECT_TRUE(hasLogPrefix(l)) << "log line without prefix: " << l;
    // A line without the prefix is kept whole, so it still appears in the caller's comparison.
    lines.push_back(hasLogPrefix(l) ? l.substr(20) : l);
  }
  return lines;
}

// A temporary working directory with an empty contact directory; the test runs inside
// it and the previous working directory comes back afterwards.
class StoreTree : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "messages_test.XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs tmpl's own writable buffer, and root_ can be
    // set only after it.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Has to be read before the working directory changes, as TearDown returns to it.
    old_ = fs::current_path();
    fs::create_directories(root_ / kUsers);
    fs::current_path(root_);
    // These globals outlive a test, so values left by an earlier one in the same process would
    // otherwise show up here.
    users.clear();
    chatData = ChatData{};
    chatDataFile.clear();
    options_.now = fixedNow;
  }
  void TearDown() override {
    // Leaves the tree before deleting it, so the process is not left in a directory that no longer
    // exists.
    fs::current_path(old_);
    fs::remove_all(root_);
  }

  // Makes the contact directory dir, with the fixture as its messages.json if given.
  fs::path contact(const std::string& dir, const char* fixture = nullptr) {
    // The returned path is relative and holds only while the working directory is root_.
    fs::path d = fs::path(kUsers) / dir;
    fs::create_directories(d);
    // copy_file throws if the target exists, so a contact's directory must be removed before a
    // fixture is placed there again.
    if (fixture) fs::copy_file(kTestdata / fixture, d / "messages.json");
    return d;
  }

  // The names in dir other than messages.json: temporary files left behind.
  static std::vector<std::string> strays(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != "messages.json") names.push_back(e.path().filename());
    return names;
  }

  fs::path root_, old_;
  // Passed to WriteMessage. A test that wants to record or fail the writes sets the write member
  // before the call.
  StoreOptions options_;
};

ChatMessage msg(std::string id, std::string sender, std::string receiver, std::string content,
                std::string timestamp) {
  return ChatMessage{std::move(id), std::move(sender), std::move(receiver), std::move(content),
                     std::move(timestamp)};
}

// Expectations are tried in order: wantError, then wantFixture, then the last message. A
// successful case without wantFixture must set both wantLastID and wantContent, because strings
// are built from them and a null pointer is not allowed there.
struct StoreCase {
  const char* name;
  // Given apart from username, so a case can have a directory whose spelling differs from the
  // lower-cased name that the store looks for.
  const char* dir;          // contact directory
  const char* initial;      // fixture for its messages.json; nullptr: no file
  const char* username;
  const char* content;
  const char* wantError = nullptr;    // exact error text; nullptr: success
  const char* wantFixture = nullptr;  // the file afterwards; nullptr: see wantLastID
  const char* wantLastID = nullptr;   // with no wantFixture on success: the new message's id
  const char* wantContent = nullptr;  // ... and its content
};

// Six starting states (no file, the 22-byte file, zero bytes, {}, null and a null message list)
// must all end as the same bytes, kestrel_first.json. Stored content is Base64, so "\n" is
// expected as "Cg==".
TEST_F(StoreTree, WriteMessage) {
  const StoreCase cases[] = {
      {"first message creates the file", "kestrel", nullptr, "kestrel", "hello\n", nullptr,
       "kestrel_first.json"},
      {"fresh 22-byte file", "kestrel", "empty_conversation.json", "kestrel", "hello\n", nullptr,
       "kestrel_first.json"},
      {"second message", "kestrel", "kestrel_first.json", "kestrel", "hello\n", nullptr,
       "kestrel_second.json"},
      {"zero bytes is an empty conversation", "kestrel", "zero_bytes.json", "kestrel", "hello\n",
       nullptr, "kestrel_first.json"},
      {"{} gives identifier 1", "kestrel", "empty_object.json", "kestrel", "hello\n", nullptr,
       "kestrel_first.json"},
      {"top-level null", "kestrel", "null.json", "kestrel", "hello\n", nullptr,
       "kestrel_first.json"},
      {"messages null", "kestrel", "messages_null.json", "kestrel", "hello\n", nullptr,
       "kestrel_first.json"},
      {"hand-written file is rewritten in the written form", "kestrel", "handwritten.json",
       "kestrel", "hello\n", nullptr, "handwritten_rewritten.json"},
      {"name lower-cased for the path; & escaped; non-ASCII plain", "tom & zo\xC3\xAB", nullptr,
       "Tom & Zo\xC3\xAB", "<b>hi</b>\n", nullptr, "amp_non_ascii.json"},
      {"only the last identifier counts", "kestrel", "last_id_x.json", "kestrel", "c\n", nullptr,
       nullptr, "1", "Ywo="},
      {"empty content", "kestrel", nullptr, "kestrel", "", nullptr, nullptr, "1", ""},
      {"a single line feed", "kestrel", nullptr, "kestrel", "\n", nullptr, nullptr, "1", "Cg=="},
      {"identifier stored as a number", "kestrel", "number_id.json", "kestrel", "hello\n",
       "error parsing JSON: cannot decode number into \"id\" of message 1 (a string)"},
      {"malformed file", "kestrel", "malformed.json", "kestrel", "hello\n",
       "error parsing JSON: The JSON document has an improper structure: missing or superfluous "
       "commas, braces, missing keys, etc."},
      {"top-level array", "kestrel", "top_level_array.json", "kestrel", "hello\n",
       "error parsing JSON: cannot decode array into a conversation (an object)"},
      {"directory with capitals", "Bob", nullptr, "Bob", "hello\n",
       "failed to create chat file: open configs/servers/default/users/bob/messages.json: no such "
       "file or directory"},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = contact(c.dir, c.initial);
    // The file is a plain copy of the fixture, so the fixture's bytes are also the file's bytes
    // before the store.
    const std::string before = c.initial ? readBytes(kTestdata / c.initial) : "";
    const errors::Error err = WriteMessage(c.username, "You", c.username, c.content, options_);
    const fs::path file = dir / "messages.json";
    if (c.wantError) {
      EXPECT_EQ(err.Message(), c.wantError);
      // A failed store must leave an existing file byte for byte as it was, and must not create
      // one where there was none.
      if (c.initial) EXPECT_EQ(readBytes(file), before);
      else EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_FALSE(err) << err.Message();
      if (c.wantFixture) {
        // Comparing bytes and not decoded messages also fixes the layout and escaping of the
        // written file.
        EXPECT_EQ(readBytes(file), readBytes(kTestdata / c.wantFixture));
      } else {
        ChatData got;
        ASSERT_FALSE(DecodeConversation(readBytes(file), got));
        // Stops here on an empty list, because back() on an empty vector is undefined.
        ASSERT_FALSE(got.Messages.empty());
        EXPECT_EQ(got.Messages.back(), msg(c.wantLastID, "You", c.username, c.wantContent,
                                           "2024-11-05T18:42:07Z"));
      }
    }
    // Checked after failures as well as successes: neither may leave a temporary file behind.
    EXPECT_TRUE(strays(dir).empty());
    // Lets the next case use the same contact name from a clean state.
    fs::remove_all(dir);
  }
}

// Creating a conversation takes two writes: first the empty conversation, then the one holding the
// message.
TEST_F(StoreTree, NewFileStartsAsTheEmptyConversation) {
  contact("kestrel");
  std::vector<std::string> written;
  // Records the text but still writes it to fd, so the store goes on working with a real file.
  options_.write = [&](int fd, std::string_view text) {
    // Copied into a string, because the view need not stay valid after the call.
    written.emplace_back(text);
    // The cast to ssize_t keeps the comparison signed, so both a short count and -1 turn into an
    // error.
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
               ? errors::Error{}
               : errors::Error::New("short write");
  };
  ASSERT_FALSE(WriteMessage("kestrel", "You", "kestrel", "hello\n", options_));
  // Asserted before indexing, so a wrong number of writes fails here and not with an out-of-range
  // access.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], readBytes(kTestdata / "empty_conversation.json"));
  EXPECT_EQ(written[1], readBytes(kTestdata / "kestrel_first.json"));
}

TEST_F(StoreTree, FailedWriteLeavesTheOldFile) {
  const fs::path dir = contact("kestrel", "kestrel_first.json");
  const fs::path file = dir / "messages.json";
  const std::string before = readBytes(file);
  // Half the text reaches the disk, then the disk is full.
  options_.write = [](int fd, std::string_view text) {
    (void)!::write(fd, text.data(), text.size() / 2);
    return errors::Error::New("no space left on device");
  };
  // The error must name the conversation file itself, not a temporary file beside it.
  EXPECT_EQ(WriteMessage("kestrel", "You", "kestrel", "hello\n", options_).Message(),
            "error writing chat file: write " + kUsers +
                "kestrel/messages.json: no space left on device");
  EXPECT_EQ(readBytes(file), before);
  EXPECT_TRUE(strays(dir).empty());

  // The same failure while the file is first created leaves no file at all.
  const fs::path fresh = contact("amy");
  // The same write error gets a different opening, which tells a failed creation apart from a
  // failed update.
  EXPECT_EQ(WriteMessage("amy", "You", "amy", "hello\n", options_).Message(),
            "failed to create chat file: write " + kUsers +
                "amy/messages.json: no space left on device");
  // An empty directory rules out both a partial messages.json and a stray temporary file.
  EXPECT_TRUE(fs::is_empty(fresh));
}

TEST_F(StoreTree, UnreadableFileIsReported) {
  // A directory in the file's place makes reading fail even for root, whom permission bits would
  // not stop.
  fs::create_directories(fs::path(kUsers) / "kestrel/messages.json");
  EXPECT_EQ(WriteMessage("kestrel", "You", "kestrel", "hi", options_).Message(),
            "error reading chat file: read " + kUsers + "kestrel/messages.json: is a directory");
}

TEST_F(StoreTree, PermissionsAndLinksSurviveAStore) {
  const fs::path dir = contact("kestrel", "kestrel_first.json");
  const fs::path file = dir / "messages.json";
  // 0640 differs from the usual mode of a new file, so a store that replaced the file without
  // copying its mode would be noticed.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_FALSE(WriteMessage("kestrel", "You", "kestrel", "hello\n", options_));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A new file gets 0644 less the file-creation mask.
  const mode_t old = ::umask(027);
  contact("amy");
  // The result is kept and asserted after the mask is restored, since an early return here would
  // leave the whole process with the changed mask.
  const errors::Error err = WriteMessage("amy", "You", "amy", "hello\n", options_);
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(::stat((fs::path(kUsers) / "amy/messages.json").c_str(), &st), 0);
  // 0644 without the bits of 027: the group keeps 4, as 027 takes just its write bit, and others
  // drop from 4 to 0.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A conversation file that is a link stays a link; its target gets the new text.
  const fs::path real = root_ / "elsewhere.json";
  fs::copy_file(kTestdata / "kestrel_first.json", real);
  const fs::path linked = contact("carol") / "messages.json";
  // The target is built from root_, because a relative link target would be resolved from the
  // link's own directory.
  fs::create_symlink(real, linked);
  // The file belongs to carol but the receiver is kestrel, so the outcome can be compared with
  // kestrel_second.json directly.
  ASSERT_FALSE(WriteMessage("carol", "You", "kestrel", "hello\n", options_));
  EXPECT_TRUE(fs::is_symlink(linked));
  // Reads the target and not the link, which shows that the text went through the link.
  EXPECT_EQ(readBytes(real), readBytes(kTestdata / "kestrel_second.json"));
}

TEST_F(StoreTree, ReadOnlyDirectoryWithWritableFile) {
  const fs::path dir = contact("kestrel", "kestrel_first.json");
  // Mode 0555 forbids creating or renaming entries here, so the store has to succeed by writing
  // into the existing file. The mode is put back before the final checks so that the tree can be
  // deleted.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  errors::Error err;
  if (::geteuid() != 0) {
    err = WriteMessage("kestrel", "You", "kestrel", "hello\n", options_);
  } else {
    // Permission bits do not stop root: the store runs in a child that gave up root,
    // as the owner of the conversation file but not of its directory.
    constexpr uid_t kNobody = 65534;
    // mkdtemp creates the directory with mode 0700, which would keep the child's new user from
    // reaching anything below it.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(::chown((dir / "messages.json").c_str(), kNobody, kNobody), 0);
    // Giving up root cannot be undone within a process, so a child does it and the parent keeps
    // the rights it needs for cleaning up.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first, because after setuid the process may no longer change it. Status 3
      // is kept for this failure, apart from 1 for a failed store.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
      const errors::Error childErr = WriteMessage("kestrel", "You", "kestrel", "hello\n", options_);
      // The error object lives in the child's memory, so its text goes to standard error and the
      // parent sees just the exit status.
      if (childErr) (void)!::write(STDERR_FILENO, childErr.Message().data(), childErr.Message().size());
      ::_exit(childErr ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status and fails here.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not give up root";
    if (WEXITSTATUS(status) != 0) err = errors::Error::New("the store failed in the child");
  }
  ::chmod(dir.c_str(), 0755);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(readBytes(dir / "messages.json"), readBytes(kTestdata / "kestrel_second.json"));
}

// One leading sign and the digits 0-9 are accepted, without spaces, and the value must fit a
// signed 64-bit integer; otherwise numbering starts at "1". After 9223372036854775807 comes
// 9223372036854775808, which is itself out of range, so the identifier after that is "1" again.
TEST(NextID, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"7", "8"}, {"007", "8"}, {"+7", "8"}, {"-3", "-2"}, {"-1", "0"}, {"-0", "1"},
      {"0", "1"}, {"41", "42"}, {"7a", "1"}, {" 7", "1"}, {"7 ", "1"}, {"", "1"}, {"x", "1"},
      {"+", "1"}, {"-", "1"}, {"+-7", "1"}, {"1_000", "1"}, {"0x10", "1"}, {"1.0", "1"},
      {"٣", "1"},  // digits other than 0-9 are not digits here
      {"9223372036854775806", "9223372036854775807"},
      {"9223372036854775807", "9223372036854775808"},  // no overflow past the largest
      {"9223372036854775808", "1"},                    // outside the range: no number
      {"-9223372036854775808", "-9223372036854775807"},
      {"-9223372036854775809", "1"},
      {"00000000000000000000000000000041", "42"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NextID(in), want) << "after \"" << in << "\"";
}

TEST(FormatTimestamp, UtcWholeSeconds) {
  EXPECT_EQ(FormatTimestamp(fixedNow()), "2024-11-05T18:42:07Z");
  EXPECT_EQ(FormatTimestamp(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  // Rounding 59.999999 seconds up would carry through minute, hour and day into 1 March, so
  // truncation is easy to see here.
  EXPECT_EQ(FormatTimestamp(sys_days{year{2000} / February / 29} + hours{23} + minutes{59} +
                            seconds{59} + microseconds{999999}),
            "2000-02-29T23:59:59Z");
}

TEST_F(StoreTree, LoadContacts) {
  for (const char* d : {"bob", "Amy", "carol", ".cache"}) contact(d);
  writeBytes(fs::path(kUsers) / "notes.txt", "not a contact");
  // The target is resolved from the link's own directory, so dave leads to users/carol. The link
  // is not listed as a contact, though it points to a directory.
  fs::create_directory_symlink("carol", fs::path(kUsers) / "dave");
  // The old entry must be gone afterwards, which shows that the list is replaced and not appended
  // to.
  users = {"stale"};
  EXPECT_TRUE(logsOf([] { LoadContacts("configs/servers/default"); }).empty());
  // The order is by byte value: '.' before capitals, capitals before small letters, hence "Amy"
  // before "bob".
  EXPECT_EQ(users, (std::vector<std::string>{".cache", "Amy", "bob", "carol"}));

  // A trailing slash on the server directory changes nothing.
  LoadContacts("configs/servers/default/");
  EXPECT_EQ(users.size(), 4u);

  fs::remove_all("configs/servers/default/users");
  // Set again to show that a failed read empties the list and does not keep the old names.
  users = {"stale"};
  EXPECT_EQ(logsOf([] { LoadContacts("configs/servers/default"); }),
            std::vector<std::string>{"Error reading contacts directory: open "
                                     "configs/servers/default/users: no such file or directory"});
  EXPECT_TRUE(users.empty());
}

// Stands for what was on screen before a load; the cases wanting Previous must find it unchanged.
const ChatData kPrevious{{msg("9", "amy", "You", "b2xk", "2020-01-01T00:00:00Z")}};
const ChatData kHandwritten{{msg("41", "kestrel", "You", "aGk=", "2024-11-05T18:40:00Z")}};

struct LoadCase {
  const char* name;
  const char* dir;       // contact directory
  const char* fixture;   // its messages.json; nullptr: none
  const char* username;
  // Decides what a failed load leaves behind: the old conversation on a reload, an empty one after
  // a change of contact.
  bool reload;           // chatData already holds this contact's conversation
  const char* wantLog;   // the one log line; nullptr: none
  enum { Previous, Empty, Handwritten, TwoMessages, InvalidUtf8 } want;
};

TEST_F(StoreTree, LoadMessages) {
  const std::string kestrelFile = kUsers + "kestrel/messages.json";
  const char* kStructure =
      "Error parsing JSON: The JSON document has an improper structure: missing or superfluous "
      "commas, braces, missing keys, etc.";
  // Must outlive the table, whose cases hold pointers from its c_str().
  const std::string missing =
      "Error reading chat file: open " + kestrelFile + ": no such file or directory";
  // On a reload, {} and null leave the list alone, while a null message list empties it. Zero
  // bytes are an error here, although WriteMessage takes them as an empty conversation.
  const LoadCase cases[] = {
      {"hand-written file", "kestrel", "handwritten.json", "kestrel", false, nullptr,
       LoadCase::Handwritten},
      {"two messages", "kestrel", "kestrel_second.json", "kestrel", true, nullptr,
       LoadCase::TwoMessages},
      {"invalid UTF-8 in a string reads as U+FFFD", "kestrel", "invalid_utf8.json", "kestrel",
       true, nullptr, LoadCase::InvalidUtf8},
      {"name lower-cased for the path", "kestrel", "handwritten.json", "KESTREL", false, nullptr,
       LoadCase::Handwritten},
      {"reload: missing file keeps the conversation", "kestrel", nullptr, "kestrel", true,
       missing.c_str(), LoadCase::Previous},
      {"other contact: missing file shows none", "kestrel", nullptr, "kestrel", false,
       missing.c_str(), LoadCase::Empty},
      {"reload: zero bytes", "kestrel", "zero_bytes.json", "kestrel", true,
       "Error parsing JSON: Empty: no JSON found", LoadCase::Previous},
      {"other contact: zero bytes", "kestrel", "zero_bytes.json", "kestrel", false,
       "Error parsing JSON: Empty: no JSON found", LoadCase::Empty},
      {"reload: malformed", "kestrel", "malformed.json", "kestrel", true, kStructure,
       LoadCase::Previous},
      {"reload: {} keeps the list", "kestrel", "empty_object.json", "kestrel", true, nullptr,
       LoadCase::Previous},
      {"other contact: {}", "kestrel", "empty_object.json", "kestrel", false, nullptr,
       LoadCase::Empty},
      {"reload: null changes nothing", "kestrel", "null.json", "kestrel", true, nullptr,
       LoadCase::Previous},
      {"reload: messages null empties", "kestrel", "messages_null.json", "kestrel", true, nullptr,
       LoadCase::Empty},
      {"reload: top-level array", "kestrel", "top_level_array.json", "kestrel", true,
       "Error parsing JSON: cannot decode array into a conversation (an object)",
       LoadCase::Previous},
      {"reload: identifier as a number", "kestrel", "number_id.json", "kestrel", true,
       "Error parsing JSON: cannot decode number into \"id\" of message 1 (a string)",
       LoadCase::Previous},
      {"directory with capitals is looked for in lower case", "Bob", "kestrel_first.json", "Bob",
       false,
       "Error reading chat file: open configs/servers/default/users/bob/messages.json: no such "
       "file or directory",
       LoadCase::Empty},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = contact(c.dir, c.fixture);
    chatData = kPrevious;
    // chatDataFile says which file chatData came from, so pointing it at amy's file turns the load
    // into a change of contact.
    chatDataFile = c.reload ? ChatFilePath(c.username) : ChatFilePath("amy");
    const std::vector<std::string> logs = logsOf([&] { LoadMessages(c.username); });
    // The whole list is compared, so a second log line would fail the case too.
    EXPECT_EQ(logs, c.wantLog ? std::vector<std::string>{c.wantLog} : std::vector<std::string>{});
    ChatData want;
    switch (c.want) {
      case LoadCase::Previous: want = kPrevious; break;
      case LoadCase::Empty: break;
      case LoadCase::Handwritten: want = kHandwritten; break;
      case LoadCase::InvalidUtf8:
        want = kHandwritten;
        // The expected sender ends in U+FFFD, which is EF BF BD in UTF-8.
        want.Messages[0].Sender += "\xEF\xBF\xBD";
        break;
      case LoadCase::TwoMessages:
        // The expected value comes from DecodeConversation, so this case tests what LoadMessages
        // does with the result, not the decoding.
        ASSERT_FALSE(DecodeConversation(readBytes(kTestdata / "kestrel_second.json"), want));
        break;
    }
    EXPECT_EQ(chatData, want);
    // Holds after failures as well, so the next load of this contact counts as a reload.
    EXPECT_EQ(chatDataFile, ChatFilePath(c.username));
    fs::remove_all(dir);
  }
}

TEST_F(StoreTree, SendThenReload) {
  // The chat panel's sequence: store, then load, twice; chatData follows the file.
  contact("kestrel");
  ASSERT_FALSE(WriteMessage("kestrel", "You", "kestrel", "hello\n", options_));
  LoadMessages("kestrel");
  ASSERT_EQ(chatData.Messages.size(), 1u);
  ASSERT_FALSE(WriteMessage("kestrel", "You", "kestrel", "hello\n", options_));
  // Now a reload, since chatDataFile already names this file; the list must match the file and not
  // grow by the messages already shown.
  LoadMessages("kestrel");
  ChatData want;
  ASSERT_FALSE(DecodeConversation(readBytes(kTestdata / "kestrel_second.json"), want));
  EXPECT_EQ(chatData, want);
}

}  // namespace
}  // namespace tui
