// The two tools every store is built from: the lock of one conversation, taken and
// released, and the new content of a file, written beside it and put in its place at
// once (commit) or taken away (roll back). Both let go of what they hold on every way
// out, a failed step, an early return or an exception included.
#ifndef CHAT_INTERNAL_STORE_LOCKFILE_H
#define CHAT_INTERNAL_STORE_LOCKFILE_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"  // errors::Error
#include "pkg/sys/sys.h"        // sys::Fd

namespace store {

// How long a store, and a load, waits for another holder of a conversation's lock.
inline constexpr std::chrono::milliseconds kLockTimeout{5000};
inline constexpr std::chrono::milliseconds kLoadLockTimeout{1000};

// The advisory lock of one conversation: flock(2) on the directory that holds the
// conversation file. The directory keeps its inode while a store replaces the file by
// rename, so every writer locks the same object. A store holds it exclusively for its
// whole cycle (read, decode, next identifier, encode, write, replace); a load holds it
// shared, so it never sees a half-written file. Another program takes the same lock
// with flock(1) on the directory, e.g. `flock configs/servers/default/users/NAME -c CMD`.
// Locks are per open directory: a second Acquire in the same process for the same
// directory waits for the first to be released, like any other holder. A conversation
// file that is a link is locked at the directory of the file it resolves to, so a link
// to another contact's conversation meets that contact's writers on one lock.
class ConversationLock {
 public:
  enum class Mode { kShared, kExclusive };

  ConversationLock() = default;  // holds nothing
  ConversationLock(ConversationLock&& other) noexcept;
  ConversationLock& operator=(ConversationLock&& other) noexcept;
  ConversationLock(const ConversationLock&) = delete;
  ConversationLock& operator=(const ConversationLock&) = delete;
  ~ConversationLock() { Release(); }

  // Takes the lock of the conversation file chatFile (the lock of its directory) into
  // out, waiting up to timeout while another process holds it; the wait ends as soon
  // as the holder lets go. Errors read "open DIR: reason" when the directory cannot
  // be opened and "lock DIR: reason" when the lock cannot be had, "timed out" after
  // the wait.
  static errors::Error Acquire(std::string_view chatFile, Mode mode, ConversationLock& out,
                               std::chrono::milliseconds timeout = kLockTimeout);

  // Takes the shared lock for a load; a change in place that did not finish (a
  // rollback record) is first undone under the exclusive lock, so that no load reads
  // it. Errors as Acquire's.
  static errors::Error AcquireToRead(std::string_view chatFile, ConversationLock& out,
                                     std::chrono::milliseconds timeout = kLoadLockTimeout);

  bool Held() const { return fd_ >= 0; }
  // The locked directory, open for reading (-1 when nothing is held), for work
  // relative to it while the lock is held.
  int DirectoryFd() const { return fd_; }
  void Release();

 private:
  int fd_ = -1;
};

// The steps of an in-place append (AppendInPlace), each finished when it is named.
enum class AppendStep { kRecordWritten, kRecordFlushed, kFileWritten, kFileFlushed, kRecordRemoved };

// How a file's new content reaches the disk. The defaults are a full write, and a flush
// to disk before the new file replaces the old one.
struct WriteOptions {
  // Called after each step of an in-place append; empty: nothing. A seam for tests,
  // which end the process there as a crash would.
  std::function<void(AppendStep)> afterStep;
  // Writes all of text to the open file descriptor fd; empty means write(2) in a loop.
  std::function<errors::Error(int fd, std::string_view text)> write;
  // Flush the new text to disk before it replaces the old.
  bool sync = true;
  // Write the new text into an unnamed file (O_TMPFILE) that gets a name only just
  // before it replaces the old, where the file system offers that; otherwise, or when
  // false, into a named temporary file.
  bool unnamedTemporary = true;
};

// The file that will hold a new content of the file path until it takes path's place.
// Its names start with "." + the base name of path + ".tmp-"; RemoveStaleTemporaries
// clears those a killed store left. Removed when it goes unless committed.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) noexcept = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { Rollback(); }

  // Opens a new file for target (no link) in its directory, dirFd when that is not
  // negative, unnamed when asked and offered. 0, or the errno of the failed open.
  static int Create(const std::string& target, int dirFd, bool unnamed, TempFile& out);

