/*
 * Turns failed system calls into readable errors and wraps calls where partial results or
 * ownership need care. Reason supplies the text: SystemError puts the failed action before it,
 * PathError builds that action from an operation and a path, and WriteAll passes on the reason
 * alone. Fd uses -1 as its empty state, so a descriptor given up or closed is not closed again.
 */
#include "pkg/sys/sys.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace sys {

std::string Reason(int e) {
  char buf[256];
  // GNU strerror_r returns a pointer to the text, which may or may not be buf.
  std::string text = strerror_r(e, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string_view DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

errors::Error SystemError(std::string_view what, int e) {
  std::string text(what);
  text.append(": ");
  text.append(Reason(e));
  return errors::Error::New(std::move(text));
}

errors::Error PathError(std::string_view op, std::string_view path, int e) {
  std::string text(op);
  text.push_back(' ');
  text.append(path);
  return SystemError(text, e);
}

const errors::Error& ErrBrokenPipe() {
  // One shared object, made on the first call, because callers recognise this error by identity,
  // not by text.
  static const errors::Error err = errors::Error::New(Reason(EPIPE));
  return err;
}

errors::Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // A write that takes nothing from a non-empty buffer would be retried forever.
    if (n == 0) return errors::Error::New(Reason(EIO));
    // Saved at once, since later calls may overwrite errno.
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      struct pollfd p = {fd, POLLOUT, 0};
      // Waits without a time limit. If poll reports an error on the descriptor, the next write
      // fetches its reason.
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      return errors::Error::New(Reason(errno));
    }
    if (e == EPIPE) return ErrBrokenPipe();
    return errors::Error::New(Reason(e));
  }
  return {};
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test, moving onto itself would close the descriptor being kept.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

Fd::~Fd() { Close(); }

int Fd::Release() { return std::exchange(fd_, -1); }

int Fd::Close() {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1));
}

void AdviseHugePages(void* data, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto start = reinterpret_cast<uintptr_t>(data);
  // Rounds inward: 6 MiB starting at 3 MiB gives 4 to 8 MiB. A buffer without a whole huge page
  // gives to <= from.
  const uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (start + bytes) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace sys
