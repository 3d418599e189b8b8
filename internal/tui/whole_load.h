// The whole decode of a conversation that was loaded from its end first
// (store::Conversation::Load with tailMessages), made on a thread of its own so that
// the screen shows the end at once and keys are handled meanwhile. The thread gets a
// file name and gives back records; it never touches the program's state. Each
// result comes back through an event descriptor that the main loop polls with the
// rest, and is handed over there.
#ifndef CHAT_INTERNAL_TUI_WHOLE_LOAD_H
#define CHAT_INTERNAL_TUI_WHOLE_LOAD_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/store/conversation.h"  // WholeLoad, DecodeWhole
#include "pkg/console/console.h"          // Gui::WatchFd
#include "pkg/errors/errors.h"
#include "pkg/sys/sys.h"                  // Fd

namespace tui {

class WholeLoads {
 public:
  using Done = std::function<void(console::Gui&, store::WholeLoad&&)>;

  WholeLoads() = default;
  ~WholeLoads();  // waits for the decode under way, then joins the thread
  WholeLoads(const WholeLoads&) = delete;
  WholeLoads& operator=(const WholeLoads&) = delete;

  // Starts the thread; done runs on the main loop with each finished decode. On an
  // error there is no thread and Running stays false (loads are then made whole).
  errors::Error Start(console::Gui& g, Done done);
  bool Running() const { return running_; }

  // Has file decoded whole for the partial load generation. A request that has not
  // begun yet is replaced: only the latest partial load is still wanted.
  void Request(std::string file, uint64_t generation);

 private:
  struct Job {
    std::string file;
    uint64_t generation = 0;
  };
  void run();
  void handOver(console::Gui& g);

  bool running_ = false;
  sys::Fd ready_;  // an eventfd: a result is waiting
  Done done_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::optional<Job> next_;               // guarded by mu_
  std::optional<store::WholeLoad> result_;  // guarded by mu_; the latest finished
  std::thread thread_;
};

}  // namespace tui

#endif
