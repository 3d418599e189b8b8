#include "internal/store/lockfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "files.h"

namespace store {
namespace {

// The signal that cuts a blocking flock(2) short when its time is up. Sent by a timer
// to the waiting thread alone, and handled by doing nothing: all it is for is the
// EINTR it gives the waiting call.
int lockTimerSignal() { return SIGRTMIN; }

void wakeUp(int) {}

// A timer that sends lockTimerSignal to the calling thread after `first`, then every
// `every` (should the first come before the wait began), with the signal unblocked
// in this thread meanwhile. Everything is put back when it goes.
class WaitTimer {
 public:
  bool Start(std::chrono::nanoseconds first, std::chrono::nanoseconds every) {
    struct sigaction sa {};
    sa.sa_handler = wakeUp;  // without SA_RESTART: the wait returns EINTR
    sigemptyset(&sa.sa_mask);
    if (::sigaction(lockTimerSignal(), &sa, nullptr) != 0) return false;
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = lockTimerSignal();
#ifdef sigev_notify_thread_id
    ev.sigev_notify_thread_id = ::gettid();
#else
    ev._sigev_un._tid = ::gettid();
#endif
    if (::timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) return false;
    created_ = true;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, lockTimerSignal());
    if (::pthread_sigmask(SIG_UNBLOCK, &set, &mask_) != 0) return false;
    masked_ = true;
    itimerspec firing{};
    firing.it_value = toTimespec(std::max(first, std::chrono::nanoseconds(1)));
    firing.it_interval = toTimespec(every);
    return ::timer_settime(timer_, 0, &firing, nullptr) == 0;
  }
  ~WaitTimer() {
    // A signal still on its way is taken by the handler before the mask comes back.
    if (created_) ::timer_delete(timer_);
    if (masked_) ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  static timespec toTimespec(std::chrono::nanoseconds d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    return {static_cast<time_t>(s.count()), static_cast<long>((d - s).count())};
  }
  timer_t timer_{};
  bool created_ = false, masked_ = false;
  sigset_t mask_{};
};

// Waits for the lock op (LOCK_SH or LOCK_EX) on fd until deadline, by sleeping and
// trying again: for a system that gives no per-thread timer.
int pollForLock(int fd, int op, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return 0;
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return e;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(1));
  }
}

// Takes the lock op on fd, waiting until deadline at most: 0, ETIMEDOUT or the errno
// of the failure. The wait blocks in flock(2), so it ends the moment the holder lets
// go; a timer cuts it short at the deadline, so a holder that never lets go costs a
// time-out and not the program.
int waitForLock(int fd, int op, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return 0;
    if (errno != EINTR) break;
  }
  if (errno != EWOULDBLOCK) return errno;
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return ETIMEDOUT;
  WaitTimer timer;
  if (!timer.Start(left, std::chrono::milliseconds(5))) return pollForLock(fd, op, deadline);
  for (;;) {
    if (::flock(fd, op) == 0) return 0;
    const int e = errno;
    if (e != EINTR) return e;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
  }
}

errors::Error writeWith(const WriteOptions& options, int fd, std::string_view text) {
  return options.write ? options.write(fd, text) : sys::WriteAll(fd, text);
}

size_t totalSize(std::span<const std::string_view> parts) {
  size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  return size;
}

// The parts one after another, in one string.
std::string joined(std::span<const std::string_view> parts) {
  std::string text;
  text.reserve(totalSize(parts));
  for (const std::string_view part : parts) text.append(part);
  return text;
}

// Writes the parts one after another; a test's write hook is handed them in one piece.
errors::Error writeWith(const WriteOptions& options, int fd, std::span<const std::string_view> parts) {
  if (options.write) return parts.size() == 1 ? options.write(fd, parts[0]) : options.write(fd, joined(parts));
  for (const std::string_view part : parts) {
    if (auto err = sys::WriteAll(fd, part)) return err;
  }
  return {};
}

