#include "internal/tui/conversation_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>

#include "internal/tui/messages.h"
#include "pkg/picture_cache/picture_cache.h"
#include "pkg/sys/sys.h"

namespace tui {
namespace {

int64_t ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t nowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns(t);
}

}  // namespace

FileStamp stampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          ns(st.st_mtim), ns(st.st_ctim)};
}

namespace {

// Whether chatData, stamped as c says, is still the file that shows stat st.
bool trusted(Session& s, const ConversationCache& c, const struct stat& st) {
  if (!c.valid || chatDataFile != c.file || !(c.stamp == stampOf(st))) return false;
  // A change this close before the stamp may be followed by another with the same
  // times: file times come from a clock coarser than the real one.
  if (!picture_cache::IsRacy(c.stamp, c.stampedAtNs)) return true;
  // Racy: changed just before the stamp, so a later change may show the same stamp;
  // the watcher would have seen it.
  const std::optional<uint64_t> changes = s.live.ChangesTo(c.file);
  return c.counted && changes && *changes == c.changes;
}

void stamp(Session& s, const std::string& file, const struct stat& st, bool fresh) {
  ConversationCache& c = s.conversation;
  const std::optional<uint64_t> changes = s.live.ChangesTo(file);
  c.valid = true;
  c.file = file;
  c.stamp = stampOf(st);
  c.stampedAtNs = nowNs();
  c.counted = changes.has_value();
  c.changes = changes.value_or(0);
  c.fresh = fresh;
}

}  // namespace

namespace {

// Reads the file at path under the conversation's shared lock when it starts with
// prefix: what follows the prefix goes to rest. False when it cannot be read or does
// not start so. The prefix is compared as it is read, so the file is never held twice.
bool readAfter(const std::string& path, std::string_view prefix, std::string& rest) {
  ConversationLock lock;
  (void)ConversationLock::Acquire(path, ConversationLock::Mode::kShared, lock, kLoadLockTimeout);
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) <= prefix.size()) return false;
  rest.clear();
  // With room for the messages that arrive next, when it is kept as the written form.
  const size_t expected = static_cast<size_t>(st.st_size) - prefix.size();
  rest.reserve(expected + (prefix.empty() ? expected / 16 : 0) + 1);
  char buf[1 << 16];
  size_t at = 0;  // bytes of the file read so far
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    std::string_view got(buf, static_cast<size_t>(n));
    if (at < prefix.size()) {
      const size_t same = std::min(got.size(), prefix.size() - at);
      if (got.substr(0, same) != prefix.substr(at, same)) return false;
      at += same;
      got.remove_prefix(same);
    }
    rest.append(got);
    at += got.size();
  }
  return at > prefix.size();
}

// When the file is chatData's written form (c.bytes) with messages appended, adds them
// to chatData, decoding only those, and extends c.bytes. False, with nothing changed,
// otherwise.
bool loadAppended(ConversationCache& c, const std::string& file) {
  std::string& before = c.bytes;
  const std::string tail(kWrittenTail);
  if (before.size() <= tail.size() || !before.ends_with("}" + tail) || chatData.Messages.empty()) return false;
  const size_t keep = before.size() - tail.size();
  std::string rest;
  if (!readAfter(file, std::string_view(before).substr(0, keep), rest)) return false;
  std::vector<ChatMessage> more;
  if (!DecodeAppended(rest, more)) return false;
  const size_t from = chatData.Messages.size();
  chatData.Messages.insert(chatData.Messages.end(), std::make_move_iterator(more.begin()),
                           std::make_move_iterator(more.end()));
  // Still the written form when the new part is written as the store writes it.
  if (rest == EncodeAppended(chatData.Messages, from) + tail) {
    if (const size_t need = keep + rest.size(); before.capacity() < need) before.reserve(need + need / 16);
    before.resize(keep);
    before.append(rest);
  } else {
    before.clear();
  }
  return true;
}

// Room for the messages that arrive next, so that one more does not move them all
// (and hold them twice) while the file's bytes are held too.
void roomToGrow() {
  std::vector<ChatMessage>& list = chatData.Messages;
  if (list.capacity() - list.size() < 16) list.reserve(MessagesRoom(list.size()));
}

}  // namespace

bool loadConversation(Session& s, std::string_view username) {
  ConversationCache& c = s.conversation;
  const std::string file = ChatFilePath(username);
  // Counted before the stat: a change after it shows as a different count.
  const std::optional<uint64_t> changes = s.live.ChangesTo(file);
  const int64_t at = nowNs();
  struct stat st {};
  const bool regular = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (regular && c.file == file && trusted(s, c, st)) return false;
  const bool same = c.valid && c.file == file && chatDataFile == file && c.fresh;
  c.valid = false;
  ++c.reads;
  // A load into an empty conversation is the file alone; see ConversationCache::fresh.
  bool fresh = chatDataFile != file || chatData.Messages.empty();
  // Read after the stat: what is read is at least as new as the stamp, so a newer
  // file only costs one more read.
  bool loaded = false;
  if (regular && same && !c.bytes.empty() && loadAppended(c, file)) {
    loaded = fresh = true;
  } else {
    c.bytes.clear();
    loaded = LoadMessagesFrom(file);
  }
  if (loaded) roomToGrow();
  if (loaded && c.bytes.empty()) s.live.CheckSoon();
  if (loaded && regular) {
    c.valid = true;
    c.file = file;
    c.stamp = stampOf(st);
    c.stampedAtNs = at;
    c.counted = changes.has_value();
    c.changes = changes.value_or(0);
    c.fresh = fresh;
  }
  if (!c.valid) c.bytes.clear();
  return true;
}

void checkWrittenForm(Session& s) {
  ConversationCache& c = s.conversation;
  if (!c.valid || !c.fresh || !c.bytes.empty() || chatDataFile != c.file) return;
  struct stat st {};
  if (::stat(c.file.c_str(), &st) != 0 || !trusted(s, c, st)) return;
  std::string text;
  if (!readAfter(c.file, {}, text) || !IsWrittenForm(text, chatData)) return;
  // Still that file once read: what was compared is what chatData came from.
  if (::stat(c.file.c_str(), &st) != 0 || !trusted(s, c, st)) return;
  c.bytes = std::move(text);
}

errors::Error storeMessage(Session& s, std::string_view username, std::string_view content) {
  const std::string name(username);
  const std::string file = ChatFilePath(name);
  StoreOptions options;
  StoreOptions::Known known;
  bool stamped = false;
  std::string written;
  if (chatDataFile == file) {
    known.data = &chatData;
    known.current = [&](const struct stat& st) {
      return s.conversation.fresh && s.conversation.file == file && trusted(s, s.conversation, st);
    };
    // After the rename: the watcher's count then holds the store's own change.
    if (!s.conversation.bytes.empty()) known.bytes = &s.conversation.bytes;
    known.written = [&](std::string&& bytes) { written = std::move(bytes); };
    known.stored = [&](const struct stat& st) {
      stamp(s, file, st, true);
      if (!written.empty()) s.conversation.bytes = std::move(written);  // else extended in place
      stamped = true;
    };
    options.known = &known;
  }
  errors::Error err = WriteMessage(name, "You", name, content, options);
  // Whatever the store did, chatData is the file's only when it said so.
  if (!stamped) {
    s.conversation.valid = false;
    s.conversation.bytes.clear();
  }
  return err;
}

}  // namespace tui
