/*
 * Wraps a non-blocking inotify descriptor and a one-shot monotonic timer, so both can be polled
 * without stalling the caller. Open must succeed before either does anything useful. Watch and
 * Unwatch maintain two maps, name to descriptor and descriptor to name, which Read uses to turn
 * kernel events into directory names.
 */
#include "pkg/dir_watch/dir_watch.h"

#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/sys/sys.h"

namespace dir_watch {

Watcher::Watcher() = default;
Watcher::~Watcher() = default;

errors::Error Watcher::Open() {
  if (fd_) return {};
  fd_ = sys::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) return sys::SystemError("inotify", errno);
  return {};
}

errors::Error Watcher::Watch(const std::string& dir, uint32_t mask) {
  if (!fd_) return errors::Error::New("watch " + dir + ": not open");
  const int wd = ::inotify_add_watch(fd_.Get(), dir.c_str(), mask | IN_ONLYDIR);
  if (wd < 0) return sys::PathError("watch", dir, errno);
  // Two names of one directory share a watch descriptor; the later name wins.
  if (auto it = dirs_.find(wd); it != dirs_.end() && it->second != dir) wds_.erase(it->second);
  wds_[dir] = wd;
  dirs_[wd] = dir;
  return {};
}

void Watcher::Unwatch(const std::string& dir) {
  auto it = wds_.find(dir);
  if (it == wds_.end()) return;
  (void)::inotify_rm_watch(fd_.Get(), it->second);
  // The kernel still queues IN_IGNORED for a removed watch; with the entry gone, Read skips it and
  // any leftover events.
  dirs_.erase(it->second);
  wds_.erase(it);
}

std::vector<Change> Watcher::Read() {
  std::vector<Change> out;
  if (!fd_) return out;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An empty queue gives EAGAIN, which is the normal way out of the loop.
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* name = buf + at + sizeof ev;
      // ev.len counts the name's NUL padding: a 16-byte header with len 16 advances 32 bytes.
      // Hence strnlen below.
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      // Overflow events carry descriptor -1, so the lookup below would drop them; an empty dir
      // reports the loss.
      if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        out.push_back({"", "", ev.mask});
        continue;
      }
      auto it = dirs_.find(ev.wd);
      if (it == dirs_.end()) continue;
      // Copies the directory name before the erase below destroys it.
      Change c{it->second, ev.len > 0 ? std::string(name, ::strnlen(name, ev.len)) : std::string(), ev.mask};
      if ((ev.mask & IN_IGNORED) != 0) {
        wds_.erase(it->second);
        dirs_.erase(it);
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

errors::Error Timer::Open() {
  if (fd_) return {};
  fd_ = sys::Fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!fd_) return sys::SystemError("timer", errno);
  return {};
}

void Timer::Arm(std::chrono::nanoseconds after) {
  if (!fd_) return;
  if (after.count() <= 0) after = std::chrono::nanoseconds(1);  // zero would disarm
  itimerspec when{};
  // 1500000000 ns becomes 1 s plus 500000000 ns; the zero it_interval makes it fire once.
  when.it_value.tv_sec = static_cast<time_t>(after.count() / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(after.count() % 1000000000);
  armed_ = ::timerfd_settime(fd_.Get(), 0, &when, nullptr) == 0;
}

void Timer::Disarm() {
  if (!fd_) return;
  itimerspec when{};
  (void)::timerfd_settime(fd_.Get(), 0, &when, nullptr);
  armed_ = false;
}

bool Timer::Acknowledge() {
  uint64_t expirations = 0;
  // Before expiry the read fails with EAGAIN, so armed_ keeps its value.
  const bool fired = fd_ && ::read(fd_.Get(), &expirations, sizeof expirations) == sizeof expirations;
  if (fired) armed_ = false;
  return fired;
}

}  // namespace dir_watch
