#include "internal/tui/live.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <vector>

#include "internal/store/codec.h"
#include "internal/tui/chat.h"
#include "internal/tui/layout.h"
#include "internal/store/lockfile.h"
#include "internal/store/paths.h"
#include "internal/store/store.h"
#include "internal/tui/app.h"
#include "pkg/logging/logging.h"
#include "pkg/unicode/unicode.h"
#include "pkg/sys/sys.h"

namespace tui {
namespace {

// Contacts come and go as directories; the directory itself may go too.
constexpr uint32_t kContactsMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// The contacts directory made, removed or replaced by rename, in the server directory.
constexpr uint32_t kServerMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// Every way a conversation file changes: replaced by rename, written in place,
// created, removed. IN_MODIFY makes each write seen at once, for the cache.
constexpr uint32_t kContactMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                  IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// The directory that holds a contact's conversation file.
std::string conversationDir(std::string_view name) { return store::ContactDir(name); }

// The conversation file in a contact's directory.
std::string fileIn(const std::string& dir) { return dir + "/" + std::string(store::kConversationFileName); }

off_t sizeOf(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_size : 0;
}

// What a look at an unwatched conversation file compares: any write, replacement,
// creation or removal changes it.
std::string lookAt(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// The file a link resolves to, as a directory and a name; empty when path is no
// link or resolves to nothing.
std::pair<std::string, std::string> linkTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  const std::string resolved(real);
  ::free(real);
  return {std::string(sys::DirName(resolved)), std::string(sys::BaseName(resolved))};
}

std::string realDir(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string out(real);
  ::free(real);
  return out;
}

// The messages of a conversation file that is not the one shown, read under its
// shared lock as a load reads it but without logging (its failures show when it is
// selected); absent when the file cannot be read or decoded now.
std::optional<store::ChatData> readQuietly(const std::string& file) {
  store::ConversationLock lock;
  if (store::ConversationLock::AcquireToRead(file, lock)) return std::nullopt;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > store::kMaxConversationBytes)
    return std::nullopt;
  sys::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  store::ChatData data;
  if (store::DecodeConversation(text, data)) return std::nullopt;
  return data;
}

// The end of a conversation file that is not the one shown, from byte `from` (at most
// limit bytes), and the file's size, read under its shared lock as readQuietly reads;
// absent when the file cannot be read now or holds more than that after from.
struct FileEnd {
  off_t size = 0;
  std::string bytes;  // [size - bytes.size(), size)
};

std::optional<FileEnd> readEnd(const std::string& file, off_t from, size_t limit) {
  store::ConversationLock lock;
  if (store::ConversationLock::AcquireToRead(file, lock)) return std::nullopt;
  // Without waiting for a writer where the file is a FIFO, which fstat then refuses.
  sys::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > store::kMaxConversationBytes)
    return std::nullopt;
  from = std::clamp<off_t>(from, 0, st.st_size);
  if (static_cast<size_t>(st.st_size - from) > limit) return std::nullopt;
  FileEnd end;
  end.size = st.st_size;
  end.bytes.resize(static_cast<size_t>(st.st_size - from));
  size_t got = 0;
  while (got < end.bytes.size()) {
    const ssize_t n = ::pread(fd.Get(), end.bytes.data() + got, end.bytes.size() - got,
                              from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // shorter than its size a moment ago: changing
    got += static_cast<size_t>(n);
  }
  return end;
}

// Notes the size of an unselected conversation file and its last bytes, which tell
// later whether it only grew by an append in the written form.
void seeEnd(App& app, const std::string& name) {
  const std::string file = store::ChatFilePath(name);
  auto end = readEnd(file, sizeOf(file) - static_cast<off_t>(kSeenEndBytes), kSeenEndBytes);
  if (!end) {
    app.seenSize[name] = sizeOf(file);
    app.seenEnd.erase(name);
    return;
  }
  app.seenSize[name] = end->size;
  app.seenEnd[name] = std::move(end->bytes);
}

// The messages an unselected conversation file got since it was last looked at,
// where it only grew by an append in the written form: its last bytes then, less
// kWrittenTail, are where they were, and what follows them is new messages and
// kWrittenTail (DecodeAppended). Then its size and last bytes are noted anew. Absent
// otherwise, with nothing changed: the file is to be read whole.
std::optional<std::vector<store::ChatMessage>> appendedTo(App& app, const std::string& name) {
  const auto seen = app.seenEnd.find(name);
  if (seen == app.seenEnd.end()) return std::nullopt;
  const std::string& was = seen->second;
  const off_t size = app.seenSize[name];
  if (!was.ends_with(store::kWrittenTail) || static_cast<off_t>(was.size()) > size) return std::nullopt;
  const off_t from = size - static_cast<off_t>(was.size());
  auto end = readEnd(store::ChatFilePath(name), from, kMaxAppendedBytes);
  if (!end || end->size - static_cast<off_t>(end->bytes.size()) != from) return std::nullopt;
  const size_t kept = was.size() - store::kWrittenTail.size();
  if (end->bytes.size() <= was.size() || std::string_view(end->bytes).substr(0, kept) != std::string_view(was).substr(0, kept))
    return std::nullopt;
  std::vector<store::ChatMessage> added;
  if (!store::DecodeAppended(std::string_view(end->bytes).substr(kept), added)) return std::nullopt;
  app.seenSize[name] = end->size;
  app.seenEnd[name] = end->bytes.substr(end->bytes.size() - std::min(end->bytes.size(), kSeenEndBytes));
  return added;
}

// What arrived in one conversation from the contact: the messages after the first
// `from`, those from the contact (as the panel tells them) counted.
notify::Grown grownBy(const std::string& name, const std::vector<store::ChatMessage>& messages, size_t from,
                      int& fromContact) {
  notify::Grown g{name, {}};
  fromContact = 0;
  for (size_t i = from; i < messages.size(); ++i) {
    g.added.push_back({messages[i].Sender, messages[i].Content});
    if (unicode::EqualFold(messages[i].Sender, name)) ++fromContact;
  }
  return g;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

errors::Error LiveUpdates::Start(console::Gui& g, App& app, std::string serverDir) {
  serverDir_ = std::move(serverDir);
  contactsDir_ = store::ContactsDir(serverDir_);
  if (auto err = watcher_.Open()) return err;
  if (auto err = timer_.Open()) return err;
  // A contacts directory that cannot be watched (missing: logged when listed) is
  // watched once it shows up in the server directory; the conversations are still
  // watched.
  (void)watcher_.Watch(serverDir_, kServerMask);
  (void)watcher_.Watch(contactsDir_, kContactsMask);
  running_ = true;
  Rewatch(app.users);
  for (const std::string& name : app.users) {
    // The selected conversation's count comes with its first load.
    if (name == app.users[static_cast<size_t>(app.selectedUserIdx)]) {
      app.seenSize[name] = sizeOf(store::ChatFilePath(name));
      continue;
    }
    // Its end tells whether a change is an append; a long one is counted once the
    // screen shows, for a change that is not.
    seeEnd(app, name);
    if (app.seenSize[name] >= store::Conversation::kTailFirstBytes) {
      uncounted_.push_back(name);
      continue;
    }
    if (auto data = readQuietly(store::ChatFilePath(name))) app.seenCount[name] = data->Messages.size();
  }
  if (auto err = g.WatchFd(watcher_.Fd(), [this](console::Gui&) {
        Drain();
        return errors::Error{};
      })) {
    running_ = false;
    return err;
  }
  if (auto err = g.WatchFd(timer_.Fd(), [this, &app](console::Gui& gui) {
        if (!timer_.Acknowledge()) return errors::Error{};
        errors::Error applied = Apply(gui, app);
        renderEvent(gui, app);  // what the changes on disk asked for
        return applied;
      })) {
    g.UnwatchFd(watcher_.Fd());
    running_ = false;
    return err;
  }
  // Without this timer the unwatched conversations are not looked at.
  if (!poll_.Open()) {
    (void)g.WatchFd(poll_.Fd(), [this](console::Gui&) {
      if (poll_.Acknowledge()) Poll();
      return errors::Error{};
    });
    if (!polled_.empty()) poll_.Arm(kPollInterval);
  }
  // Without this timer a store encodes the whole conversation, as it would anyway.
  if (!check_.Open() && !g.WatchFd(check_.Fd(), [this, &app](console::Gui&) {
        if (!check_.Acknowledge()) return errors::Error{};
        CountLong(app);
        checkWrittenForm(app);
        return errors::Error{};
      })) {
    if (!uncounted_.empty()) check_.Arm(kCheckDelay);
  } else {
    CountLong(app);
  }
  return {};
}

void LiveUpdates::CountLong(App& app) {
  for (const std::string& name : uncounted_) {
    // Counted meanwhile (selected and loaded), gone, or changed since it was seen: the
    // count of the file as it was at start is no longer to be had or wanted.
    if (app.seenCount.count(name) != 0 || !std::binary_search(app.users.begin(), app.users.end(), name)) continue;
    if (sizeOf(store::ChatFilePath(name)) != app.seenSize[name]) continue;
    if (auto data = readQuietly(store::ChatFilePath(name))) app.seenCount[name] = data->Messages.size();
  }
  uncounted_.clear();
}

void LiveUpdates::CheckSoon() {
  if (running_) check_.Arm(kCheckDelay);
}

std::optional<uint64_t> LiveUpdates::ChangesTo(const std::string& file) {
  if (!running_) return std::nullopt;
  Drain();
  if (!watcher_.Watching(std::string(sys::DirName(file)))) return std::nullopt;
  auto it = changes_.find(file);
  return missed_ + (it == changes_.end() ? 0 : it->second);
}

void LiveUpdates::Drain() {
  bool any = false;
  for (const dir_watch::Change& c : watcher_.Read()) {
    if (c.dir.empty()) {  // the queue overflowed: anything may have changed
      everything_ = contactsChanged_ = any = true;
      ++missed_;
    } else if (c.dir == contactsDir_) {
      if (c.name.empty()) renewContacts_ = true;  // moved or removed itself
      if (c.name.empty() || (c.mask & IN_ISDIR) != 0) contactsChanged_ = any = true;
    } else if (c.dir == serverDir_) {
      if (c.name == store::kUsersDirName) renewContacts_ = contactsChanged_ = any = true;
    } else if (c.name.empty() || c.name == store::kConversationFileName) {
      ++changes_[fileIn(c.dir)];
      changedDirs_.insert(c.dir);
      any = true;
    }
    if (auto it = links_.find(c.dir); it != links_.end()) {
      for (const auto& [target, dir] : it->second) {
        if (!c.name.empty() && c.name != target) continue;
        ++changes_[fileIn(dir)];
        changedDirs_.insert(dir);
        any = true;
      }
    }
  }
  if (!any) return;
  const auto now = std::chrono::steady_clock::now();
  if (!timer_.Armed()) firstChange_ = now;
  timer_.Arm(std::min(now + kQuiet, firstChange_ + kMaxDelay) - now);
}

void LiveUpdates::RenewContactsWatch() {
  if (!renewContacts_ && watcher_.Watching(contactsDir_)) return;
  renewContacts_ = false;
  // The old watch may still follow the directory that moved away.
  watcher_.Unwatch(contactsDir_);
  (void)watcher_.Watch(contactsDir_, kContactsMask);
}

void LiveUpdates::Poll() {
  bool any = false;
  for (auto& [dir, seen] : polled_) {
    std::string now = lookAt(fileIn(dir));
    if (now == seen) continue;
    seen = std::move(now);
    ++changes_[fileIn(dir)];
    changedDirs_.insert(dir);
    any = true;
  }
  if (!polled_.empty()) poll_.Arm(kPollInterval);
  if (any && !timer_.Armed()) {
    firstChange_ = std::chrono::steady_clock::now();
    timer_.Arm(kQuiet);
  }
}

void LiveUpdates::Rewatch(const std::vector<std::string>& users) {
  std::set<std::string> wanted;
  for (const std::string& name : users) wanted.insert(conversationDir(name));
  // A link's target directory is watched under the name of the contact directory it
  // is, when it is one (one inode, one watch), or else as it resolves.
  links_.clear();
  std::map<std::string, std::string> byRealDir;
  for (const std::string& dir : wanted) byRealDir.emplace(realDir(dir), dir);
  for (const std::string& name : users) {
    const std::string dir = conversationDir(name);
    auto [targetDir, targetName] = linkTarget(fileIn(dir));
    if (targetDir.empty()) continue;
    if (auto it = byRealDir.find(targetDir); it != byRealDir.end()) targetDir = it->second;
    if (targetDir == dir && targetName == store::kConversationFileName) continue;
    links_[targetDir].emplace_back(std::move(targetName), dir);
    wanted.insert(targetDir);
  }
  for (auto it = polled_.begin(); it != polled_.end();) {
    it = wanted.count(it->first) == 0 ? polled_.erase(it) : std::next(it);
  }
  for (const std::string& dir : watched_) {
    if (wanted.count(dir) == 0) {
      watcher_.Unwatch(dir);
      ++changes_[fileIn(dir)];  // unseen from now on
    }
  }
  watched_.clear();
  for (const std::string& dir : wanted) {
    if (!watcher_.Watching(dir)) {
      // A listed name may have no such directory (a name with capitals); then its
      // file is never shown and there is nothing to watch.
      if (auto err = watcher_.Watch(dir, kContactMask)) {
        if (isDir(dir) && polled_.count(dir) == 0) {
          if (!pollLogged_) {
            logging::Log("Error watching conversations: " + err.Message() + "; those not watched are checked every " +
                         std::to_string(kPollInterval.count() / 1000) + " seconds");
            pollLogged_ = true;
          }
          polled_[dir] = lookAt(fileIn(dir));
          if (poll_.Fd() >= 0 && !poll_.Armed()) poll_.Arm(kPollInterval);
        }
        continue;
      }
      polled_.erase(dir);
      ++changes_[fileIn(dir)];  // unwatched until now
    }
    watched_.insert(dir);
  }
}

errors::Error LiveUpdates::Apply(console::Gui& g, App& app) {
  Drain();  // what arrived meanwhile goes into this redraw
  timer_.Disarm();
  (void)timer_.Acknowledge();
  const bool everything = everything_;
  const std::set<std::string> changed = std::move(changedDirs_);
  const bool contacts = contactsChanged_;
  changedDirs_.clear();
  everything_ = contactsChanged_ = false;

  auto selectedName = [&app] {
    return app.users.empty() ? std::string() : app.users[static_cast<size_t>(app.selectedUserIdx)];
  };
  const std::string before = selectedName();
  bool sidebar = false;
  // A conversation file may have become a link, or been pointed elsewhere.
  if (!contacts && !changed.empty()) Rewatch(app.users);
  if (contacts) {
    const std::vector<std::string> old = app.users;
    RenewContactsWatch();  // before the listing, so nothing made after it goes unseen
    errors::Error listing = store::LoadContacts(serverDir_, app.users);
    Rewatch(app.users);
    std::string reason = listing ? listing.Message() : std::string();
    if (reason != app.contactsError) {
      app.contactsError = std::move(reason);
      sidebar = true;
    }
    if (app.users != old) {
      sidebar = true;
      // The selection stays on its contact; when that one is gone, on the next.
      const auto at = std::lower_bound(app.users.begin(), app.users.end(), before);
      app.selectedUserIdx = app.users.empty() ? 0 : static_cast<int>(std::min<size_t>(at - app.users.begin(), app.users.size() - 1));
      for (auto it = app.seenSize.begin(); it != app.seenSize.end();) {
        it = std::binary_search(app.users.begin(), app.users.end(), it->first) ? std::next(it) : app.seenSize.erase(it);
      }
      for (auto it = app.unread.begin(); it != app.unread.end();) {
        it = std::binary_search(app.users.begin(), app.users.end(), it->first) ? std::next(it) : app.unread.erase(it);
      }
      for (auto it = app.seenCount.begin(); it != app.seenCount.end();) {
        it = std::binary_search(app.users.begin(), app.users.end(), it->first) ? std::next(it) : app.seenCount.erase(it);
      }
      for (auto it = app.seenEnd.begin(); it != app.seenEnd.end();) {
        it = std::binary_search(app.users.begin(), app.users.end(), it->first) ? std::next(it) : app.seenEnd.erase(it);
      }
      for (const std::string& name : app.users) {
        if (app.seenSize.count(name) != 0) continue;
        if (auto data = readQuietly(store::ChatFilePath(name))) app.seenCount[name] = data->Messages.size();
        seeEnd(app, name);
      }
    }
  }
  const std::string selected = selectedName();
  const bool moved = selected != before;
  if (moved) {
    app.scroll = ChatScroll{};
    app.unread.erase(selected);
    // The selected contact went away: a draft typed for it would now go to another,
    // which the input panel's title names until the next key.
    if (!selected.empty()) app.inputNotice = " To " + unicode::ShowControls(selected, unicode::Shown::kLine) + ": ";
  }

  bool chat = moved;
  // What came from other programs: the conversations that grew, by the messages
  // after those last seen (a file that shrank brings nothing).
  std::vector<notify::Grown> grown;
  bool selectedGrew = false;
  size_t selectedBefore = 0;
  for (const std::string& name : app.users) {
    if (!everything && changed.count(conversationDir(name)) == 0) continue;
    const off_t size = sizeOf(store::ChatFilePath(name));
    const bool grew = size > app.seenSize[name];
    if (name == selected) {
      chat = true;
      app.seenEnd.erase(name);  // the load follows the selected conversation
      auto seen = app.seenCount.find(name);
      selectedGrew = grew && !moved && seen != app.seenCount.end();
      if (selectedGrew) selectedBefore = seen->second;
    } else if (size != app.seenSize[name]) {
      if (grew) {
        if (auto added = appendedTo(app, name)) {
          int fromContact = 0;
          grown.push_back(grownBy(name, *added, 0, fromContact));
          if (fromContact > 0) {
            app.unread[name] += fromContact;
            sidebar = true;
          }
          if (auto seen = app.seenCount.find(name); seen != app.seenCount.end()) seen->second += added->size();
          continue;
        }
      }
      auto data = readQuietly(store::ChatFilePath(name));
      // Unreadable now (locked too long, not valid yet): what was seen stays, and the
      // next change looks again.
      if (!data) continue;
      auto seen = app.seenCount.find(name);
      if (grew && seen != app.seenCount.end() && data->Messages.size() > seen->second) {
        int fromContact = 0;
        grown.push_back(grownBy(name, data->Messages, seen->second, fromContact));
        if (fromContact > 0) {
          app.unread[name] += fromContact;
          sidebar = true;
        }
      }
      app.seenCount[name] = data->Messages.size();
      seeEnd(app, name);
      continue;
    }
    app.seenSize[name] = size;
  }
  // The selected conversation's messages, once loaded below.
  auto selectedGrown = [&] {
    if (!selectedGrew || app.conversation.chatDataFile != store::ChatFilePath(selected)) return;
    const auto& messages = app.conversation.chatData.Messages;
    if (messages.size() <= selectedBefore) return;
    int fromContact = 0;
    grown.push_back(grownBy(selected, messages, selectedBefore, fromContact));
  };
  auto tell = [&] {
    selectedGrown();
    if (grown.empty()) return;
    const std::string bytes = app.notifier.Burst(grown, selected, notify::Notifier::Clock::now());
    if (!bytes.empty()) g.WriteAfterUpdate(bytes);
  };

  if (app.tooSmall) {
    // Nothing is drawn on the too-small screen; the pass that fits again redraws both
    // panels, from the conversation read now.
    if (chat && !app.users.empty()) (void)loadConversation(app, selected);
    tell();
    return {};
  }
  const uint64_t reads = app.conversation.Reads();
  // A sidebar redraw shows the selected conversation read anew as well.
  if ((sidebar || chat) && !app.users.empty()) (void)loadConversation(app, selected);
  if (sidebar) markRedraw(app, Panel::kContacts);
  if (moved || app.conversation.Reads() != reads) redrawChat(app);
  tell();
  return {};
}

}  // namespace tui
