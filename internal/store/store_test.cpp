#include "internal/store/store.h"

#include "internal/store/codec.h"
#include "internal/store/conversation.h"
#include "internal/store/lockfile.h"
#include "internal/store/paths.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const fs::path kTestdata = CHAT_MESSAGES_TESTDATA;
const std::string kUsers = "configs/servers/default/users/";

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeBytes(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// 2024-11-05T18:42:07.9Z: the fraction must be dropped, not rounded.
system_clock::time_point fixedNow() {
  return sys_days{year{2024} / November / 5} + hours{18} + minutes{42} + seconds{7} +
         milliseconds{900};
}

// Whether line starts with the logger's "yyyy/mm/dd hh:mm:ss " prefix.
bool hasLogPrefix(const std::string& line) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// The log lines written while f runs, each without its date-and-time prefix.
template <typename F>
std::vector<std::string> logsOf(F&& f) {
  testing::internal::CaptureStderr();
  f();
  const std::string out = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    EXPECT_TRUE(hasLogPrefix(l)) << "log line without prefix: " << l;
    lines.push_back(hasLogPrefix(l) ? l.substr(20) : l);
  }
  return lines;
}

// A temporary working directory with an empty contact directory; the test runs inside
// it and the previous working directory comes back afterwards.
class StoreTree : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "store_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    old_ = fs::current_path();
    fs::create_directories(root_ / kUsers);
    fs::current_path(root_);
    options_.now = fixedNow;
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(root_);
  }

  // Makes the contact directory dir, with the fixture as its messages.json if given.
  fs::path contact(const std::string& dir, const char* fixture = nullptr) {
    fs::path d = fs::path(kUsers) / dir;
    fs::create_directories(d);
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

  // What a load or a listing fills, fresh for each test.
  void LoadMessages(std::string_view username) { store::LoadMessages(conversation_, username); }
  void LoadContacts(std::string_view path) { contactsError = store::LoadContacts(path, users); }

  fs::path root_, old_;
  StoreOptions options_;
  Conversation conversation_;
  ChatData& chatData = conversation_.chatData;
  std::string& chatDataFile = conversation_.chatDataFile;
  std::vector<std::string> users;
  errors::Error contactsError;
};

ChatMessage msg(std::string id, std::string sender, std::string receiver, std::string content,
                std::string timestamp) {
  return ChatMessage{std::move(id), std::move(sender), std::move(receiver), std::move(content),
                     std::move(timestamp)};
}

const ChatData kPrevious{{msg("9", "amy", "You", "b2xk", "2020-01-01T00:00:00Z")}};

struct StoreCase {
  const char* name;
  const char* dir;          // contact directory
  const char* initial;      // fixture for its messages.json; nullptr: no file
  const char* username;
  const char* content;
  const char* wantError = nullptr;    // exact error text; nullptr: success
  const char* wantFixture = nullptr;  // the file afterwards; nullptr: see wantLastID
  const char* wantLastID = nullptr;   // with no wantFixture on success: the new message's id
  const char* wantContent = nullptr;  // ... and its content
};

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
      {"name as listed for the path; & escaped; non-ASCII plain", "Tom & Zo\xC3\xAB", nullptr,
       "Tom & Zo\xC3\xAB", "<b>hi</b>\n", nullptr, "amp_non_ascii.json"},
      {"only the last identifier counts", "kestrel", "last_id_x.json", "kestrel", "c\n", nullptr,
       nullptr, "1", "Ywo="},
      {"empty content", "kestrel", nullptr, "kestrel", "", nullptr, nullptr, "1", ""},
      {"a single line feed", "kestrel", nullptr, "kestrel", "\n", nullptr, nullptr, "1", "Cg=="},
      {"identifier stored as a number", "kestrel", "number_id.json", "kestrel", "hello\n",
       "error parsing JSON: cannot decode number into \"id\" of message 1 (a string)"},
      {"malformed file", "kestrel", "malformed.json", "kestrel", "hello\n",
       "error parsing JSON: not one well-formed JSON value: a comma, colon, brace or bracket is "
       "missing, out of place or left over"},
      {"top-level array", "kestrel", "top_level_array.json", "kestrel", "hello\n",
       "error parsing JSON: cannot decode array into a conversation (an object)"},
      {"directory with capitals", "Bob", nullptr, "Bob", "hello\n", nullptr, nullptr, "1",
       "aGVsbG8K"},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = contact(c.dir, c.initial);
    const std::string before = c.initial ? readBytes(kTestdata / c.initial) : "";
    const errors::Error err = WriteMessage(c.username, "You", c.username, c.content, options_);
    const fs::path file = dir / "messages.json";
    if (c.wantError) {
      EXPECT_EQ(err.Message(), c.wantError);
      if (c.initial) EXPECT_EQ(readBytes(file), before);
      else EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_FALSE(err) << err.Message();
      if (c.wantFixture) {
        EXPECT_EQ(readBytes(file), readBytes(kTestdata / c.wantFixture));
      } else {
        ChatData got;
        ASSERT_FALSE(DecodeConversation(readBytes(file), got));
        ASSERT_FALSE(got.Messages.empty());
        EXPECT_EQ(got.Messages.back(), msg(c.wantLastID, "You", c.username, c.wantContent,
                                           "2024-11-05T18:42:07Z"));
      }
    }
    EXPECT_TRUE(strays(dir).empty());
    fs::remove_all(dir);
  }
}

