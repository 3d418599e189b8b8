/*
 * Runs a real inotify instance on a scratch directory, and a real timerfd, with poll telling when
 * a descriptor has something to read. Where an event is expected, a wait comes before the Read or
 * Acknowledge that takes it; where none is, the call is made directly. The watcher test is one
 * sequence, its later steps relying on the watches and directories left by earlier ones.
 */
#include "pkg/dir_watch/dir_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE;

// A timeout of 0 only asks; poll's 0 (timed out) and -1 (failed) both give false.
bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("dir_watch_test-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// All of bits must be set, others are ignored: IN_CREATE | IN_ISDIR does not match a plain file's
// creation.
bool Has(const std::vector<dir_watch::Change>& changes, const std::string& dir, const std::string& name,
         uint32_t bits) {
  for (const auto& c : changes)
    if (c.dir == dir && c.name == name && (c.mask & bits) == bits) return true;
  return false;
}

TEST(Watcher, ReplacementByRenameNewDirectoriesAndRemovedOnes) {
  TempDir tmp;
  const std::string root = tmp.path.string(), sub = (tmp.path / "amy").string();
  // Made before root is watched, or its IN_CREATE would be queued at the first Read.
  fs::create_directory(sub);
  dir_watch::Watcher w;
  ASSERT_FALSE(w.Open());
  ASSERT_FALSE(w.Watch(root, kMask));
  ASSERT_FALSE(w.Watch(sub, kMask));
  EXPECT_TRUE(w.Read().empty());  // nothing queued: no wait, no change

  // A file written beside and renamed over the watched name.
  std::ofstream(sub + "/.tmp") << "new";
  fs::rename(sub + "/.tmp", sub + "/messages.json");
  fs::create_directory(tmp.path / "bob");
  ASSERT_TRUE(Readable(w.Fd(), 5000));
  auto changes = w.Read();
  EXPECT_TRUE(Has(changes, sub, "messages.json", IN_MOVED_TO)) << changes.size();
  EXPECT_TRUE(Has(changes, sub, ".tmp", IN_CLOSE_WRITE));
  EXPECT_TRUE(Has(changes, root, "bob", IN_CREATE | IN_ISDIR));

  // A watched directory that goes away is no longer watched.
  fs::remove_all(sub);
  ASSERT_TRUE(Readable(w.Fd(), 5000));
  changes = w.Read();
  // The parent's watch reports the deletion by name, the directory's own watch its end with an
  // empty name.
  EXPECT_TRUE(Has(changes, root, "amy", IN_DELETE | IN_ISDIR));
  EXPECT_TRUE(Has(changes, sub, "", IN_IGNORED));
  EXPECT_FALSE(w.Watching(sub));
  EXPECT_TRUE(w.Watching(root));

  // Unwatched: its changes are not reported.
  w.Unwatch(root);
  fs::create_directory(tmp.path / "carol");
  EXPECT_FALSE(Has(w.Read(), root, "carol", IN_CREATE));
  EXPECT_TRUE(w.Watch((tmp.path / "missing").string(), kMask));
}

TEST(Timer, FiresOnceAfterItsTime) {
  dir_watch::Timer t;
  ASSERT_FALSE(t.Open());
  EXPECT_FALSE(t.Acknowledge());  // never armed
  t.Arm(1ms);
  EXPECT_TRUE(t.Armed());
  ASSERT_TRUE(Readable(t.Fd(), 5000));
  EXPECT_TRUE(t.Acknowledge());
  EXPECT_FALSE(t.Armed());
  EXPECT_FALSE(Readable(t.Fd(), 0));  // one shot
  // An hour cannot pass within the test, so only Disarm is at work here.
  t.Arm(1h);
  t.Disarm();
  EXPECT_FALSE(t.Armed());
  EXPECT_FALSE(Readable(t.Fd(), 0));
}

}  // namespace