// Writes all of text at offset at of fd.
errors::Error pwriteAt(int fd, std::string_view text, off_t at) {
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
                           const WriteOptions& options) {
  int fdNum = -1;
  struct stat st {};
  if (auto err = OpenRegular(path, O_RDWR, fdNum, st)) return err;
  sys::Fd fd(fdNum);
  std::string old;
  if (auto err = ReadAll(fd.Get(), path, st.st_size, old)) return err;
  if (text.size() > old.size()) {
    // Blocks past the end, the size unchanged: the file reads as before until written.
    if (::fallocate(fd.Get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(text.size())) != 0) {
      const int e = errno;
      if (e != EOPNOTSUPP && e != ENOSYS) return sys::PathError("allocate", path, e);
      // Without reservation a failed write is undone below.
    }
  }
  auto restore = [&](errors::Error err) {
    errors::Error undo = pwriteAt(fd.Get(), old, 0);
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
    return restore(PathFailure("write", path, err.Message()));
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

// RemoveStaleTemporaries for the directory dir, opened for it.
void removeStaleTemporaries(const std::string& dir, std::string_view base) {
  sys::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.Get() >= 0) RemoveStaleTemporaries(d.Get(), base);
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

}  // namespace

void RemoveStaleTemporaries(int dirFd, std::string_view base) {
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

int TempFile::Create(const std::string& target, int dirFd, bool unnamed, TempFile& out) {
  out.Rollback();
  out.base_ = std::string(sys::BaseName(target));
  out.dir_ = target.substr(0, target.size() - out.base_.size());
  int fd = -1;
  int openErr = 0;
  if (unnamed) {
    fd = openUnnamed(out.dir_, dirFd);
    openErr = fd < 0 ? errno : 0;
  }
  // Without O_TMPFILE (not offered by the kernel or this file system): a named file.
  if (fd < 0 && openErr != EACCES && openErr != EPERM) {
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      std::string name = temporaryName(out.dir_, out.base_, attempt);
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      openErr = fd < 0 ? errno : 0;
      if (fd >= 0) out.name_ = std::move(name);
      if (fd < 0 && openErr != EEXIST) break;
    }
  }
  if (fd < 0) return openErr;
  out.fd_ = sys::Fd(fd);
  return 0;
}

errors::Error TempFile::Commit(const std::string& path, const std::string& target) {
  if (name_.empty()) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = temporaryName(dir_, base_, attempt);
      if (linkUnnamed(fd_.Get(), name)) {
        name_ = std::move(name);
        break;
      }
      if (errno != EEXIST) return sys::PathError("link", path, errno);
    }
    if (name_.empty()) return sys::PathError("link", path, EEXIST);
  }
  if (fd_.Close() != 0) return sys::PathError("close", path, errno);
  if (::rename(name_.c_str(), target.c_str()) != 0) {
    const int e = errno;
    return errors::Error::New("rename " + name_ + " " + target + ": " + sys::Reason(e));
  }
  name_.clear();  // now the target's name: nothing to take back
  return {};
}

void TempFile::Rollback() {
  (void)fd_.Close();
  if (!name_.empty()) ::unlink(name_.c_str());
  name_.clear();
}

errors::Error ReplaceFile(const std::string& path, std::string_view text,
                          const WriteOptions& options, int contactDir) {
  const std::string_view parts[] = {text};
  return ReplaceFile(path, std::span<const std::string_view>(parts), options, contactDir);
}

errors::Error ReplaceFile(const std::string& path, std::span<const std::string_view> parts,
                          const WriteOptions& options, int contactDir) {
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }
  const bool exists = ::stat(target.c_str(), &st) == 0;

  const std::string_view base = sys::BaseName(target);
  const std::string dir = target.substr(0, target.size() - base.size());
  const int dirFd = target == path ? contactDir : -1;
  if (dirFd < 0) removeStaleTemporaries(dir.empty() ? "." : dir, base);

  TempFile tmp;  // removed on every way out below, unless committed
  if (const int openErr = TempFile::Create(target, dirFd, options.unnamedTemporary, tmp)) {
    if (exists && (openErr == EACCES || openErr == EPERM)) {
      if (parts.size() == 1) return writeInPlace(target, parts[0], options);
      return writeInPlace(target, joined(parts), options);
    }
    return sys::PathError("open", path, openErr);
  }
  if (exists) {
    if (::fchmod(tmp.Fd(), st.st_mode & 07777) != 0) return sys::PathError("chmod", path, errno);
    // Keeping the owner needs privileges; without them the store goes on, so a failed
    // fchown is left unanswered.
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(tmp.Fd(), st.st_uid, st.st_gid) != 0) {
    }
  }
  if (auto err = writeWith(options, tmp.Fd(), parts)) return PathFailure("write", path, err.Message());
  if (options.sync && ::fsync(tmp.Fd()) != 0) return sys::PathError("sync", path, errno);
  if (auto err = tmp.Commit(path, target)) return err;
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