TEST_F(StoreTree, NewFileStartsAsTheEmptyConversation) {
  contact("kestrel");
  std::vector<std::string> written;
  options_.write = [&](int fd, std::string_view text) {
    written.emplace_back(text);
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
               ? errors::Error{}
               : errors::Error::New("short write");
  };
  ASSERT_FALSE(WriteMessage("kestrel", "You", "kestrel", "hello\n", options_));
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
  EXPECT_EQ(WriteMessage("kestrel", "You", "kestrel", "hello\n", options_).Message(),
            "error writing chat file: write " + kUsers +
                "kestrel/messages.json: no space left on device");
  EXPECT_EQ(readBytes(file), before);
  EXPECT_TRUE(strays(dir).empty());

  // The same failure while the file is first created leaves no file at all.
  const fs::path fresh = contact("amy");
  EXPECT_EQ(WriteMessage("amy", "You", "amy", "hello\n", options_).Message(),
            "failed to create chat file: write " + kUsers +
                "amy/messages.json: no space left on device");
  EXPECT_TRUE(fs::is_empty(fresh));
}

// A watch of every conversation file, which has seen `seen` changes so far.
struct CountingWatch : ChangeCounter {
  std::optional<uint64_t> ChangesTo(const std::string&) override { return seen; }
  uint64_t seen = 0;
};

// The loaded conversation stands for its file in a store: trusted, the file is not
// read and the new message goes after the loaded records (here told apart from the
// file's by a copy that differs); not trusted, the file is read as always. Either way
// the records then hold the new file as a load reads it, stamped as the new file.
TEST_F(StoreTree, TheLoadedConversationSparesTheRead) {
  const fs::path file = contact("kestrel", "kestrel_first.json") / "messages.json";
  const std::string path = ChatFilePath("kestrel");
  ChatData onDisk;
  ASSERT_FALSE(DecodeConversation(readBytes(file), onDisk));
  ASSERT_EQ(onDisk.Messages.size(), 1u);
  CountingWatch quiet;
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "not trusted");
    writeBytes(file, EncodeConversation(onDisk));
    Conversation c;
    ASSERT_TRUE(c.Load(path, &quiet).read);
    ASSERT_TRUE(c.Stamped());
    c.chatData = kPrevious;
    if (!trusted) {
      // Written again since, the same bytes: a new stamp, or the watch's count.
      writeBytes(file, EncodeConversation(onDisk));
      ++quiet.seen;
    }
    // The receiver is not valid UTF-8: stored, and read back, as U+FFFD.
    ASSERT_FALSE(c.Store(path, "You", "kest\xffrel", "hello\n", &quiet, options_));
    ChatData stored;
    ASSERT_FALSE(DecodeConversation(readBytes(file), stored));
    EXPECT_EQ(c.chatData, stored);
    const ChatData& base = trusted ? kPrevious : onDisk;
    ASSERT_EQ(stored.Messages.size(), base.Messages.size() + 1);
    EXPECT_EQ(stored.Messages.front(), base.Messages.front());
    EXPECT_EQ(stored.Messages.back().ID, trusted ? "10" : "2");
    EXPECT_EQ(stored.Messages.back().Receiver, "kest\uFFFDrel");
    // Stamped as the new file: the next load reads nothing.
    EXPECT_TRUE(c.Stamped());
    EXPECT_TRUE(c.WrittenFormIs(readBytes(file)));
    EXPECT_FALSE(c.Load(path, &quiet).read);
  }

  // With the file's written form known, the new text is made from those bytes (here
  // told apart by a mark the records do not have) plus the new message alone.
  ChatData marked = kPrevious;
  marked.Messages[0].Content = "bWFyaw==";
  writeBytes(file, EncodeConversation(marked));
  Conversation c;
  ASSERT_TRUE(c.Load(path, &quiet).checkWrittenForm);
  c.CheckWrittenForm(&quiet);
  ASSERT_TRUE(c.WrittenFormIs(EncodeConversation(marked)));
  c.chatData = kPrevious;
  ASSERT_FALSE(c.Store(path, "You", "kestrel", "hello\n", &quiet, options_));
  marked.Messages.push_back(c.chatData.Messages.back());
  EXPECT_EQ(readBytes(file), EncodeConversation(marked));
  EXPECT_TRUE(c.WrittenFormIs(readBytes(file)));

  // A failed store leaves the records as they were, the file untouched, and forgets
  // the stamp and the written form.
  const ChatData before = c.chatData;
  const std::string bytes = readBytes(file);
  StoreOptions failing = options_;
  failing.write = [](int, std::string_view) { return errors::Error::New("no space left on device"); };
  EXPECT_TRUE(c.Store(path, "You", "kestrel", "again\n", &quiet, failing));
  EXPECT_EQ(c.chatData, before);
  EXPECT_EQ(readBytes(file), bytes);
  EXPECT_FALSE(c.Stamped());
  EXPECT_FALSE(c.KnowsWrittenForm());
}

