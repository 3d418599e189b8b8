#include "internal/tui/conversation_cache.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>

#include "internal/tui/messages.h"

namespace tui {
namespace {

// A change this close before a stamp may be followed by another one with the same
// times: file times come from a coarse clock that lags the real one by a tick.
constexpr int64_t kRacyNs = 100'000'000;

int64_t ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t nowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns(t);
}

}  // namespace

FileStamp stampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

namespace {

// Whether chatData, stamped as c says, is still the file that shows stat st.
bool trusted(Session& s, const ConversationCache& c, const struct stat& st) {
  if (!c.valid || chatDataFile != c.file || !(c.stamp == stampOf(st))) return false;
  if (std::max(c.stamp.mtimeNs, c.stamp.ctimeNs) < c.stampedAtNs - kRacyNs) return true;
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

bool loadConversation(Session& s, std::string_view username) {
  ConversationCache& c = s.conversation;
  const std::string file = ChatFilePath(username);
  // Counted before the stat: a change after it shows as a different count.
  const std::optional<uint64_t> changes = s.live.ChangesTo(file);
  const int64_t at = nowNs();
  struct stat st {};
  const bool regular = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (regular && c.file == file && trusted(s, c, st)) return false;
  c.valid = false;
  ++c.reads;
  // A load into an empty conversation is the file alone; see ConversationCache::fresh.
  const bool fresh = chatDataFile != file || chatData.Messages.empty();
  // Read after the stat: what is read is at least as new as the stamp, so a newer
  // file only costs one more read.
  if (LoadMessagesFrom(file) && regular) {
    c.valid = true;
    c.file = file;
    c.stamp = stampOf(st);
    c.stampedAtNs = at;
    c.counted = changes.has_value();
    c.changes = changes.value_or(0);
    c.fresh = fresh;
  }
  return true;
}

errors::Error storeMessage(Session& s, std::string_view username, std::string_view content) {
  const std::string name(username);
  const std::string file = ChatFilePath(name);
  StoreOptions options;
  StoreOptions::Known known;
  bool stamped = false;
  if (chatDataFile == file) {
    known.data = &chatData;
    known.current = [&](const struct stat& st) {
      return s.conversation.fresh && s.conversation.file == file && trusted(s, s.conversation, st);
    };
    // After the rename: the watcher's count then holds the store's own change.
    known.stored = [&](const struct stat& st) {
      stamp(s, file, st, true);
      stamped = true;
    };
    options.known = &known;
  }
  errors::Error err = WriteMessage(name, "You", name, content, options);
  // Whatever the store did, chatData is the file's only when it said so.
  if (!stamped) s.conversation.valid = false;
  return err;
}

}  // namespace tui
