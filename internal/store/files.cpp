#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <utility>

#include "internal/store/codec.h"  // kDecodePadding
#include "pkg/sys/sys.h"

namespace store {

// "OP PATH: not a regular file" and the like, for a reason that has no errno value.
errors::Error PathFailure(std::string_view op, std::string_view path, std::string_view why) {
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
errors::Error OpenRegular(const std::string& path, int flags, int& out, struct stat& st,
                          bool statted) {
  out = -1;
  if (!statted && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return PathFailure("open", path, "not a regular file");
  sys::Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return sys::PathError("open", path, errno);
  if (::fstat(fd.Get(), &st) != 0) return sys::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return PathFailure("open", path, "not a regular file");
  if (st.st_size > kMaxConversationBytes) return PathFailure("open", path, "file too large");
  // O_NONBLOCK stays: it changes nothing for reads and writes of a regular file.
  out = fd.Release();
  return {};
}

// Reads the rest of fd into out (after what it holds) up to kMaxConversationBytes in
// all, keeping kDecodePadding bytes of spare capacity. sizeHint is the size seen.
errors::Error ReadAll(int fd, const std::string& path, off_t sizeHint, std::string& out) {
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
      return PathFailure("read", path, "file too large");  // it grew while being read
    }
  }
}

// readAll, with no memory for the text as the error "read PATH: cannot allocate memory".
errors::Error ReadWhole(int fd, const std::string& path, off_t sizeHint, std::string& out) {
  try {
    return ReadAll(fd, path, sizeHint, out);
  } catch (const std::bad_alloc&) {
    out = std::string();
    return sys::PathError("read", path, ENOMEM);
  } catch (const std::length_error&) {
    out = std::string();
    return sys::PathError("read", path, ENOMEM);
  }
}

}  // namespace store