// Anything but a regular file is refused at once, after following links: nothing
// blocks in open(2) (a FIFO), nothing is read without end (/dev/zero), and nothing
// is written into it.
TEST_F(StoreTree, NonRegularFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> make;
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }},
      {"link to a FIFO",
       [](const fs::path& f) {
         ASSERT_EQ(::mkfifo((f.string() + ".fifo").c_str(), 0644), 0);
         fs::create_symlink(f.filename().string() + ".fifo", f);
       }},
      {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
      {"link to /dev/null", [](const fs::path& f) { fs::create_symlink("/dev/null", f); }},
      {"directory", [](const fs::path& f) { fs::create_directory(f); }},
      {"socket",
       [](const fs::path& f) {
         const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(sock, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         const std::string path = f.string();
         ASSERT_LT(path.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(sock);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = contact("kestrel");
    const fs::path file = dir / "messages.json";
    c.make(file);
    if (testing::Test::HasFatalFailure()) return;
    const std::string refused = "open " + kUsers + "kestrel/messages.json: not a regular file";
    chatData = kPrevious;
    chatDataFile = ChatFilePath("kestrel");
    EXPECT_EQ(logsOf([&] { LoadMessages("kestrel"); }),
              std::vector<std::string>{"Error reading chat file: " + refused});
    EXPECT_EQ(chatData, kPrevious);
    EXPECT_EQ(WriteMessage("kestrel", "You", "kestrel", "hi", options_).Message(),
              "error reading chat file: " + refused);
    fs::remove_all(dir);
  }
  // A link to a regular file is read through.
  const fs::path dir = contact("kestrel");
  fs::copy_file(kTestdata / "kestrel_first.json", root_ / "real.json");
  fs::create_symlink(root_ / "real.json", dir / "messages.json");
  EXPECT_TRUE(logsOf([&] { LoadMessages("kestrel"); }).empty());
  EXPECT_EQ(chatData.Messages.size(), 1u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CHAT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CHAT_SANITIZED 1
#endif
#endif

// The process's virtual memory size in bytes, from /proc/self/status.
[[maybe_unused]] size_t virtualSize() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// A conversation file too large for the memory left is an error like any other, for a
// load and for a store: the process goes on.
TEST_F(StoreTree, NoMemoryForTheFileIsAnError) {
#ifdef CHAT_SANITIZED
  GTEST_SKIP() << "a sanitizer reserves more address space than the limit leaves";
#else
  const fs::path dir = contact("kestrel");
  writeBytes(dir / "messages.json", "");
  fs::resize_file(dir / "messages.json", 96u << 20);  // sparse, below the size limit
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    const size_t limit = virtualSize() + (32u << 20);
    const rlimit rl{limit, limit};
    if (limit == 32u << 20 || ::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
    std::string report;
    testing::internal::CaptureStderr();
    LoadMessages("kestrel");
    report = testing::internal::GetCapturedStderr();
    report += WriteMessage("kestrel", "You", "kestrel", "hi", options_).Message();
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string refused = "read " + kUsers + "kestrel/messages.json: cannot allocate memory";
  EXPECT_NE(report.find("Error reading chat file: " + refused + "\n"), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with("error reading chat file: " + refused)) << report;
#endif
}

// A conversation file past the size limit is refused before a byte of it is read.
TEST_F(StoreTree, OversizedFileIsRefusedUnread) {
  const fs::path dir = contact("kestrel");
  const fs::path file = dir / "messages.json";
  writeBytes(file, "");
  fs::resize_file(file, static_cast<uintmax_t>(kMaxConversationBytes) + 1);  // sparse
  const std::string refused = "open " + kUsers + "kestrel/messages.json: file too large";
  chatDataFile.clear();
  EXPECT_EQ(logsOf([&] { LoadMessages("kestrel"); }),
            std::vector<std::string>{"Error reading chat file: " + refused});
  EXPECT_EQ(WriteMessage("kestrel", "You", "kestrel", "hi", options_).Message(),
            "error reading chat file: " + refused);
  EXPECT_EQ(fs::file_size(file), static_cast<uintmax_t>(kMaxConversationBytes) + 1);
}

TEST_F(StoreTree, PermissionsAndLinksSurviveAStore) {
  const fs::path dir = contact("kestrel", "kestrel_first.json");
  const fs::path file = dir / "messages.json";
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_FALSE(WriteMessage("kestrel", "You", "kestrel", "hello\n", options_));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A new file gets 0644 less the file-creation mask.
  const mode_t old = ::umask(027);
  contact("amy");
  const errors::Error err = WriteMessage("amy", "You", "amy", "hello\n", options_);
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(::stat((fs::path(kUsers) / "amy/messages.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A conversation file that is a link stays a link; its target gets the new text.
  const fs::path real = root_ / "elsewhere.json";
  fs::copy_file(kTestdata / "kestrel_first.json", real);
  const fs::path linked = contact("carol") / "messages.json";
  fs::create_symlink(real, linked);
  ASSERT_FALSE(WriteMessage("carol", "You", "kestrel", "hello\n", options_));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(readBytes(real), readBytes(kTestdata / "kestrel_second.json"));
}

// Runs store in a process that may write the conversation file in dir but cannot add a
// file to dir, and returns its error text ("" for success). Permission bits do not stop
// root, so root runs it in a child that gave up root, as the owner of the conversation
// file but not of its directory.
std::string storeInPlace(const fs::path& root, const fs::path& dir,
                         const std::function<errors::Error()>& store) {
  EXPECT_EQ(::chmod(dir.c_str(), 0555), 0);
  constexpr uid_t kNobody = 65534;
  const bool root_user = ::geteuid() == 0;
  if (root_user) {
    EXPECT_EQ(::chmod(root.c_str(), 0755), 0);
    EXPECT_EQ(::chown((dir / "messages.json").c_str(), kNobody, kNobody), 0);
  }
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    if (root_user && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
    const errors::Error err = store();
    const std::string text = err ? "error: " + err.Message() : "ok";
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not give up root";
  ::chmod(dir.c_str(), 0755);
  if (text == "ok") return "";
  EXPECT_TRUE(text.starts_with("error: ")) << text;
  return text.substr(std::min<size_t>(text.size(), 7));
}

TEST_F(StoreTree, ReadOnlyDirectoryWithWritableFile) {
  const fs::path dir = contact("kestrel", "kestrel_first.json");
  EXPECT_EQ(storeInPlace(root_, dir, [&] { return WriteMessage("kestrel", "You", "kestrel", "hello\n", options_); }),
            "");
  EXPECT_EQ(readBytes(dir / "messages.json"), readBytes(kTestdata / "kestrel_second.json"));
}

// Rewriting in place, a write that fails partway leaves the old bytes: the file is
// never left cut off mid-record.
TEST_F(StoreTree, FailedWriteInPlaceLeavesTheOldFile) {
  const fs::path dir = contact("kestrel", "kestrel_second.json");
  const std::string before = readBytes(dir / "messages.json");
  for (size_t written : {size_t{0}, size_t{100}, before.size() + 10}) {
    SCOPED_TRACE(written);
    options_.write = [written](int fd, std::string_view text) {
      (void)!::write(fd, text.data(), std::min(written, text.size()));
      return errors::Error::New("no space left on device");
    };
    EXPECT_EQ(storeInPlace(root_, dir, [&] { return WriteMessage("kestrel", "You", "kestrel", "hello\n", options_); }),
              "error writing chat file: write " + kUsers + "kestrel/messages.json: no space left on device");
    EXPECT_EQ(readBytes(dir / "messages.json"), before);
  }
}

// The same on a real file system that fills up: a 64 KiB tmpfs. Needs the right to
// mount, so it is skipped where that is missing.
TEST_F(StoreTree, FullDiskInPlaceLeavesTheOldFile) {
  const fs::path dir = contact("kestrel");
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (std::system(("mount -t tmpfs -o size=64k tmpfs " + dir.string() + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path dir;
    ~Unmount() { EXPECT_EQ(std::system(("umount " + dir.string()).c_str()), 0); }
  } unmount{dir};
  writeBytes(dir / "messages.json", readBytes(kTestdata / "kestrel_second.json"));
  // Fill the rest of the file system.
  {
    std::ofstream fill(dir / "fill", std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size())) {
    }
  }
  ASSERT_EQ(::chmod((dir / "fill").c_str(), 0644), 0);
  const std::string before = readBytes(dir / "messages.json");
  const std::string longText(8192, 'x');
  std::string err;
  for (int i = 0; i < 10 && err.empty(); ++i)
    err = storeInPlace(root_, dir, [&] { return WriteMessage("kestrel", "You", "kestrel", longText, options_); });
  EXPECT_EQ(err, "error writing chat file: allocate " + kUsers +
                     "kestrel/messages.json: no space left on device");
  EXPECT_EQ(readBytes(dir / "messages.json").substr(0, before.size()), before);
  ChatData data;
  EXPECT_FALSE(DecodeConversation(readBytes(dir / "messages.json"), data));
  // Space freed, the next store goes through.
  fs::remove(dir / "fill");
  EXPECT_EQ(storeInPlace(root_, dir, [&] { return WriteMessage("kestrel", "You", "kestrel", "hi", options_); }), "");
  ASSERT_FALSE(DecodeConversation(readBytes(dir / "messages.json"), data));
  ASSERT_FALSE(data.Messages.empty());
  EXPECT_EQ(data.Messages.back().Content, "aGk=");
}

// A store killed while it writes leaves no temporary file: an unnamed one vanishes
// with the process; a named one (where the file system has no unnamed files) is
// removed by the next store.
TEST_F(StoreTree, KilledStoreLeavesNoTemporaryFile) {
  const fs::path dir = contact("kestrel", "kestrel_first.json");
  const std::string before = readBytes(dir / "messages.json");
  auto killedStore = [&](bool unnamed) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      options_.unnamedTemporary = unnamed;
      options_.write = [](int fd, std::string_view text) {
        (void)!::write(fd, text.data(), text.size() / 2);
        ::raise(SIGKILL);
        return errors::Error::New("not reached");
      };
      (void)WriteMessage("kestrel", "You", "kestrel", "hello\n", options_);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(readBytes(dir / "messages.json"), before);
  };
  killedStore(true);
  EXPECT_TRUE(strays(dir).empty());

  killedStore(false);
  ASSERT_EQ(strays(dir).size(), 1u);  // the named temporary file of the killed store
  ASSERT_FALSE(WriteMessage("kestrel", "You", "kestrel", "hello\n", options_));
  EXPECT_TRUE(strays(dir).empty());
  EXPECT_EQ(readBytes(dir / "messages.json"), readBytes(kTestdata / "kestrel_second.json"));
}

// The ids of the messages in the conversation file at file, in order.
std::vector<std::string> storedIDs(const fs::path& file) {
  ChatData data;
  EXPECT_FALSE(DecodeConversation(readBytes(file), data));
  std::vector<std::string> ids;
  for (const ChatMessage& m : data.Messages) ids.push_back(m.ID);
  return ids;
}

std::vector<std::string> idsUpTo(int n) {
  std::vector<std::string> ids;
  for (int i = 1; i <= n; ++i) ids.push_back(std::to_string(i));
  return ids;
}

ChatData decodedText(const std::string& text) {
  ChatData data;
  EXPECT_FALSE(DecodeConversation(text, data));
  return data;
}

// A store into a file known to be its written form changes it in place (the same
// inode) to exactly the bytes a whole replace writes; any other file is replaced.
TEST_F(StoreTree, AKnownWrittenFormIsAppendedToInPlace) {
  const fs::path file = contact("kestrel", "kestrel_first.json") / "messages.json";
  const std::string path = ChatFilePath("kestrel");
  CountingWatch watch;
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "written form known" : "not known");
    writeBytes(file, readBytes(kTestdata / "kestrel_first.json"));
    Conversation c;
    ASSERT_TRUE(c.Load(path, &watch).read);
    if (known) c.CheckWrittenForm(&watch);
    ASSERT_EQ(c.KnowsWrittenForm(), known);
    struct stat before {}, after {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_FALSE(c.Store(path, "You", "kestrel", "hello\n", &watch, options_));
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(readBytes(file), readBytes(kTestdata / "kestrel_second.json"));
    EXPECT_EQ(after.st_ino == before.st_ino, known);
    EXPECT_TRUE(c.WrittenFormIs(readBytes(file)));
    EXPECT_TRUE(strays(file.parent_path()).empty());
  }

  // Through a link the file cannot change in place: the whole text that replaces it is
  // made from its own bytes and the new message, the same bytes again.
  const fs::path real = root_ / "elsewhere.json";
  writeBytes(real, readBytes(kTestdata / "kestrel_first.json"));
  fs::remove(file);
  fs::create_symlink(real, file);
  Conversation c;
  ASSERT_TRUE(c.Load(path, &watch).read);
  c.CheckWrittenForm(&watch);
  ASSERT_TRUE(c.KnowsWrittenForm());
  ASSERT_FALSE(c.Store(path, "You", "kestrel", "hello\n", &watch, options_));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(readBytes(real), readBytes(kTestdata / "kestrel_second.json"));
  EXPECT_TRUE(c.WrittenFormIs(readBytes(real)));
  EXPECT_FALSE(c.Load(path, &watch).read);
}

// A store killed at any step of an in-place append leaves the old conversation or the
// new one, byte for byte, once the next load or store has looked: before the rollback
// record is gone the old bytes are put back, after it the new ones stand.
TEST_F(StoreTree, AKilledAppendInPlaceLeavesTheOldOrTheNewFile) {
  const fs::path dir = contact("kestrel");
  const fs::path file = dir / "messages.json";
  const std::string path = ChatFilePath("kestrel");
  const std::string oldText = readBytes(kTestdata / "kestrel_first.json");
  const std::string newText = readBytes(kTestdata / "kestrel_second.json");
  // Stores into a copy of kestrel_first.json in place, killed after `step`.
  auto killedAfter = [&](AppendStep step) {
    writeBytes(file, oldText);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CountingWatch watch;
      Conversation c;
      (void)c.Load(path, &watch);
      c.CheckWrittenForm(&watch);
      if (!c.KnowsWrittenForm()) ::_exit(3);
      options_.afterStep = [step](AppendStep now) {
        if (now == step) ::raise(SIGKILL);
      };
      (void)c.Store(path, "You", "kestrel", "hello\n", &watch, options_);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  };
  const std::pair<AppendStep, const char*> steps[] = {
      {AppendStep::kRecordWritten, "record written"}, {AppendStep::kRecordFlushed, "record flushed"},
      {AppendStep::kFileWritten, "file written"},     {AppendStep::kFileFlushed, "file flushed"},
      {AppendStep::kRecordRemoved, "record removed"}};
  for (const auto& [step, name] : steps) {
    SCOPED_TRACE(name);
    const bool done = step == AppendStep::kRecordRemoved;
    // Found by a load: the file is put back before it is read.
    killedAfter(step);
    if (HasFatalFailure()) return;
    EXPECT_EQ(strays(dir).size(), done ? 0u : 1u);
    chatDataFile.clear();
    EXPECT_TRUE(logsOf([&] { LoadMessages("kestrel"); }).empty());
    EXPECT_EQ(readBytes(file), done ? newText : oldText);
    EXPECT_EQ(chatData, decodedText(readBytes(file)));
    EXPECT_TRUE(strays(dir).empty());
    // Found by a store: the new message follows the conversation as it was put back.
    killedAfter(step);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(WriteMessage("kestrel", "You", "kestrel", "hello\n", options_));
    EXPECT_EQ(storedIDs(file), idsUpTo(done ? 3 : 2));
    if (!done) {
      EXPECT_EQ(readBytes(file), newText);
    }
    EXPECT_TRUE(strays(dir).empty());
  }
}

// A rollback record decodes only whole: every shorter prefix of one, and records with
// sizes that cannot be, are refused.
TEST(RollbackRecord, OnlyAWholeRecordDecodes) {
  const RollbackRecord r{2049, 131, 217, 400, "\n    ]\n}"};
  const std::string text = EncodeRollbackRecord(r);
  RollbackRecord back;
  ASSERT_TRUE(DecodeRollbackRecord(text, back));
  EXPECT_EQ(back, r);
  for (size_t n = 0; n < text.size(); ++n) EXPECT_FALSE(DecodeRollbackRecord(text.substr(0, n), back)) << n;
  for (const char* bad : {"natter rollback\n1 2 8 4 0\nend\n",          // the old size past the new
                          "natter rollback\n1 2 3 4 5\n12345end\n",     // more bytes than the old size
                          "natter rollback\n1 2 -3 4 0\nend\n",         // a sign
                          "natter rollback\n1 2 3 4 0 \nend\n",         // a blank too many
                          "natter rollback\n1 2 99999999999999999999 4 0\nend\n",
                          "natter rollback\n1 2 3 4 1\nxyend\n"})       // the bytes' count off
    EXPECT_FALSE(DecodeRollbackRecord(bad, back)) << bad;
}

// A rollback record that is not whole was never acted on, and one for a file another
// program has replaced since does not apply: both are dropped, the file left alone.
TEST_F(StoreTree, ARollbackRecordThatDoesNotApplyIsDropped) {
  const fs::path dir = contact("kestrel", "kestrel_first.json");
  const fs::path file = dir / "messages.json";
  const std::string text = readBytes(file);
  const fs::path record = dir / RollbackRecordName("messages.json");
  writeBytes(record, "natter rollback\n12 34 5");
  LoadMessages("kestrel");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(readBytes(file), text);
  // A whole record, for another inode: the file was replaced by rename since.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const std::string tail = "\n    ]\n}";
  writeBytes(record, "natter rollback\n" + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino + 1) +
                         " 10 20 " + std::to_string(tail.size()) + "\n" + tail + "end\n");
  ASSERT_FALSE(WriteMessage("kestrel", "You", "kestrel", "hello\n", options_));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(readBytes(file), readBytes(kTestdata / "kestrel_second.json"));
}

// Two processes storing at once lose nothing: every store is one whole cycle.
TEST_F(StoreTree, ConcurrentStoresLoseNothing) {
  const fs::path dir = contact("kestrel");
  constexpr int kEach = 200;
  options_.sync = false;
  // What is checked is that nothing is lost; a loaded machine may keep one writer
  // waiting for longer than the usual time-out.
  options_.lockTimeout = std::chrono::seconds(120);
  pid_t pids[2];
  for (pid_t& pid : pids) {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i)
        if (WriteMessage("kestrel", "You", "kestrel", "hi", options_)) ::_exit(1);
      ::_exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(storedIDs(dir / "messages.json"), idsUpTo(2 * kEach));
  EXPECT_TRUE(strays(dir).empty());
}

// A wait for the lock ends when its holder lets go, not at its time-out, and leaves
// the thread's signal mask as it found it.
TEST_F(StoreTree, AWaitForTheLockEndsWhenItIsFree) {
  contact("kestrel", "kestrel_first.json");
  const std::string file = ChatFilePath("kestrel");
  sigset_t before, after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  for (auto mode : {ConversationLock::Mode::kShared, ConversationLock::Mode::kExclusive}) {
    ConversationLock held;
    ASSERT_FALSE(ConversationLock::Acquire(file, ConversationLock::Mode::kExclusive, held));
    std::thread holder([&held] {
      std::this_thread::sleep_for(milliseconds(50));
      held.Release();
    });
    ConversationLock waiting;
    // A time-out far beyond the test's own: only the release can end this wait.
    const errors::Error err = ConversationLock::Acquire(file, mode, waiting, hours(1));
    holder.join();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(waiting.Held());
  }
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int sig = 1; sig < NSIG; ++sig) EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;
}

// A store waits for any other holder of the lock, shared or exclusive, and gives up
// after its time-out with the file untouched. Shared holders do not exclude each other.
TEST_F(StoreTree, StoreWaitsForTheLock) {
  const fs::path dir = contact("kestrel", "kestrel_first.json");
  const std::string file = ChatFilePath("kestrel");
  options_.lockTimeout = milliseconds(20);
  for (auto mode : {ConversationLock::Mode::kShared, ConversationLock::Mode::kExclusive}) {
    ConversationLock held;
    ASSERT_FALSE(ConversationLock::Acquire(file, mode, held));
    ASSERT_TRUE(held.Held());
    EXPECT_EQ(WriteMessage("kestrel", "You", "kestrel", "hello\n", options_).Message(),
              "error locking chat file: lock " + kUsers + "kestrel: timed out");
    EXPECT_EQ(readBytes(dir / "messages.json"), readBytes(kTestdata / "kestrel_first.json"));
    ConversationLock other;
    const errors::Error err =
        ConversationLock::Acquire(file, ConversationLock::Mode::kShared, other, milliseconds(20));
    EXPECT_EQ(!err, mode == ConversationLock::Mode::kShared) << err.Message();
  }
  // Once released (the holders above went out of scope), the store goes through.
  ASSERT_FALSE(WriteMessage("kestrel", "You", "kestrel", "hello\n", options_));
  EXPECT_EQ(readBytes(dir / "messages.json"), readBytes(kTestdata / "kestrel_second.json"));

  // Another program's flock(1) on the directory is the same lock: held until it reads
  // a line from the FIFO "go".
  ASSERT_EQ(::mkfifo("go", 0600), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execlp("flock", "flock", dir.c_str(), "-c", "touch locked; read line < go", nullptr);
    ::_exit(127);
  }
  const auto deadline = steady_clock::now() + seconds(20);
  while (!fs::exists("locked") && steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(fs::exists("locked")) << "flock(1) never took the lock";
  EXPECT_EQ(WriteMessage("kestrel", "You", "kestrel", "hello\n", options_).Message(),
            "error locking chat file: lock " + kUsers + "kestrel: timed out");
  {
    std::ofstream go("go");
    go << "done\n";
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  options_.lockTimeout = kLockTimeout;
  ASSERT_FALSE(WriteMessage("kestrel", "You", "kestrel", "hello\n", options_));
  EXPECT_EQ(storedIDs(dir / "messages.json"), idsUpTo(3));

  // Without the contact's directory there is nothing to lock, and no file to create.
  EXPECT_EQ(WriteMessage("ghost", "You", "ghost", "hi", options_).Message(),
            "failed to create chat file: open " + kUsers + "ghost: no such file or directory");
}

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
  EXPECT_EQ(FormatTimestamp(sys_days{year{2000} / February / 29} + hours{23} + minutes{59} +
                            seconds{59} + microseconds{999999}),
            "2000-02-29T23:59:59Z");
}

TEST_F(StoreTree, LoadContacts) {
  for (const char* d : {"bob", "Amy", "carol", ".cache"}) contact(d);
  writeBytes(fs::path(kUsers) / "notes.txt", "not a contact");
  fs::create_directory_symlink("carol", fs::path(kUsers) / "dave");
  users = {"stale"};
  EXPECT_TRUE(logsOf([&] { LoadContacts("configs/servers/default"); }).empty());
  EXPECT_EQ(users, (std::vector<std::string>{".cache", "Amy", "bob", "carol"}));
  EXPECT_FALSE(contactsError);

  // A trailing slash on the server directory changes nothing.
  LoadContacts("configs/servers/default/");
  EXPECT_EQ(users.size(), 4u);

  fs::remove_all("configs/servers/default/users");
  users = {"stale"};
  EXPECT_EQ(logsOf([&] { LoadContacts("configs/servers/default"); }),
            std::vector<std::string>{"Error reading contacts directory: open "
                                     "configs/servers/default/users: no such file or directory"});
  EXPECT_TRUE(users.empty());
  EXPECT_EQ(contactsError.Message(), "open configs/servers/default/users: no such file or directory");
}

const ChatData kHandwritten{{msg("41", "kestrel", "You", "aGk=", "2024-11-05T18:40:00Z")}};

struct LoadCase {
  const char* name;
  const char* dir;       // contact directory
  const char* fixture;   // its messages.json; nullptr: none
  const char* username;
  bool reload;           // chatData already holds this contact's conversation
  const char* wantLog;   // the one log line; nullptr: none
  enum { Previous, Empty, Handwritten, TwoMessages, InvalidUtf8 } want;
};

TEST_F(StoreTree, LoadMessages) {
  const std::string kestrelFile = kUsers + "kestrel/messages.json";
  const char* kStructure =
      "Error parsing JSON: not one well-formed JSON value: a comma, colon, brace or bracket is "
      "missing, out of place or left over";
  const std::string missing =
      "Error reading chat file: open " + kestrelFile + ": no such file or directory";
  const LoadCase cases[] = {
      {"hand-written file", "kestrel", "handwritten.json", "kestrel", false, nullptr,
       LoadCase::Handwritten},
      {"two messages", "kestrel", "kestrel_second.json", "kestrel", true, nullptr,
       LoadCase::TwoMessages},
      {"invalid UTF-8 in a string reads as U+FFFD", "kestrel", "invalid_utf8.json", "kestrel",
       true, nullptr, LoadCase::InvalidUtf8},
      {"name as listed for the path", "KESTREL", "handwritten.json", "KESTREL", false, nullptr,
       LoadCase::Handwritten},
      {"reload: missing file keeps the conversation", "kestrel", nullptr, "kestrel", true,
       missing.c_str(), LoadCase::Previous},
      {"other contact: missing file shows none", "kestrel", nullptr, "kestrel", false,
       missing.c_str(), LoadCase::Empty},
      {"reload: zero bytes", "kestrel", "zero_bytes.json", "kestrel", true,
       "Error parsing JSON: no JSON value: the text is empty or only blanks", LoadCase::Previous},
      {"other contact: zero bytes", "kestrel", "zero_bytes.json", "kestrel", false,
       "Error parsing JSON: no JSON value: the text is empty or only blanks", LoadCase::Empty},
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
      {"a name that differs in case only is another contact", "bob", "kestrel_first.json", "Bob",
       false,
       "Error reading chat file: open configs/servers/default/users/Bob/messages.json: no such "
       "file or directory",
       LoadCase::Empty},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = contact(c.dir, c.fixture);
    chatData = kPrevious;
    chatDataFile = c.reload ? ChatFilePath(c.username) : ChatFilePath("amy");
    const std::vector<std::string> logs = logsOf([&] { LoadMessages(c.username); });
    EXPECT_EQ(logs, c.wantLog ? std::vector<std::string>{c.wantLog} : std::vector<std::string>{});
    ChatData want;
    switch (c.want) {
      case LoadCase::Previous: want = kPrevious; break;
      case LoadCase::Empty: break;
      case LoadCase::Handwritten: want = kHandwritten; break;
      case LoadCase::InvalidUtf8:
        want = kHandwritten;
        want.Messages[0].Sender += "\xEF\xBF\xBD";
        break;
      case LoadCase::TwoMessages:
        ASSERT_FALSE(DecodeConversation(readBytes(kTestdata / "kestrel_second.json"), want));
        break;
    }
    EXPECT_EQ(chatData, want);
    EXPECT_EQ(chatDataFile, ChatFilePath(c.username));
    fs::remove_all(dir);
  }
}

// A long file that reads as the written form until near its end: what it turns out to
// be there decides, as for any other file.
TEST_F(StoreTree, LoadMessagesOfAFileThatLeavesTheWrittenFormLate) {
  ChatData data;
  for (int i = 0; i < 3000; ++i)
    data.Messages.push_back(msg(std::to_string(i + 1), "kestrel", "You", "aGVsbG8K", "2024-11-05T18:40:00Z"));
  const std::string written = EncodeConversation(data);
  auto lastReplaced = [&](std::string_view from, std::string_view to) {
    std::string s = written;
    s.replace(s.rfind(from), from.size(), to);
    return s;
  };
  const std::string tailless = written.substr(0, written.size() - kWrittenTail.size());
  struct Case {
    const char* name;
    std::string text;
    const char* wantLog;  // nullptr: none; then chatData is the text decoded
  };
  const Case cases[] = {
      {"a byte that is not UTF-8 reads as U+FFFD", lastReplaced("kestrel", "kestre\xFF"), nullptr},
      {"a later key wins", tailless + "\n    ],\n    \"messages\": []\n}", nullptr},
      {"blanks after the end", written + "\n", nullptr},
      {"an identifier as a number",  lastReplaced("\"3000\"", "3000"),
       "Error parsing JSON: cannot decode number into \"id\" of message 3000 (a string)"},
      {"cut short", tailless,
       "Error parsing JSON: not one well-formed JSON value: a comma, colon, brace or bracket is "
       "missing, out of place or left over"},
  };
  const fs::path dir = contact("kestrel");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(dir / "messages.json", c.text);
    chatData = kPrevious;
    chatDataFile = ChatFilePath("kestrel");
    const std::vector<std::string> logs = logsOf([&] { LoadMessages("kestrel"); });
    EXPECT_EQ(logs, c.wantLog ? std::vector<std::string>{c.wantLog} : std::vector<std::string>{});
    ChatData want = kPrevious;
    if (!c.wantLog) {
      ASSERT_FALSE(DecodeConversation(c.text, want));
    }
    EXPECT_EQ(chatData, want);
  }
}

TEST_F(StoreTree, SendThenReload) {
  // The chat panel's sequence: store, then load, twice; chatData follows the file.
  contact("kestrel");
  ASSERT_FALSE(WriteMessage("kestrel", "You", "kestrel", "hello\n", options_));
  LoadMessages("kestrel");
  ASSERT_EQ(chatData.Messages.size(), 1u);
  ASSERT_FALSE(WriteMessage("kestrel", "You", "kestrel", "hello\n", options_));
  LoadMessages("kestrel");
  ChatData want;
  ASSERT_FALSE(DecodeConversation(readBytes(kTestdata / "kestrel_second.json"), want));
  EXPECT_EQ(chatData, want);
}

}  // namespace
}  // namespace store
