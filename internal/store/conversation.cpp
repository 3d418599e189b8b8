#include "internal/store/conversation.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/store/codec.h"
#include "cycle.h"
#include "internal/store/lockfile.h"
#include "pkg/logging/logging.h"
#include "pkg/sys/sys.h"

namespace store {
namespace {

int64_t ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t nowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns(t);
}

std::optional<uint64_t> changesTo(ChangeCounter* changes, const std::string& file) {
  if (changes == nullptr) return std::nullopt;
  return changes->ChangesTo(file);
}

// A regular file at path, open to read under the conversation's shared lock (waited
// for as a load waits), and its size.
struct OpenToRead {
  ConversationLock lock;
  sys::Fd fd;
  off_t size = 0;
  explicit OpenToRead(const std::string& path) {
    (void)ConversationLock::AcquireToRead(path, lock, kLoadLockTimeout);
    fd = sys::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) fd = sys::Fd();
    size = st.st_size;
  }
  // The next bytes into buf; empty at the end, false on a failure.
  bool Read(std::span<char> buf, std::string_view& got) {
    for (;;) {
      const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      got = std::string_view(buf.data(), static_cast<size_t>(n));
      return true;
    }
  }
};

// Reads the file at path under the conversation's shared lock when it is longer than
// skip bytes: those go to skipped as they are read, what follows them to rest. False
// when it cannot be read or is no longer. The file is never held whole.
bool readAfter(const std::string& path, uint64_t skip, TextCheck& skipped, std::string& rest) {
  OpenToRead file(path);
  if (!file.fd || static_cast<uint64_t>(file.size) <= skip) return false;
  rest.clear();
  rest.reserve(static_cast<size_t>(static_cast<uint64_t>(file.size) - skip) + 1);
  char buf[1 << 16];
  uint64_t at = 0;  // bytes of the file read so far
  for (;;) {
    std::string_view got;
    if (!file.Read(buf, got)) return false;
    if (got.empty()) break;
    if (at < skip) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(got.size(), skip - at));
      skipped.Add(got.substr(0, n));
      at += n;
      got.remove_prefix(n);
    }
    rest.append(got);
    at += got.size();
  }
  return at > skip;
}

}  // namespace

FileStamp StampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          ns(st.st_mtim), ns(st.st_ctim)};
}

bool Conversation::trusted(const struct stat& st, ChangeCounter* changes) const {
  if (!valid_ || chatDataFile != file_ || !(stamp_ == StampOf(st))) return false;
  // A change this close before the stamp may be followed by another with the same
  // times: file times come from a clock coarser than the real one.
  if (!picture_cache::IsRacy(stamp_, stampedAtNs_)) return true;
  // Racy: changed just before the stamp, so a later change may show the same stamp;
  // the watcher would have seen it.
  const std::optional<uint64_t> now = changesTo(changes, file_);
  return counted_ && now && *now == changes_;
}

void Conversation::stamp(const std::string& file, const struct stat& st, bool fresh,
                         ChangeCounter* changes) {
  const std::optional<uint64_t> now = changesTo(changes, file);
  valid_ = true;
  file_ = file;
  stamp_ = StampOf(st);
  stampedAtNs_ = nowNs();
  counted_ = now.has_value();
  changes_ = now.value_or(0);
  fresh_ = fresh;
  stampedNow_ = true;
}

// When the file is chatData's written form (as kept) with messages appended, adds
// them to chatData, decoding only those, and keeps the longer written form. False,
// with nothing changed, otherwise.
bool Conversation::loadAppended(const std::string& file) {
  if (!written_ || chatData.Messages.empty()) return false;
  TextCheck before = writtenCheck_.Restarted();
  std::string rest;
  if (!readAfter(file, writtenCheck_.Size(), before, rest) || !before.Same(writtenCheck_)) return false;
  std::vector<ChatMessage> more;
  if (!DecodeAppended(rest, more)) return false;
  const size_t from = chatData.Messages.size();
  chatData.Messages.insert(chatData.Messages.end(), std::make_move_iterator(more.begin()),
                           std::make_move_iterator(more.end()));
  // Still the written form when the new part is written as the store writes it.
  if (rest == EncodeAppended(chatData.Messages, from) + std::string(kWrittenTail)) {
    writtenCheck_.Add(std::string_view(rest).substr(0, rest.size() - kWrittenTail.size()));
  } else {
    forgetWrittenForm();
  }
  return true;
}

void Conversation::forgetWrittenForm() {
  written_ = false;
  writtenCheck_ = writtenCheck_.Restarted();
}

// The parts, one after another, are the file's bytes (after those known so far, when
// extending), chatData's written form.
void Conversation::knowWrittenForm(std::span<const std::string_view> parts, bool extending) {
  if ((extending && !written_) || parts.empty() || !parts.back().ends_with(kWrittenTail)) {
    forgetWrittenForm();
    return;
  }
  if (!extending) writtenCheck_ = writtenCheck_.Restarted();
  written_ = true;
  for (size_t i = 0; i + 1 < parts.size(); ++i) writtenCheck_.Add(parts[i]);
  writtenCheck_.Add(parts.back().substr(0, parts.back().size() - kWrittenTail.size()));
}

bool Conversation::WrittenFormIs(std::string_view text) const {
  if (!written_ || !text.ends_with(kWrittenTail)) return false;
  TextCheck check = writtenCheck_.Restarted();
  check.Add(text.substr(0, text.size() - kWrittenTail.size()));
  return check.Same(writtenCheck_);
}

