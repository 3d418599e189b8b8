#include "internal/tui/conversation_cache.h"

#include <ctime>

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

bool loadConversation(Session& s, std::string_view username) {
  ConversationCache& c = s.conversation;
  const std::string file = ChatFilePath(username);
  // Counted before the stat: a change after it shows as a different count.
  const std::optional<uint64_t> changes = s.live.ChangesTo(file);
  const int64_t at = nowNs();
  struct stat st {};
  const bool regular = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (regular && c.valid && c.file == file && chatDataFile == file && c.stamp == stampOf(st)) {
    const bool racy = std::max(c.stamp.mtimeNs, c.stamp.ctimeNs) >= c.stampedAtNs - kRacyNs;
    if (!racy || (c.counted && changes && *changes == c.changes)) return false;
  }
  c.valid = false;
  ++c.reads;
  // Read after the stat: what is read is at least as new as the stamp, so a newer
  // file only costs one more read.
  if (LoadMessagesFrom(file) && regular) {
    c.valid = true;
    c.file = file;
    c.stamp = stampOf(st);
    c.stampedAtNs = at;
    c.counted = changes.has_value();
    c.changes = changes.value_or(0);
  }
  return true;
}

}  // namespace tui
