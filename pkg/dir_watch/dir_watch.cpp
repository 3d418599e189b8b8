#include "pkg/dir_watch/dir_watch.h"

#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dir_watch {
namespace {

errors::Error sysError(const std::string& what, int e) {
  std::string reason = std::strerror(e);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return errors::Error::New(what + ": " + reason);
}

}  // namespace

Watcher::Watcher() = default;

Watcher::~Watcher() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Error Watcher::Open() {
  if (fd_ >= 0) return {};
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return sysError("inotify", errno);
  return {};
}

errors::Error Watcher::Watch(const std::string& dir, uint32_t mask) {
  if (fd_ < 0) return errors::Error::New("watch " + dir + ": not open");
  const int wd = ::inotify_add_watch(fd_, dir.c_str(), mask | IN_ONLYDIR);
  if (wd < 0) return sysError("watch " + dir, errno);
  // Two names of one directory share a watch descriptor; the later name wins.
  if (auto it = dirs_.find(wd); it != dirs_.end() && it->second != dir) wds_.erase(it->second);
  wds_[dir] = wd;
  dirs_[wd] = dir;
  return {};
}

void Watcher::Unwatch(const std::string& dir) {
  auto it = wds_.find(dir);
  if (it == wds_.end()) return;
  (void)::inotify_rm_watch(fd_, it->second);
  dirs_.erase(it->second);
  wds_.erase(it);
}

std::vector<Change> Watcher::Read() {
  std::vector<Change> out;
  if (fd_ < 0) return out;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* name = buf + at + sizeof ev;
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        out.push_back({"", "", ev.mask});
        continue;
      }
      auto it = dirs_.find(ev.wd);
      if (it == dirs_.end()) continue;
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

Timer::~Timer() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Error Timer::Open() {
  if (fd_ >= 0) return {};
  fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd_ < 0) return sysError("timer", errno);
  return {};
}

void Timer::Arm(std::chrono::nanoseconds after) {
  if (fd_ < 0) return;
  if (after.count() <= 0) after = std::chrono::nanoseconds(1);  // zero would disarm
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(after.count() / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(after.count() % 1000000000);
  armed_ = ::timerfd_settime(fd_, 0, &when, nullptr) == 0;
}

void Timer::Disarm() {
  if (fd_ < 0) return;
  itimerspec when{};
  (void)::timerfd_settime(fd_, 0, &when, nullptr);
  armed_ = false;
}

bool Timer::Acknowledge() {
  uint64_t expirations = 0;
  const bool fired = fd_ >= 0 && ::read(fd_, &expirations, sizeof expirations) == sizeof expirations;
  if (fired) armed_ = false;
  return fired;
}

}  // namespace dir_watch