namespace {

constexpr std::string_view kRecordMagic = "natter rollback\n";
constexpr std::string_view kRecordEnd = "end\n";
// A record holds a few bytes; anything longer is not one of ours.
constexpr size_t kMaxRecordBytes = 1 << 16;

void stepDone(const WriteOptions& options, AppendStep step) {
  if (options.afterStep) options.afterStep(step);
}

// Reads up to max bytes of fd from offset at into out; false on a failed read.
bool preadSome(int fd, off_t at, size_t max, std::string& out) {
  out.resize(max);
  size_t got = 0;
  while (got < max) {
    const ssize_t n = ::pread(fd, out.data() + got, max - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

// Puts oldTail back at the end of the old size of fd and cuts what follows.
errors::Error restore(int fd, const RollbackRecord& r, bool sync) {
  if (auto err = pwriteAt(fd, r.oldTail, r.oldSize - static_cast<off_t>(r.oldTail.size()))) return err;
  if (::ftruncate(fd, r.oldSize) != 0) return errors::Error::New(sys::Reason(errno));
  if (sync && ::fsync(fd) != 0) return errors::Error::New(sys::Reason(errno));
  return {};
}

void removeRecord(int dirFd, const std::string& name, bool sync) {
  (void)::unlinkat(dirFd, name.c_str(), 0);
  if (sync) (void)::fsync(dirFd);
}

}  // namespace

std::string EncodeRollbackRecord(const RollbackRecord& r) {
  std::string out(kRecordMagic);
  out += std::to_string(r.dev) + " " + std::to_string(r.ino) + " " + std::to_string(r.oldSize) + " " +
         std::to_string(r.newSize) + " " + std::to_string(r.oldTail.size()) + "\n";
  out += r.oldTail;
  out += kRecordEnd;
  return out;
}

bool DecodeRollbackRecord(std::string_view text, RollbackRecord& r) {
  if (!text.starts_with(kRecordMagic)) return false;
  text.remove_prefix(kRecordMagic.size());
  // Five decimal numbers, each after one blank but the first, then a line break.
  uint64_t v[5];
  for (int k = 0; k < 5; ++k) {
    if (k > 0) {
      if (!text.starts_with(' ')) return false;
      text.remove_prefix(1);
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v[k]);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
  }
  if (!text.starts_with('\n')) return false;
  text.remove_prefix(1);
  constexpr uint64_t kMaxSize = static_cast<uint64_t>(INT64_MAX);
  if (v[2] > kMaxSize || v[3] > kMaxSize || v[4] > v[2] || v[2] > v[3]) return false;
  if (!text.ends_with(kRecordEnd) || text.size() - kRecordEnd.size() != v[4]) return false;
  r.dev = v[0];
  r.ino = v[1];
  r.oldSize = static_cast<off_t>(v[2]);
  r.newSize = static_cast<off_t>(v[3]);
  r.oldTail.assign(text.substr(0, static_cast<size_t>(v[4])));
  return true;
}

std::string RollbackRecordName(std::string_view base) {
  std::string name = ".";
  name.append(base);
  name.append(".rollback");
  return name;
}

bool HasRollbackRecord(int dirFd, std::string_view base) {
  struct stat st {};
  return ::fstatat(dirFd, RollbackRecordName(base).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void RollBackInterruptedChange(int dirFd, std::string_view base, bool sync) {
  const std::string name = RollbackRecordName(base);
  sys::Fd rec(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!rec) return;
  std::string text;
  RollbackRecord r;
  struct stat rst {};
  const bool whole = ::fstat(rec.Get(), &rst) == 0 && S_ISREG(rst.st_mode) &&
                     preadSome(rec.Get(), 0, kMaxRecordBytes, text) && DecodeRollbackRecord(text, r);
  rec = sys::Fd();
  if (whole) {
    const std::string file(base);
    sys::Fd fd(::openat(dirFd, file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // Only the file the record was made for, as the change can have left it.
    if (fd && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_dev) == r.dev && static_cast<uint64_t>(st.st_ino) == r.ino &&
        st.st_size >= r.oldSize && st.st_size <= r.newSize) {
      // Should this fail, the record stays for the next one to try.
      if (restore(fd.Get(), r, sync)) return;
    }
  }
  removeRecord(dirFd, name, sync);
}

InPlace AppendInPlace(const std::string& path, int dirFd, std::string_view oldTail,
                      std::span<const std::string_view> newTail, const WriteOptions& options,
                      errors::Error& err) {
  const size_t newSize = totalSize(newTail);
  err = {};
  // Not through a link: the record names the file by its name in dirFd, the
  // directory the lock was taken in, which for a link is the target's.
  sys::Fd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(oldTail.size()))
    return InPlace::kNotHere;
  RollbackRecord r;
  r.dev = static_cast<uint64_t>(st.st_dev);
  r.ino = static_cast<uint64_t>(st.st_ino);
  r.oldSize = st.st_size;
  r.newSize = st.st_size - static_cast<off_t>(oldTail.size()) + static_cast<off_t>(newSize);
  const off_t at = st.st_size - static_cast<off_t>(oldTail.size());
  if (!preadSome(fd.Get(), at, oldTail.size() + 1, r.oldTail) || r.oldTail != oldTail) return InPlace::kNotHere;

  const std::string name = RollbackRecordName(sys::BaseName(path));
  {
    sys::Fd rec(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!rec) return InPlace::kNotHere;
    const std::string text = EncodeRollbackRecord(r);
    const bool written = !sys::WriteAll(rec.Get(), text);
    if (written) stepDone(options, AppendStep::kRecordWritten);
    if (!written || (options.sync && ::fsync(rec.Get()) != 0) || rec.Close() != 0) {
      removeRecord(dirFd, name, false);
      return InPlace::kNotHere;
    }
    // The record's name is on disk before the file changes.
    if (options.sync) (void)::fsync(dirFd);
    stepDone(options, AppendStep::kRecordFlushed);
  }
  auto undo = [&](errors::Error failure) {
    if (errors::Error back = restore(fd.Get(), r, options.sync)) {
      // The record stays: the next load or store puts the old bytes back.
      err = errors::Error::New(failure.Message() + " (the old text could not be put back: " +
                               back.Message() + ")");
      return InPlace::kFailed;
    }
    removeRecord(dirFd, name, options.sync);
    err = std::move(failure);
    return InPlace::kFailed;
  };
  if (options.write) {
    // The hook sees the new text in one piece, as it sees a replacing text.
    if (::lseek(fd.Get(), at, SEEK_SET) != at) return undo(sys::PathError("seek", path, errno));
    if (auto e = writeWith(options, fd.Get(), newTail)) return undo(PathFailure("write", path, e.Message()));
  } else {
    off_t to = at;
    for (const std::string_view part : newTail) {
      if (auto e = pwriteAt(fd.Get(), part, to)) return undo(PathFailure("write", path, e.Message()));
      to += static_cast<off_t>(part.size());
    }
  }
  stepDone(options, AppendStep::kFileWritten);
  if (options.sync && ::fsync(fd.Get()) != 0) return undo(sys::PathError("sync", path, errno));
  stepDone(options, AppendStep::kFileFlushed);
  if (fd.Close() != 0) return undo(sys::PathError("close", path, errno));
  removeRecord(dirFd, name, options.sync);
  stepDone(options, AppendStep::kRecordRemoved);
  return InPlace::kDone;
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
  std::string dir(sys::DirName(chatFile));
  // A conversation file that is a link is locked where the file it resolves to lives,
  // with every other writer of that file.
  const std::string file(chatFile);
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(file.c_str(), nullptr)) {
      dir = std::string(sys::DirName(real));
      ::free(real);
    }
  }
  sys::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return sys::PathError("open", dir, errno);
  const int op = mode == Mode::kExclusive ? LOCK_EX : LOCK_SH;
  const int e = waitForLock(fd.Get(), op, std::chrono::steady_clock::now() + timeout);
  if (e == ETIMEDOUT) return PathFailure("lock", dir, "timed out");
  if (e != 0) return sys::PathError("lock", dir, e);
  out.fd_ = fd.Release();
  return {};
}

errors::Error ConversationLock::AcquireToRead(std::string_view chatFile, ConversationLock& out,
                                              std::chrono::milliseconds timeout) {
  if (auto err = Acquire(chatFile, Mode::kShared, out, timeout)) return err;
  const std::string_view base = sys::BaseName(chatFile);
  if (!HasRollbackRecord(out.fd_, base)) return {};
  // Two locks of one process on one directory exclude each other: the shared one goes
  // first.
  out.Release();
  if (auto err = Acquire(chatFile, Mode::kExclusive, out, timeout)) return err;
  RollBackInterruptedChange(out.fd_, base);
  out.Release();
  return Acquire(chatFile, Mode::kShared, out, timeout);
}

}  // namespace store
