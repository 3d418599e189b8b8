// Live updates: the contacts directory and every contact directory are watched, so
// that a conversation written by another program, and contacts that come and go,
// show without a key pressed. A burst of changes is gathered by a short timer into
// one redraw.
#ifndef CHAT_INTERNAL_TUI_LIVE_H
#define CHAT_INTERNAL_TUI_LIVE_H

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/conversation.h"  // ChangeCounter
#include "pkg/console/console.h"
#include "pkg/dir_watch/dir_watch.h"
#include "pkg/errors/errors.h"

namespace tui {

struct App;

class LiveUpdates : public store::ChangeCounter {
 public:
  // A redraw waits this long after the latest change of a burst, and never longer
  // than kMaxDelay after its first.
  static constexpr std::chrono::milliseconds kQuiet{20};
  static constexpr std::chrono::milliseconds kMaxDelay{75};

  // Watches the contacts directory of serverDir and the directory of each listed
  // contact's conversation, and hands both descriptors to the console. Without
  // inotify (an error) the program runs on as before, without live updates.
  // serverDir itself is watched for the contacts directory, so one made after the
  // start, removed and made again, or replaced by rename is watched anew. A contact
  // directory that cannot be watched (inotify's watch limit) has its conversation
  // file looked at every kPollInterval instead, so no change is missed silently.
  errors::Error Start(console::Gui& g, App& app, std::string serverDir);

  // How many changes to file were seen so far, after reading what is queued now;
  // absent when its directory is not watched. A missed change (queue overflow, a
  // watch lost) counts as a change to every file.
  std::optional<uint64_t> ChangesTo(const std::string& file) override;

  // Has checkWrittenForm (app.h) run a little later, once the screen
  // shows what was loaded.
  void CheckSoon();
  static constexpr std::chrono::milliseconds kCheckDelay{300};
  static constexpr std::chrono::milliseconds kPollInterval{2000};

 private:
  void Drain();
  void Rewatch(const std::vector<std::string>& users);
  void RenewContactsWatch();
  void Poll();
  void CountLong(App& app);
  errors::Error Apply(console::Gui& g, App& app);

  dir_watch::Watcher watcher_;
  dir_watch::Timer timer_;
  dir_watch::Timer check_;
  dir_watch::Timer poll_;
  bool running_ = false;
  std::string serverDir_, contactsDir_;
  std::set<std::string> watched_;      // contact directories watched
  // Contact directories that could not be watched, with what their conversation
  // file looked like at the latest look.
  std::map<std::string, std::string> polled_;
  bool pollLogged_ = false;
  bool renewContacts_ = false;  // the contacts directory's watch may be stale
  // A conversation file that is a link is also followed in the directory of the
  // file it resolves to: that directory, as watched -> (the entry's name there, the
  // contact directory whose conversation it is).
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> links_;
  std::set<std::string> changedDirs_;  // contact directories with a changed conversation
  bool contactsChanged_ = false;
  bool everything_ = false;  // events were lost
  std::chrono::steady_clock::time_point firstChange_;
  std::map<std::string, uint64_t> changes_;  // per conversation file
  uint64_t missed_ = 0;
  // Long conversations of contacts not selected at start, counted once the screen
  // shows (with the written-form check), not before the first paint.
  std::vector<std::string> uncounted_;
};

}  // namespace tui

#endif
