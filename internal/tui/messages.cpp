#include "internal/tui/messages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <utility>

#include "pkg/base64/base64.h"
#include "pkg/logging/logging.h"
#include "pkg/sys/sys.h"
#include "pkg/unicode/unicode.h"

namespace tui {

std::vector<std::string> users;
ChatData chatData;
std::string chatDataFile;

namespace {

// Reads the whole file at path into out, leaving kDecodePadding bytes of spare capacity.
errors::Error readFile(const std::string& path, std::string& out) {
  out.clear();
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return sys::PathError("open", path, errno);
  struct stat st {};
  size_t want = 4096;
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    want = static_cast<size_t>(st.st_size) + 1;  // one more byte sees the end at once
  out.reserve(want + kDecodePadding);
  for (;;) {
    if (out.capacity() - out.size() < kDecodePadding + 1)
      out.reserve(out.capacity() * 2 + kDecodePadding);
    const size_t room = out.capacity() - out.size() - kDecodePadding;
    const size_t old = out.size();
    out.resize(old + room);
    ssize_t n = ::read(fd.Get(), out.data() + old, room);
    if (n < 0) {
      int e = errno;
      out.resize(old);
      if (e == EINTR) continue;
      out.clear();
      return sys::PathError("read", path, e);
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) return {};
  }
}

errors::Error writeWith(const StoreOptions& options, int fd, std::string_view text) {
  return options.write ? options.write(fd, text) : sys::WriteAll(fd, text);
}

// Writes text over the file at path where it stands, for a directory that takes no new
// file. Not atomic: the last resort when the file itself is writable.
errors::Error writeInPlace(const std::string& path, std::string_view text,
                           const StoreOptions& options) {
  sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.Get() < 0) return sys::PathError("open", path, errno);
  if (auto err = writeWith(options, fd.Get(), text))
    return errors::Error::New("write " + path + ": " + err.Message());
  if (::ftruncate(fd.Get(), static_cast<off_t>(text.size())) != 0)
    return sys::PathError("truncate", path, errno);
  if (options.sync && ::fsync(fd.Get()) != 0) return sys::PathError("sync", path, errno);
  if (fd.Close() != 0) return sys::PathError("close", path, errno);
  return {};
}

// Replaces the content of the file at path with text: the text goes to a new file in
// the same directory, is flushed to disk and renamed over path, so a failure leaves the
// old file as it was and removes the new one. The file keeps its permission bits and
// owner; a new one gets 0644 less the file-creation mask. A link is followed.
errors::Error replaceFile(const std::string& path, std::string_view text,
                          const StoreOptions& options) {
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
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp;
  int fdNum = -1;
  int openErr = 0;
  for (int attempt = 0; attempt < 100 && fdNum < 0; ++attempt) {
    const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
    tmp = (slash == std::string::npos ? std::string() : dir) + "." + base + ".tmp-" +
          std::to_string(::getpid()) + "-" + std::to_string(tick) + "-" +
          std::to_string(attempt);
    fdNum = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    openErr = fdNum < 0 ? errno : 0;
    if (fdNum < 0 && openErr != EEXIST) break;
  }
  if (fdNum < 0) {
    if (exists && (openErr == EACCES || openErr == EPERM)) return writeInPlace(target, text, options);
    return sys::PathError("open", path, openErr);
  }
  sys::Fd fd(fdNum);
  auto fail = [&](errors::Error err) {
    ::unlink(tmp.c_str());
    return err;
  };
  if (exists) {
    if (::fchmod(fd.Get(), st.st_mode & 07777) != 0) return fail(sys::PathError("chmod", path, errno));
    // Keeping the owner needs privileges; without them the store goes on.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
      (void)::fchown(fd.Get(), st.st_uid, st.st_gid);
  }
  if (auto err = writeWith(options, fd.Get(), text))
    return fail(errors::Error::New("write " + path + ": " + err.Message()));
  if (options.sync && ::fsync(fd.Get()) != 0) return fail(sys::PathError("sync", path, errno));
  if (fd.Close() != 0) return fail(sys::PathError("close", path, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    return fail(errors::Error::New("rename " + tmp + " " + target + ": " + sys::Reason(e)));
  }
  if (options.sync) {
    // Makes the rename itself durable; the new text is in place whatever this says.
    sys::Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.Get() >= 0) (void)::fsync(dirFd.Get());
  }
  return {};
}

}  // namespace

std::string ChatFilePath(std::string_view username) {
  return "configs/servers/default/users/" + unicode::ToLower(username) + "/messages.json";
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

void LoadMessagesFrom(std::string_view chatFile) {
  if (chatFile != chatDataFile) {
    // Another contact's conversation is never shown under this one's name.
    chatData = ChatData{};
    chatDataFile.assign(chatFile);
  }
  std::string text;
  if (auto err = readFile(std::string(chatFile), text)) {
    logging::Log("Error reading chat file: " + err.Message());
    return;
  }
  if (auto err = DecodeConversationOwned(std::move(text), chatData)) {
    logging::Log("Error parsing JSON: " + err.Message());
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

errors::Error WriteMessageTo(std::string_view chatFile, std::string_view sender,
                             std::string_view receiver, std::string_view content,
                             const StoreOptions& options) {
  const std::string path(chatFile);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto err = replaceFile(path, EncodeConversation(ChatData{}), options))
      return errors::Wrap("failed to create chat file: ", err);
  }
  std::string text;
  if (auto err = readFile(path, text)) return errors::Wrap("error reading chat file: ", err);
  ChatData data;
  if (!text.empty()) {
    if (auto err = DecodeConversationOwned(std::move(text), data))
      return errors::Wrap("error parsing JSON: ", err);
  }
  ChatMessage m;
  m.ID = data.Messages.empty() ? "1" : NextID(data.Messages.back().ID);
  m.Sender.assign(sender);
  m.Receiver.assign(receiver);
  m.Content = base64::Encode(content);
  m.Timestamp = FormatTimestamp(options.now ? options.now() : std::chrono::system_clock::now());
  data.Messages.push_back(std::move(m));
  // The encoder has no way to fail, so "error encoding JSON: %v" is never returned.
  const std::string encoded = EncodeConversation(data);
  if (auto err = replaceFile(path, encoded, options))
    return errors::Wrap("error writing chat file: ", err);
  return {};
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
