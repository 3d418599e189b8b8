// A small pool of worker threads for work that a caller splits into independent
// tasks and waits for as a whole (the pictures of one redraw).
#ifndef CHAT_PKG_WORKER_POOL_WORKER_POOL_H
#define CHAT_PKG_WORKER_POOL_WORKER_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace worker_pool {

// Bytes that the tasks of a pool hold at once. A task takes what it is about to
// allocate before it allocates it and gives it back when it is done; a task that
// does not fit waits until others have given theirs back. One that needs more than
// the whole budget waits until nothing is held and then runs alone, rather than
// never. A task holds at most one lease at a time and waits for nothing else while
// holding it, so every wait ends.
class Budget {
 public:
  explicit Budget(size_t bytes);
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();  // gives the bytes back

   private:
    friend class Budget;
    Lease(Budget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
    Budget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  // Waits until n bytes fit beside what is held (or nothing is held), then holds
  // them until the lease ends.
  [[nodiscard]] Lease Take(size_t n);

  size_t Held() const;

 private:
  void Give(size_t n);

  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t held_ = 0;
};

// The memory budget of a default pool: the largest picture decoded whole (64
// million pixels of 4 bytes) fits, and with it no second one.
inline constexpr size_t kDefaultMemory = size_t{384} << 20;

// One fewer than the processors, at most 8 and at least 1: the calling thread
// works too.
unsigned DefaultThreads();

class Pool {
 public:
  // The threads start with the first RunAll; a pool that is never used costs none.
  explicit Pool(unsigned threads = DefaultThreads(), size_t memory = kDefaultMemory);
  ~Pool();  // waits for the workers to finish what they hold, then joins them
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs every task once, on the workers and on the calling thread, and returns
  // when all have finished. The tasks must not throw. When no worker can be
  // started the caller runs them all itself.
  void RunAll(std::span<const std::function<void()>> tasks);

  // Workers started so far.
  unsigned Started() const;

  // What the pool's tasks may hold at once (see Budget).
  Budget& Memory() { return memory_; }

 private:
  void StartLocked();
  void Work();

  const unsigned wanted_;
  Budget memory_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

}  // namespace worker_pool

#endif