// Room for the messages that arrive next, so that one more does not move them all
// (and hold them twice) while the file's bytes are held too.
void Conversation::roomToGrow() {
  std::vector<ChatMessage>& list = chatData.Messages;
  if (list.capacity() - list.size() < 16) list.reserve(MessagesRoom(list.size()));
}

// The stamp of a load: the file's stat and the watcher's count, both taken before it
// was read, and the moment of the stat.
void Conversation::loadedStamp(const std::string& file, const struct stat& st, int64_t atNs,
                               std::optional<uint64_t> count, bool fresh) {
  valid_ = true;
  file_ = file;
  stamp_ = StampOf(st);
  stampedAtNs_ = atNs;
  counted_ = count.has_value();
  changes_ = count.value_or(0);
  fresh_ = fresh;
}

Conversation::Loaded Conversation::Load(std::string_view fileName, ChangeCounter* changes, size_t tailMessages) {
  const std::string file(fileName);
  // Counted before the stat: a change after it shows as a different count.
  const std::optional<uint64_t> count = changesTo(changes, file);
  const int64_t at = nowNs();
  struct stat st {};
  const bool regular = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (regular && file_ == file && trusted(st, changes)) return {};
  if (partial_) {
    // The end alone stands for no version of the file but the one it was read from:
    // this load starts from an empty conversation, and the whole decode under way is
    // stale.
    partial_ = false;
    ++generation_;
    chatData = ChatData{};
  }
  const bool same = valid_ && file_ == file && chatDataFile == file && fresh_;
  valid_ = false;
  ++reads_;
  // A load into an empty conversation is the file alone; see fresh_.
  bool fresh = chatDataFile != file || chatData.Messages.empty();
  if (tailMessages > 0 && regular && fresh && st.st_size >= kTailFirstBytes &&
      !(tailFailed_ && failedStamp_ == StampOf(st))) {
    std::vector<ChatMessage> last;
    if (ReadWrittenTail(file, tailMessages, kTailFirstBytes, last)) {
      chatDataFile = file;
      chatData.Messages = std::move(last);
      forgetWrittenForm();
      // Trusted as the file's end while the file shows this stamp; never the whole
      // file's content (fresh_ false), so a store reads the file.
      loadedStamp(file, st, at, count, false);
      partial_ = true;
      ++generation_;
      return {true, false, true};
    }
  }
  // Read after the stat: what is read is at least as new as the stamp, so a newer
  // file only costs one more read.
  bool loaded = false;
  if (regular && same && written_ && loadAppended(file)) {
    loaded = fresh = true;
  } else {
    forgetWrittenForm();
    loaded = LoadMessagesFrom(*this, file);
  }
  if (loaded) roomToGrow();
  Loaded result{true, loaded && !written_};
  if (loaded && regular) loadedStamp(file, st, at, count, fresh);
  if (!valid_) forgetWrittenForm();
  return result;
}

Conversation::Loaded Conversation::Complete(WholeLoad&& whole) {
  if (!partial_ || whole.generation != generation_ || whole.file != file_ || chatDataFile != file_) return {};
  partial_ = false;
  ++generation_;
  ++reads_;
  if (!whole.ok) {
    // What a load into an empty conversation leaves for a file that does not decode.
    logging::Log(whole.logLine);
    chatData = ChatData{};
    valid_ = false;
    forgetWrittenForm();
    tailFailed_ = true;
    failedStamp_ = stamp_;
    return {true, false, false};
  }
  tailFailed_ = false;
  chatData.Messages = std::move(whole.data.Messages);
  roomToGrow();
  // The decode read the file after the stamp was taken: at least as new as it, so a
  // change in between only costs one more read.
  fresh_ = true;
  forgetWrittenForm();
  return {true, true, false};
}

void Conversation::CheckWrittenForm(ChangeCounter* changes) {
  if (!valid_ || !fresh_ || written_ || chatDataFile != file_ || chatData.Messages.empty()) return;
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0 || !trusted(st, changes)) return;
  // Compared as it is read, and checked as it goes: the file is never held.
  TextCheck check = writtenCheck_.Restarted();
  {
    OpenToRead read(file_);
    if (!read.fd) return;
    char buf[1 << 16];
    bool failed = false;
    const std::function<std::string_view()> next = [&] {
      std::string_view got;
      if (!read.Read(buf, got)) failed = true;
      return got;
    };
    const std::function<void(std::string_view)> seen = [&](std::string_view bytes) { check.Add(bytes); };
    if (!IsWrittenForm(next, chatData, seen) || failed) return;
  }
  // Still that file once read: what was compared is what chatData came from.
  if (::stat(file_.c_str(), &st) != 0 || !trusted(st, changes)) return;
  writtenCheck_ = std::move(check);
  written_ = true;
}

errors::Error Conversation::Store(std::string_view file, std::string_view sender,
                                  std::string_view receiver, std::string_view content,
                                  ChangeCounter* changes, const StoreOptions& options) {
  stampedNow_ = false;
  errors::Error err = lockedStore(file, sender, receiver, content, options,
                                  chatDataFile == file ? this : nullptr, changes);
  // Whatever the store did, chatData is the file's only when it said so.
  if (!stampedNow_) {
    valid_ = false;
    forgetWrittenForm();
  } else if (partial_) {
    // The store read the whole file (a partial load is not the file's content) and
    // left chatData its new content: the whole decode under way is stale.
    partial_ = false;
    ++generation_;
  }
  return err;
}

}  // namespace store