  int Fd() const { return fd_.Get(); }
  // Gives the file a name when it has none, closes it and renames it over target.
  // Errors name path, the file the caller asked to replace.
  errors::Error Commit(const std::string& path, const std::string& target);
  // Closes and removes the file; nothing once committed.
  void Rollback();

 private:
  sys::Fd fd_;
  std::string dir_;   // target's directory with its slash, or empty
  std::string base_;  // target's base name
  std::string name_;  // the file's name once it has one
};

// Removes the temporary files that stores into the file named base in the directory
// open as dirFd left when they were killed; the directory is read from its current
// offset, which is left at the end. Called under the conversation's exclusive lock,
// which every store holds while its temporary file exists, so any such file found
// then has no living store.
void RemoveStaleTemporaries(int dirFd, std::string_view base);

// Replaces the content of the file at path with text: the text goes to a TempFile in
// the same directory, is flushed to disk and renamed over path, so a failure leaves the
// old file as it was and removes the new one. The file keeps its permission bits and
// owner; a new one gets 0644 less the file-creation mask. A link is followed. Where the
// directory takes no new file but the file is writable, the file is rewritten in place
// with its new size reserved first; a failure then puts the old bytes back.
// contactDir, when not negative, is the directory holding path, open and with its
// stale temporaries already removed; it serves where path is no link.
errors::Error ReplaceFile(const std::string& path, std::string_view text,
                          const WriteOptions& options, int contactDir = -1);
// The same for a text in parts, one after another.
errors::Error ReplaceFile(const std::string& path, std::span<const std::string_view> parts,
                          const WriteOptions& options, int contactDir = -1);

// The name of the rollback record of an in-place change to the file named base: the
// file's identity, its size before the change and the bytes the change overwrites,
// kept beside the file while the change is under way.
std::string RollbackRecordName(std::string_view base);

// What a rollback record holds: the identity of the file it was made for, the file's
// size before the change and after it, and the bytes the change overwrote at the end
// of the old size.
struct RollbackRecord {
  uint64_t dev = 0, ino = 0;
  off_t oldSize = 0, newSize = 0;
  std::string oldTail;
  bool operator==(const RollbackRecord&) const = default;
};

// The record as it is written: a first line, the numbers on the second, the bytes,
// and an end line, so that a record cut short anywhere does not decode.
std::string EncodeRollbackRecord(const RollbackRecord& r);
// False for anything but a whole record (oldTail no longer than oldSize, oldSize no
// larger than newSize).
bool DecodeRollbackRecord(std::string_view text, RollbackRecord& out);

// What AppendInPlace did.
enum class InPlace { kDone, kFailed, kNotHere };

// Changes the file at path, whose last bytes are oldTail, so that newTail (its parts
// one after another) stands in their place: written at the offset of oldTail, then
// one flush. Crash safety is the
// atomic replace's: the file's old size and oldTail go first into the rollback record
// in the directory open as dirFd, flushed before the file changes and removed once
// the file is flushed, and whoever finds a record under the conversation's lock puts
// the old bytes back (RollBackInterruptedChange) before anything else. kNotHere,
// with nothing changed, where the file is not as expected or the change cannot be
// made so (a link, no room for the record, a file opened read-only): the caller then
// replaces the file whole. kFailed with err after a failure on the way, the old
// bytes put back. The caller holds the conversation's exclusive lock.
InPlace AppendInPlace(const std::string& path, int dirFd, std::string_view oldTail,
                      std::span<const std::string_view> newTail, const WriteOptions& options,
                      errors::Error& err);

// Whether the directory open as dirFd holds a rollback record for the file named base.
bool HasRollbackRecord(int dirFd, std::string_view base);

// Puts back the file named base in the directory open as dirFd as it was before an
// in-place change that did not finish, as its rollback record says, and removes the
// record. A record that is not whole was never acted on and is only removed; one
// for a file that has since been replaced (another inode) or changed otherwise is
// removed and the file left as it is. The caller holds the conversation's exclusive
// lock.
void RollBackInterruptedChange(int dirFd, std::string_view base, bool sync = true);

}  // namespace store

#endif
