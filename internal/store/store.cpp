#include "internal/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <new>
#include <span>
#include <stdexcept>
#include <memory>
#include <thread>
#include <utility>

#include "internal/store/codec.h"
#include "internal/store/conversation.h"
#include "pkg/time_text/time_text.h"
#include "cycle.h"
#include "files.h"
#include "internal/store/paths.h"
#include "pkg/base64/base64.h"
#include "pkg/logging/logging.h"
#include "pkg/sys/sys.h"

namespace store {

namespace {

// Reads the whole file at path into out, leaving kDecodePadding bytes of spare capacity.
// statted: the caller found path to be a regular file a moment ago.
errors::Error readFile(const std::string& path, std::string& out, bool statted) {
  out.clear();
  int fdNum = -1;
  struct stat st {};
  if (auto err = OpenRegular(path, O_RDONLY, fdNum, st, statted)) return err;
  sys::Fd fd(fdNum);
  return ReadWhole(fd.Get(), path, st.st_size, out);
}

// Reads the file open as fd, sizeHint bytes long as seen, through a WrittenFormDecoder:
// true with its messages when it is in the written form and no more than
// kMaxConversationBytes long. False when it is not, or cannot be read; the file
// offset is then anywhere.
bool readWrittenForm(int fd, off_t sizeHint, std::vector<ChatMessage>& out) {
  WrittenFormDecoder decoder(sizeHint > 0 ? static_cast<size_t>(sizeHint) : 0);
  size_t total = 0;
  for (std::span<char> room = decoder.Room(); !room.empty(); room = decoder.Room()) {
    const ssize_t n = ::read(fd, room.data(), room.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    total += static_cast<size_t>(n);
    if (total > static_cast<size_t>(kMaxConversationBytes)) return false;
    if (!decoder.Took(static_cast<size_t>(n))) return false;
  }
  return decoder.Take(out);
}

}  // namespace

errors::Error LoadContacts(std::string_view path, std::vector<std::string>& users) {
  users.clear();
  const std::string contactsPath =
      (std::filesystem::path(path) / kUsersDirName).lexically_normal().string();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(contactsPath.c_str()), ::closedir);
  if (!dir) {
    errors::Error err = sys::PathError("open", contactsPath, errno);
    logging::Log("Error reading contacts directory: " + err.Message());
    return err;
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (!ent) {
      if (errno != 0) {
        errors::Error err = sys::PathError("readdirent", contactsPath, errno);
        logging::Log("Error reading contacts directory: " + err.Message());
        users.clear();
        return err;
      }
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::string(name), isDir);
  }
  std::sort(entries.begin(), entries.end());
  for (auto& [name, isDir] : entries)
    if (isDir) users.push_back(std::move(name));
  return {};
}

namespace {

// Reads and decodes the conversation file at chatFile into chatData, as a load does:
// false with the line a load logs in logLine when it cannot be read or decoded
// (chatData then unchanged).
bool readConversation(std::string_view chatFile, ChatData& chatData, std::string& logLine) {
  try {
    std::string text;
    {
      // Shared with other loads; a store in progress is waited for, briefly, since every
      // redraw loads. Without the lock (a holder that does not let go, a directory that
      // cannot be opened) the file is read all the same.
      ConversationLock lock;
      (void)ConversationLock::AcquireToRead(chatFile, lock, kLoadLockTimeout);
      const std::string path(chatFile);
      int fdNum = -1;
      struct stat st {};
      if (auto err = OpenRegular(path, O_RDONLY, fdNum, st)) {
        logLine = "Error reading chat file: " + err.Message();
        return false;
      }
      sys::Fd fd(fdNum);
      if (std::vector<ChatMessage> messages; readWrittenForm(fd.Get(), st.st_size, messages)) {
        chatData.Messages = std::move(messages);
        return true;
      }
      // Not the written form (or not readable that way): read whole, from the start,
      // and decoded by the general rules, which also give the errors.
      if (::lseek(fd.Get(), 0, SEEK_SET) != 0) {
        logLine = "Error reading chat file: " + sys::PathError("seek", path, errno).Message();
        return false;
      }
      if (auto err = ReadWhole(fd.Get(), path, st.st_size, text)) {
        logLine = "Error reading chat file: " + err.Message();
        return false;
      }
    }
    if (auto err = DecodeConversationOwned(std::move(text), chatData)) {
      logLine = "Error parsing JSON: " + err.Message();
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    logLine = "Error reading chat file: out of memory";
    return false;
  }
}

}  // namespace

bool LoadMessagesFrom(Conversation& into, std::string_view chatFile) {
  ChatData& chatData = into.chatData;
  std::string& chatDataFile = into.chatDataFile;
  try {
    if (chatFile != chatDataFile) {
      // Another contact's conversation is never shown under this one's name.
      chatData = ChatData{};
      chatDataFile.assign(chatFile);
    }
  } catch (const std::bad_alloc&) {
    logging::Log("Error reading chat file: out of memory");
    return false;
  }
  std::string logLine;
  if (readConversation(chatFile, chatData, logLine)) return true;
  logging::Log(logLine);
  return false;
}

WholeLoad DecodeWhole(std::string file, uint64_t generation) {
  WholeLoad whole;
  whole.generation = generation;
  whole.ok = readConversation(file, whole.data, whole.logLine);
  whole.file = std::move(file);
  return whole;
}

TailStep DecodeWrittenTail(std::string_view end, bool whole, size_t count, std::vector<ChatMessage>& out) {
  if (count == 0 || !end.ends_with(kWrittenTail)) return TailStep::kNo;
  // A raw line break is never inside a JSON string, so in the written form every
  // kMessageOpen is where a message starts: counted back from the end, the last
  // `count` of them start the written form of the last `count` messages.
  size_t from = end.size();
  size_t found = 0;
  while (found < count && from > 0) {
    const size_t at = end.rfind(kMessageOpen, from - 1);
    if (at == std::string_view::npos) break;
    from = at;
    ++found;
  }
  if (found < count) return whole ? TailStep::kNo : TailStep::kMore;
  // The messages after a comma, as the written form has them but for the first.
  if (from == 0 || end[from - 1] != ',') return TailStep::kNo;
  try {
    std::string text;
    text.reserve(kWrittenHead.size() + end.size() - from);
    text.append(kWrittenHead);
    text.append(end.substr(from));
    WrittenFormDecoder decoder(text.size());
    std::string_view left = text;
    for (std::span<char> room = decoder.Room(); !room.empty(); room = decoder.Room()) {
      const size_t n = std::min(room.size(), left.size());
      std::copy_n(left.data(), n, room.data());
      left.remove_prefix(n);
      if (!decoder.Took(n)) return TailStep::kNo;
    }
    return decoder.Take(out) ? TailStep::kTaken : TailStep::kNo;
  } catch (const std::bad_alloc&) {
    return TailStep::kNo;
  } catch (const std::length_error&) {
    return TailStep::kNo;
  }
}

bool ReadWrittenTail(const std::string& path, size_t count, off_t minSize, std::vector<ChatMessage>& out) {
  try {
    ConversationLock lock;
    (void)ConversationLock::AcquireToRead(path, lock, kLoadLockTimeout);
    sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size < minSize || st.st_size > kMaxConversationBytes) return false;
    const size_t size = static_cast<size_t>(st.st_size);
    for (size_t chunk = size_t{64} << 10;; chunk *= 4) {
      const size_t take = std::min({chunk, size, kMaxTailBytes});
      std::string text(take, '\0');
      size_t got = 0;
      while (got < take) {
        const ssize_t n = ::pread(fd.Get(), text.data() + got, take - got, static_cast<off_t>(size - take + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
      }
      switch (DecodeWrittenTail(text, take == size, count, out)) {
        case TailStep::kTaken: return true;
        case TailStep::kNo: return false;
        case TailStep::kMore:
          if (take == size || take == kMaxTailBytes) return false;
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void LoadMessages(Conversation& into, std::string_view username) {
  LoadMessagesFrom(into, ChatFilePath(username));
}

std::string NextID(std::string_view last) {
  std::string_view digits = last;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return "1";
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return "1";
    const auto d = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - d) / 10) return "1";  // outside the signed 64-bit range
    magnitude = magnitude * 10 + d;
  }
  if (!negative) return std::to_string(magnitude + 1);  // at most 2^63: no overflow
  if (magnitude <= 1) return std::to_string(1 - magnitude);
  std::string out(1, '-');
  out += std::to_string(magnitude - 1);
  return out;
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const auto utc = time_text::Utc(static_cast<std::time_t>(secs));
  return time_text::Format(utc.value_or(time_text::kZeroTm), "%Y-%m-%dT%H:%M:%SZ");
}

namespace {

// Makes m the message as a load of the stored file gives it back (text that is not
// valid UTF-8 reads as U+FFFD, say). The content, base64 and so ASCII that the file
// gives back byte for byte, stays where it is: only the short fields go through the
// codec, so a long message is never held twice more.
void asStored(ChatMessage& m) {
  ChatData one;
  one.Messages.push_back(ChatMessage{m.ID, m.Sender, m.Receiver, {}, m.Timestamp});
  ChatData back;
  if (DecodeConversation(EncodeConversation(one), back) || back.Messages.size() != 1) return;
  back.Messages.front().Content = std::move(m.Content);
  m = std::move(back.Messages.front());
}

// Where a file cannot be changed in place: replaces it whole with its own bytes, known
// to be the written form that known holds, with the new message's parts in place of
// the closing brackets. Should the bytes not be the ones known after all, the whole
// text is encoded from known's messages (the new one among them) instead.
errors::Error replaceExtended(const std::string& path, const Conversation& known,
                              std::span<const std::string_view> parts, const StoreOptions& options, int dirFd) {
  std::string text;
  if (auto err = readFile(path, text, true)) return err;
  if (!known.WrittenFormIs(text)) {
    text = EncodeConversation(known.chatData);
  } else {
    text.resize(text.size() - kWrittenTail.size());
    for (const std::string_view part : parts) text.append(part);
  }
  return ReplaceFile(path, text, options, dirFd);
}

}  // namespace

errors::Error storeCycle(const std::string& path, std::string_view sender,
                         std::string_view receiver, std::string_view content,
                         const StoreOptions& options, int dirFd, Conversation* known,
                         ChangeCounter* changes) {
  RemoveStaleTemporaries(dirFd, sys::BaseName(path));
  // A change in place cut short by a crash is undone before anything reads the file.
  if (HasRollbackRecord(dirFd, sys::BaseName(path))) RollBackInterruptedChange(dirFd, sys::BaseName(path), options.sync);
  struct stat st {};
  bool statted = ::stat(path.c_str(), &st) == 0;
  if (!statted && errno == ENOENT) {
    if (auto err = ReplaceFile(path, EncodeConversation(ChatData{}), options, dirFd))
      return errors::Wrap("failed to create chat file: ", err);
  } else if (statted && !S_ISREG(st.st_mode)) {
    return errors::Wrap("error reading chat file: ", PathFailure("open", path, "not a regular file"));
  }
  const bool keep = known != nullptr;
  // The caller's copy stands for the file when the check under the lock says so.
  const bool useKnown = keep && statted && known->fresh_ && known->file_ == path &&
                        known->trusted(st, changes);
  ChatData read;
  ChatData& data = useKnown ? known->chatData : read;
  if (!useKnown) {
    std::string text;
    if (auto err = readFile(path, text, statted))
      return errors::Wrap("error reading chat file: ", err);
    if (!text.empty()) {
      if (auto err = DecodeConversationOwned(std::move(text), data))
        return errors::Wrap("error parsing JSON: ", err);
    }
  }
  std::string encoded;
  // The new message alone, when the caller knows the file's bytes to be the written
  // form of the messages before it: written over the closing brackets.
  AppendedParts added;
  bool appended = false, spliced = false;
  try {
    ChatMessage m;
    m.ID = data.Messages.empty() ? "1" : NextID(data.Messages.back().ID);
    m.Sender.assign(sender);
    m.Receiver.assign(receiver);
    m.Content = base64::Encode(content);
    m.Timestamp = FormatTimestamp(options.now ? options.now() : std::chrono::system_clock::now());
    data.Messages.push_back(std::move(m));
    appended = true;
    if (useKnown && known->written_ && data.Messages.size() > 1) {
      added = EncodeAppendedAround(data.Messages.back());
      spliced = true;
    } else if (keep) {
      // The whole text, the new message's content written from its record.
      added = EncodeConversationAround(data);
    } else {
      encoded = EncodeConversation(data);
    }
  } catch (const std::bad_alloc&) {
    if (useKnown && appended) data.Messages.pop_back();
    return errors::Error::New("error encoding JSON: out of memory");
  } catch (const std::length_error&) {
    if (useKnown && appended) data.Messages.pop_back();
    return errors::Error::New("error encoding JSON: out of memory");
  }
  // Without a caller's copy to keep, the records go before the write: a lower peak.
  if (!keep) data = ChatData{};
  // The file is known to be the written form of the messages before the new one: only
  // its closing brackets change, in place. Otherwise, or where that cannot be done,
  // the whole text replaces the file.
  errors::Error err;
  InPlace inPlace = InPlace::kNotHere;
  const std::string_view parts[] = {added.before, added.content, added.after};
  if (spliced) {
    try {
      inPlace = AppendInPlace(path, dirFd, kWrittenTail, parts, options, err);
    } catch (const std::bad_alloc&) {
      inPlace = InPlace::kNotHere;
    }
  }
  if (inPlace == InPlace::kNotHere) {
    if (spliced) err = replaceExtended(path, *known, parts, options, dirFd);
    else if (keep) err = ReplaceFile(path, parts, options, dirFd);
    else err = ReplaceFile(path, encoded, options, dirFd);
  }
  if (err) {
    if (useKnown) data.Messages.pop_back();
    return errors::Wrap("error writing chat file: ", err);
  }
  if (keep) {
    // The file's bytes are the parts written (after those it was known to hold, when
    // spliced): checked before the content can move.
    known->knowWrittenForm(parts, spliced);
    asStored(data.Messages.back());
    if (!useKnown) known->chatData = std::move(read);
    // Stamped after the rename, still under the lock: the watcher's count then holds
    // the store's own change.
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0) {
      known->stamp(path, now, true, changes);
    }
  }
  return {};
}

errors::Error lockedStore(std::string_view chatFile, std::string_view sender, std::string_view receiver,
                          std::string_view content, const StoreOptions& options,
                          Conversation* known, ChangeCounter* changes) {
  try {
    const std::string path(chatFile);
    ConversationLock lock;
    if (auto err = ConversationLock::Acquire(path, ConversationLock::Mode::kExclusive, lock,
                                             options.lockTimeout)) {
      // A missing contact directory: the file is missing and cannot be created.
      struct stat st {};
      if (::stat(std::string(sys::DirName(path)).c_str(), &st) != 0 && errno == ENOENT)
        return errors::Wrap("failed to create chat file: ", err);
      return errors::Wrap("error locking chat file: ", err);
    }
    return storeCycle(path, sender, receiver, content, options, lock.DirectoryFd(), known, changes);
  } catch (const std::bad_alloc&) {
    return errors::Error::New("error writing chat file: out of memory");
  }
}

errors::Error WriteMessageTo(std::string_view chatFile, std::string_view sender,
                             std::string_view receiver, std::string_view content,
                             const StoreOptions& options) {
  return lockedStore(chatFile, sender, receiver, content, options, nullptr, nullptr);
}

errors::Error WriteMessage(std::string_view username, std::string_view sender,
                           std::string_view receiver, std::string_view content,
                           const StoreOptions& options) {
  return WriteMessageTo(ChatFilePath(username), sender, receiver, content, options);
}

errors::Error WriteMessage(std::string_view username, std::string_view sender,
                           std::string_view receiver, std::string_view content) {
  return WriteMessage(username, sender, receiver, content, StoreOptions{});
}

}  // namespace store
