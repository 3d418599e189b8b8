// A small pool of worker threads for work that a caller splits into independent
// tasks and waits for as a whole (the pictures of one redraw).
#ifndef CHAT_PKG_WORKER_POOL_WORKER_POOL_H
#define CHAT_PKG_WORKER_POOL_WORKER_POOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace worker_pool {

// One fewer than the processors, at most 8 and at least 1: the calling thread
// works too.
unsigned DefaultThreads();

class Pool {
 public:
  // The threads start with the first RunAll; a pool that is never used costs none.
  explicit Pool(unsigned threads = DefaultThreads());
  ~Pool();  // waits for the workers to finish what they hold, then joins them
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs every task once, on the workers and on the calling thread, and returns
  // when all have finished. The tasks must not throw. When no worker can be
  // started the caller runs them all itself.
  void RunAll(std::span<const std::function<void()>> tasks);

  // Workers started so far.
  unsigned Started() const;

 private:
  void StartLocked();
  void Work();

  const unsigned wanted_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

}  // namespace worker_pool

#endif
