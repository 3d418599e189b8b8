// Changes to directories, as inotify reports them, and a one-shot timer; both are
// descriptors that a poll loop waits on, so nothing here polls or sleeps.
#ifndef CHAT_PKG_DIR_WATCH_DIR_WATCH_H
#define CHAT_PKG_DIR_WATCH_DIR_WATCH_H

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/sys/sys.h"

namespace dir_watch {

// One change inside a watched directory (or to the directory itself).
struct Change {
  std::string dir;   // the directory as it was given to Watch
  std::string name;  // the entry that changed; empty for the directory itself
  uint32_t mask = 0; // inotify's IN_* bits
};

// An inotify instance. Watch the directories, not the files: a file replaced by
// rename is a new inode, which a watch on the old one never sees.
class Watcher {
 public:
  Watcher();  // a watcher that failed to open reports it from Open's error
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Opens the inotify instance (non-blocking, close-on-exec).
  errors::Error Open();
  int Fd() const { return fd_.Get(); }

  // Watches dir for the IN_* events in mask; watching it again replaces the mask.
  errors::Error Watch(const std::string& dir, uint32_t mask);
  void Unwatch(const std::string& dir);
  bool Watching(const std::string& dir) const { return wds_.count(dir) > 0; }

  // Every event queued now, without waiting. A queue overflow comes back as one
  // Change with IN_Q_OVERFLOW and no directory: anything may have changed. A
  // directory that went away (IN_IGNORED) is no longer watched.
  std::vector<Change> Read();

 private:
  sys::Fd fd_;
  std::map<std::string, int> wds_;    // directory -> watch descriptor
  std::map<int, std::string> dirs_;   // watch descriptor -> directory
};

// A timerfd on the monotonic clock that fires once.
class Timer {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  errors::Error Open();
  int Fd() const { return fd_.Get(); }
  // Fires once, `after` from now (replacing an earlier setting).
  void Arm(std::chrono::nanoseconds after);
  void Disarm();
  bool Armed() const { return armed_; }
  // Takes the expiry off the descriptor; true when it had fired.
  bool Acknowledge();

 private:
  sys::Fd fd_;
  bool armed_ = false;
};

}  // namespace dir_watch

#endif
