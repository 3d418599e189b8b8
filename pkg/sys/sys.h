// Small wrappers over the system calls the other modules share: the text of a
// failed call, the parts of a path, writing a whole buffer, a file descriptor that closes itself, and a
// memory hint.
#ifndef CHAT_PKG_SYS_SYS_H
#define CHAT_PKG_SYS_SYS_H

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"  // errors::Error

namespace sys {

// The system's text for the error number e with its first letter in lower case, as
// error texts begin: "no such file or directory". Safe to call from any thread.
std::string Reason(int e);

// "WHAT: reason", for instance "cannot open the terminal /dev/tty: no such device".
errors::Error SystemError(std::string_view what, int e);

// "OP PATH: reason", for instance "open configs/icon.png: permission denied".
errors::Error PathError(std::string_view op, std::string_view path, int e);

// The directory that holds path's last component, as dirname(1) gives it for a path
// without a trailing slash: "a/b" for "a/b/c", "." for a bare name, "/" for "/c".
std::string_view DirName(std::string_view path);

// The last component of path: what follows its last slash, all of it without one.
std::string_view BaseName(std::string_view path);

// Writes every byte of bytes to fd, retrying short writes, EINTR and a full
// non-blocking descriptor (waiting until it takes more). On failure the rest is not
// written and the error holds the reason alone, for the caller to say what failed.
// A descriptor whose reader has gone (EPIPE, with SIGPIPE ignored) gives
// ErrBrokenPipe() itself.
errors::Error WriteAll(int fd, std::string_view bytes);

// The error of a write to a pipe or socket that nobody reads any more: "broken pipe".
// Told apart by identity (errors::Error::Is).
const errors::Error& ErrBrokenPipe();

// Asks for the whole 2 MiB pages inside [data, data + bytes) of anonymous memory to be
// backed by transparent huge pages where the system offers them (madvise
// MADV_HUGEPAGE): a large buffer about to be filled then costs one page fault per huge
// page rather than one per page. A hint only: where it is not taken nothing changes.
void AdviseHugePages(void* data, size_t bytes);

// An owning file descriptor: closed when it goes out of scope, unless released.
// A negative value holds nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership and returns the descriptor.
  int Release();
  // Closes now and returns close(2)'s result (0 when nothing was held), so that a
  // failing close of a written file can be reported.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace sys

#endif
