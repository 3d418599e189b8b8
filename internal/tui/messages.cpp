#include "internal/tui/messages.h"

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
#include <stdexcept>
#include <memory>
#include <thread>
#include <utility>

#include "pkg/base64/base64.h"
#include "pkg/logging/logging.h"
#include "pkg/sys/sys.h"

namespace tui {

std::vector<std::string> users;
ChatData chatData;
std::string chatDataFile;

namespace {

// "OP PATH: not a regular file" and the like, for a reason that has no errno value.
errors::Error pathError(std::string_view op, std::string_view path, std::string_view why) {
  std::string text(op);
  text.push_back(' ');
  text.append(path);
  text.append(": ");
  text.append(why);
  return errors::Error::New(std::move(text));
}

// Opens path for reading or writing without blocking (a FIFO would block in open(2)
// for good) and refuses anything but a regular file, after following links, and a
// file larger than kMaxConversationBytes. st receives the file's status. Unless the
// caller has just done so (statted), the type is judged before opening too: a socket
// cannot be opened at all, and opening some devices does something.
errors::Error openRegular(const std::string& path, int flags, int& out, struct stat& st,
                          bool statted = false) {
  out = -1;
  if (!statted && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return pathError("open", path, "not a regular file");
  sys::Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return sys::PathError("open", path, errno);
  if (::fstat(fd.Get(), &st) != 0) return sys::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return pathError("open", path, "not a regular file");
  if (st.st_size > kMaxConversationBytes) return pathError("open", path, "file too large");
  // O_NONBLOCK stays: it changes nothing for reads and writes of a regular file.
  out = fd.Release();
  return {};
}

// Reads the rest of fd into out (after what it holds) up to kMaxConversationBytes in
// all, keeping kDecodePadding bytes of spare capacity. sizeHint is the size seen.
errors::Error readAll(int fd, const std::string& path, off_t sizeHint, std::string& out) {
  size_t want = 4096;
  if (sizeHint > 0) want = static_cast<size_t>(sizeHint) + 1;  // one more byte sees the end at once
  out.reserve(want + kDecodePadding);
  for (;;) {
    if (out.capacity() - out.size() < kDecodePadding + 1)
      out.reserve(out.capacity() * 2 + kDecodePadding);
    const size_t room = out.capacity() - out.size() - kDecodePadding;
    const size_t old = out.size();
    out.resize(old + room);
    ssize_t n = ::read(fd, out.data() + old, room);
    if (n < 0) {
      int e = errno;
      out.resize(old);
      if (e == EINTR) continue;
      out.clear();
      return sys::PathError("read", path, e);
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) return {};
    if (out.size() > static_cast<size_t>(kMaxConversationBytes)) {
      out.clear();
      return pathError("read", path, "file too large");  // it grew while being read
    }
  }
}

// readAll, with no memory for the text as the error "read PATH: cannot allocate memory".
errors::Error readWhole(int fd, const std::string& path, off_t sizeHint, std::string& out) {
  try {
    return readAll(fd, path, sizeHint, out);
  } catch (const std::bad_alloc&) {
    out = std::string();
    return sys::PathError("read", path, ENOMEM);
  } catch (const std::length_error&) {
    out = std::string();
    return sys::PathError("read", path, ENOMEM);
  }
}

// Reads the whole file at path into out, leaving kDecodePadding bytes of spare capacity.
// statted: the caller found path to be a regular file a moment ago.
errors::Error readFile(const std::string& path, std::string& out, bool statted) {
  out.clear();
  int fdNum = -1;
  struct stat st {};
  if (auto err = openRegular(path, O_RDONLY, fdNum, st, statted)) return err;
  sys::Fd fd(fdNum);
  return readWhole(fd.Get(), path, st.st_size, out);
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

errors::Error writeWith(const StoreOptions& options, int fd, std::string_view text) {
  return options.write ? options.write(fd, text) : sys::WriteAll(fd, text);
}

// Writes all of text at offset 0 of fd.
errors::Error pwriteAll(int fd, std::string_view text) {
  off_t at = 0;
  while (!text.empty()) {
    ssize_t n = ::pwrite(fd, text.data(), text.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Error::New(sys::Reason(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return {};
}

// Writes text over the file at path where it stands, for a directory that takes no new
// file: the last resort when the file itself is writable. The new size is reserved
// before the first byte changes, so a full disk fails while the file is still whole;
// should a write fail all the same, the old bytes are put back.
errors::Error writeInPlace(const std::string& path, std::string_view text,
                           const StoreOptions& options) {
  int fdNum = -1;
  struct stat st {};
  if (auto err = openRegular(path, O_RDWR, fdNum, st)) return err;
  sys::Fd fd(fdNum);
  std::string old;
  if (auto err = readAll(fd.Get(), path, st.st_size, old)) return err;
  if (text.size() > old.size()) {
    // Blocks past the end, the size unchanged: the file reads as before until written.
    if (::fallocate(fd.Get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(text.size())) != 0) {
      const int e = errno;
      if (e != EOPNOTSUPP && e != ENOSYS) return sys::PathError("allocate", path, e);
      // Without reservation a failed write is undone below.
    }
  }
  auto restore = [&](errors::Error err) {
    errors::Error undo = pwriteAll(fd.Get(), old);
    if (!undo && ::ftruncate(fd.Get(), static_cast<off_t>(old.size())) != 0)
      undo = errors::Error::New(sys::Reason(errno));
    if (!undo && options.sync && ::fsync(fd.Get()) != 0) undo = errors::Error::New(sys::Reason(errno));
    if (undo)
      return errors::Error::New(err.Message() + " (the old text could not be put back: " +
                                undo.Message() + ")");
    return err;
  };
  if (::lseek(fd.Get(), 0, SEEK_SET) != 0) return sys::PathError("seek", path, errno);
  if (auto err = writeWith(options, fd.Get(), text))
    return restore(pathError("write", path, err.Message()));
  if (::ftruncate(fd.Get(), static_cast<off_t>(text.size())) != 0)
    return restore(sys::PathError("truncate", path, errno));
  if (options.sync && ::fsync(fd.Get()) != 0) return restore(sys::PathError("sync", path, errno));
  if (fd.Close() != 0) return sys::PathError("close", path, errno);
  return {};
}

// The prefix of the temporary files of a store into the file base.
std::string temporaryPrefix(std::string_view base) {
  std::string prefix = ".";
  prefix.append(base);
  prefix.append(".tmp-");
  return prefix;
}

// Removes the temporary files that stores into the directory open as dirFd left when
// they were killed; the directory is read from its current offset, which is left at
// the end. Called under the conversation's exclusive lock, which every store holds
// while its temporary file exists, so any such file found then has no living store.
void removeStaleTemporaries(int dirFd, std::string_view base) {
  const std::string prefix = temporaryPrefix(base);
  std::vector<std::string> stale;
  alignas(dirent64) char buf[4096];
  for (;;) {
    const ssize_t n = ::getdents64(dirFd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ent = reinterpret_cast<const dirent64*>(buf + at);
      if (std::string_view(ent->d_name).starts_with(prefix)) stale.emplace_back(ent->d_name);
      at += ent->d_reclen;
    }
    // Room left for more entries: the listing is at its end (a miss costs nothing but
    // leaving a stale file to the next store).
    if (static_cast<size_t>(n) + sizeof(dirent64) <= sizeof buf) break;
  }
  for (const std::string& name : stale) (void)::unlinkat(dirFd, name.c_str(), 0);
}

// Same, for the directory dir, opened for it; the lock's own descriptor, when
// there is one, spares opening the directory again.
void removeStaleTemporaries(const std::string& dir, std::string_view base) {
  sys::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.Get() >= 0) removeStaleTemporaries(d.Get(), base);
}

// A fresh name for a temporary file of a store into dir + base.
std::string temporaryName(const std::string& dir, std::string_view base, int attempt) {
  const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
  return dir + temporaryPrefix(base) + std::to_string(::getpid()) + "-" + std::to_string(tick) +
         "-" + std::to_string(attempt);
}

// Opens an unnamed file in dir (or in the directory open as dirFd, when that is not
// negative) for the new text, or returns -1 with errno set.
int openUnnamed(const std::string& dir, int dirFd) {
#ifdef O_TMPFILE
  if (dirFd >= 0) return ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  return ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
#else
  (void)dir;
  (void)dirFd;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// Gives the unnamed file fd the name tmp; false with errno set when it cannot. The
// descriptor itself serves where the kernel allows that (newer kernels for the file's
// opener, older ones with CAP_DAC_READ_SEARCH); otherwise its /proc/self/fd link.
bool linkUnnamed(int fd, const std::string& tmp) {
#ifdef AT_EMPTY_PATH
  if (::linkat(fd, "", AT_FDCWD, tmp.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
#endif
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Replaces the content of the file at path with text: the text goes to a new file in
// the same directory, is flushed to disk and renamed over path, so a failure leaves the
// old file as it was and removes the new one. The new file has no name until just
// before the rename where the file system allows. The file keeps its permission bits
// and owner; a new one gets 0644 less the file-creation mask. A link is followed.
// contactDir, when not negative, is the directory holding path, open and with its
// stale temporaries already removed; it serves where path is no link.
errors::Error replaceFile(const std::string& path, std::string_view text,
                          const StoreOptions& options, int contactDir = -1) {
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }
  const bool exists = ::stat(target.c_str(), &st) == 0;

  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const int dirFd = target == path ? contactDir : -1;
  if (dirFd < 0) removeStaleTemporaries(dir.empty() ? "." : dir, base);

  std::string tmp;  // the temporary file's name once it has one
  bool unnamed = false;
  int fdNum = -1;
  int openErr = 0;
  if (options.unnamedTemporary) {
    fdNum = openUnnamed(dir, dirFd);
    openErr = fdNum < 0 ? errno : 0;
    unnamed = fdNum >= 0;
  }
  // Without O_TMPFILE (not offered by the kernel or this file system): a named file.
  if (fdNum < 0 && openErr != EACCES && openErr != EPERM) {
    for (int attempt = 0; attempt < 100 && fdNum < 0; ++attempt) {
      tmp = temporaryName(dir, base, attempt);
      fdNum = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      openErr = fdNum < 0 ? errno : 0;
      if (fdNum < 0 && openErr != EEXIST) break;
    }
  }
  if (fdNum < 0) {
    if (exists && (openErr == EACCES || openErr == EPERM)) return writeInPlace(target, text, options);
    return sys::PathError("open", path, openErr);
  }
  sys::Fd fd(fdNum);
  auto fail = [&](errors::Error err) {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    return err;
  };
  if (exists) {
    if (::fchmod(fd.Get(), st.st_mode & 07777) != 0) return fail(sys::PathError("chmod", path, errno));
    // Keeping the owner needs privileges; without them the store goes on, so a failed
    // fchown is left unanswered.
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(fd.Get(), st.st_uid, st.st_gid) != 0) {
    }
  }
  if (auto err = writeWith(options, fd.Get(), text))
    return fail(pathError("write", path, err.Message()));
  if (options.sync && ::fsync(fd.Get()) != 0) return fail(sys::PathError("sync", path, errno));
  if (unnamed) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      tmp = temporaryName(dir, base, attempt);
      if (linkUnnamed(fd.Get(), tmp)) break;
      const int e = errno;
      tmp.clear();
      if (e != EEXIST) return fail(sys::PathError("link", path, e));
    }
    if (tmp.empty()) return fail(sys::PathError("link", path, EEXIST));
  }
  if (fd.Close() != 0) return fail(sys::PathError("close", path, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    return fail(errors::Error::New("rename " + tmp + " " + target + ": " + sys::Reason(e)));
  }
  if (options.sync) {
    // Makes the rename itself durable; the new text is in place whatever this says.
    if (dirFd >= 0) {
      (void)::fsync(dirFd);
    } else {
      sys::Fd opened(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (opened.Get() >= 0) (void)::fsync(opened.Get());
    }
  }
  return {};
}

// The directory that holds the conversation file chatFile.
std::string directoryOf(std::string_view chatFile) {
  const size_t slash = chatFile.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(chatFile.substr(0, slash));
}

}  // namespace

std::string ChatFilePath(std::string_view username) {
  std::string path = "configs/servers/default/users/";
  path.append(username);
  path.append("/messages.json");
  return path;
}

ConversationLock::ConversationLock(ConversationLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

ConversationLock& ConversationLock::operator=(ConversationLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void ConversationLock::Release() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
  fd_ = -1;
}

errors::Error ConversationLock::Acquire(std::string_view chatFile, Mode mode,
                                        ConversationLock& out, std::chrono::milliseconds timeout) {
  out.Release();
  const std::string dir = directoryOf(chatFile);
  sys::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return sys::PathError("open", dir, errno);
  const int op = (mode == Mode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  // Polled rather than blocking, so that a holder that never lets go costs a time-out
  // and not the program.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    if (::flock(fd.Get(), op) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return sys::PathError("lock", dir, e);
    if (std::chrono::steady_clock::now() >= deadline) return pathError("lock", dir, "timed out");
    std::this_thread::sleep_for(pause);
    // Short pauses: a writer that stores back to back frees the lock only briefly.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(1));
  }
  out.fd_ = fd.Release();
  return {};
}

void LoadContacts(std::string_view path) {
  users.clear();
  const std::string contactsPath =
      (std::filesystem::path(path) / "users").lexically_normal().string();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(contactsPath.c_str()), ::closedir);
  if (!dir) {
    logging::Log("Error reading contacts directory: " + sys::PathError("open", contactsPath, errno).Message());
    return;
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (!ent) {
      if (errno != 0) {
        logging::Log("Error reading contacts directory: " +
                     sys::PathError("readdirent", contactsPath, errno).Message());
        return;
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
}

bool LoadMessagesFrom(std::string_view chatFile) {
  try {
    if (chatFile != chatDataFile) {
      // Another contact's conversation is never shown under this one's name.
      chatData = ChatData{};
      chatDataFile.assign(chatFile);
    }
    std::string text;
    {
      // Shared with other loads; a store in progress is waited for, briefly, since every
      // redraw loads. Without the lock (a holder that does not let go, a directory that
      // cannot be opened) the file is read all the same.
      ConversationLock lock;
      (void)ConversationLock::Acquire(chatFile, ConversationLock::Mode::kShared, lock,
                                      kLoadLockTimeout);
      const std::string path(chatFile);
      int fdNum = -1;
      struct stat st {};
      if (auto err = openRegular(path, O_RDONLY, fdNum, st)) {
        logging::Log("Error reading chat file: " + err.Message());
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
        logging::Log("Error reading chat file: " + sys::PathError("seek", path, errno).Message());
        return false;
      }
      if (auto err = readWhole(fd.Get(), path, st.st_size, text)) {
        logging::Log("Error reading chat file: " + err.Message());
        return false;
      }
    }
    if (auto err = DecodeConversationOwned(std::move(text), chatData)) {
      logging::Log("Error parsing JSON: " + err.Message());
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    logging::Log("Error reading chat file: out of memory");
    return false;
  }
}

void LoadMessages(std::string_view username) { LoadMessagesFrom(ChatFilePath(username)); }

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
  const auto tt = static_cast<std::time_t>(secs);
  std::tm utc{};
  ::gmtime_r(&tt, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buf;
}

namespace {

// The message as a load of the stored file gives it back (text that is not valid
// UTF-8 reads as U+FFFD, say).
ChatMessage asStored(const ChatMessage& m) {
  ChatData one;
  one.Messages.push_back(m);
  ChatData back;
  if (DecodeConversation(EncodeConversation(one), back) || back.Messages.size() != 1) return m;
  return std::move(back.Messages.front());
}

// One store cycle; the caller holds the conversation's exclusive lock, whose open
// directory is dirFd.
errors::Error store(const std::string& path, std::string_view sender, std::string_view receiver,
                    std::string_view content, const StoreOptions& options, int dirFd) {
  const size_t slash = path.rfind('/');
  removeStaleTemporaries(dirFd, slash == std::string::npos ? std::string_view(path)
                                                           : std::string_view(path).substr(slash + 1));
  struct stat st {};
  bool statted = ::stat(path.c_str(), &st) == 0;
  if (!statted && errno == ENOENT) {
    if (auto err = replaceFile(path, EncodeConversation(ChatData{}), options, dirFd))
      return errors::Wrap("failed to create chat file: ", err);
  } else if (statted && !S_ISREG(st.st_mode)) {
    return errors::Wrap("error reading chat file: ", pathError("open", path, "not a regular file"));
  }
  const StoreOptions::Known* known = options.known;
  const bool keep = known != nullptr && known->data != nullptr;
  // The caller's copy stands for the file when the check under the lock says so.
  const bool useKnown = keep && statted && known->current && known->current(st);
  ChatData read;
  ChatData& data = useKnown ? *known->data : read;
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
  bool appended = false;
  // The caller's written form, extended in place (spliced) rather than copied.
  std::string* bytes = useKnown && known->bytes != nullptr && !known->bytes->empty() ? known->bytes : nullptr;
  bool spliced = false;
  // Back to the text before the new message, after a failure.
  auto unsplice = [&] {
    if (!spliced) return;
    bytes->resize(bytes->size() - kWrittenTail.size());
    bytes->resize(bytes->rfind(",\n        {"));
    bytes->append(kWrittenTail);
    spliced = false;
  };
  try {
    ChatMessage m;
    m.ID = data.Messages.empty() ? "1" : NextID(data.Messages.back().ID);
    m.Sender.assign(sender);
    m.Receiver.assign(receiver);
    m.Content = base64::Encode(content);
    m.Timestamp = FormatTimestamp(options.now ? options.now() : std::chrono::system_clock::now());
    data.Messages.push_back(std::move(m));
    appended = true;
    if (bytes != nullptr && data.Messages.size() > 1 && bytes->ends_with("}" + std::string(kWrittenTail))) {
      // The file is the written form of the messages before: only the new one is
      // encoded, and goes in before the closing brackets.
      const std::string added = EncodeAppended(data.Messages, data.Messages.size() - 1);
      // Room for more, so that the text is not moved at every store.
      if (const size_t need = bytes->size() + added.size(); bytes->capacity() < need)
        bytes->reserve(need + need / 16);
      bytes->resize(bytes->size() - kWrittenTail.size());
      bytes->append(added);
      bytes->append(kWrittenTail);
      spliced = true;
    } else {
      encoded = EncodeConversation(data);
    }
  } catch (const std::bad_alloc&) {
    if (useKnown && appended) data.Messages.pop_back();
    unsplice();
    return errors::Error::New("error encoding JSON: out of memory");
  } catch (const std::length_error&) {
    if (useKnown && appended) data.Messages.pop_back();
    unsplice();
    return errors::Error::New("error encoding JSON: out of memory");
  }
  // Without a caller's copy to keep, the records go before the write: a lower peak.
  if (!keep) data = ChatData{};
  if (auto err = replaceFile(path, spliced ? std::string_view(*bytes) : std::string_view(encoded), options, dirFd)) {
    if (useKnown) data.Messages.pop_back();
    unsplice();
    return errors::Wrap("error writing chat file: ", err);
  }
  if (keep) {
    data.Messages.back() = asStored(data.Messages.back());
    if (!useKnown) *known->data = std::move(read);
    if (!spliced && known->written) known->written(std::move(encoded));
    struct stat now {};
    if (known->stored && ::stat(path.c_str(), &now) == 0) known->stored(now);
  }
  return {};
}

}  // namespace

errors::Error WriteMessageTo(std::string_view chatFile, std::string_view sender,
                             std::string_view receiver, std::string_view content,
                             const StoreOptions& options) {
  try {
    const std::string path(chatFile);
    ConversationLock lock;
    if (auto err = ConversationLock::Acquire(path, ConversationLock::Mode::kExclusive, lock,
                                             options.lockTimeout)) {
      // A missing contact directory: the file is missing and cannot be created.
      struct stat st {};
      if (::stat(directoryOf(path).c_str(), &st) != 0 && errno == ENOENT)
        return errors::Wrap("failed to create chat file: ", err);
      return errors::Wrap("error locking chat file: ", err);
    }
    return store(path, sender, receiver, content, options, lock.DirectoryFd());
  } catch (const std::bad_alloc&) {
    return errors::Error::New("error writing chat file: out of memory");
  }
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

}  // namespace tui
