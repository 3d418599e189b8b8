#include "pkg/worker_pool/worker_pool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <exception>

namespace worker_pool {

unsigned DefaultThreads() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return std::clamp(cpus > 1 ? cpus - 1 : 1u, 1u, 8u);
}

Budget::Budget(size_t bytes) : limit_(bytes) {}

Budget::Lease::Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
  other.budget_ = nullptr;
}

Budget::Lease& Budget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (budget_ != nullptr) budget_->Give(bytes_);
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
  }
  return *this;
}

Budget::Lease::~Lease() {
  if (budget_ != nullptr) budget_->Give(bytes_);
}

Budget::Lease Budget::Take(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  freed_.wait(lock, [&] { return held_ == 0 || (n <= limit_ && held_ <= limit_ - n); });
  held_ += n;
  return Lease(this, n);
}

size_t Budget::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

void Budget::Give(size_t n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ -= n;
  }
  freed_.notify_all();
}

Pool::Pool(unsigned threads, size_t memory) : wanted_(std::max(threads, 1u)), memory_(memory) {}

Pool::~Pool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

unsigned Pool::Started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<unsigned>(threads_.size());
}

void Pool::StartLocked() {
  if (threads_.size() >= wanted_) return;
  // Workers start with every signal blocked, so a signal for the process (a window
  // change, say) always goes to a thread that waits for it, never to a worker.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  while (threads_.size() < wanted_) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::exception&) {
      break;  // no more threads now: the ones there (or the caller) do the work
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Pool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void Pool::RunAll(std::span<const std::function<void()>> tasks) {
  if (tasks.empty()) return;
  // What the caller waits on; the last task to finish signals it while holding
  // the lock, so the group outlives every use a worker makes of it.
  struct Group {
    std::mutex mu;
    std::condition_variable done;
    size_t left = 0;
  } group;
  group.left = tasks.size();
  size_t queued = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    StartLocked();
    if (!threads_.empty()) {
      try {
        for (; queued < tasks.size(); ++queued) {
          const std::function<void()>* task = &tasks[queued];
          queue_.emplace_back([task, &group] {
            (*task)();
            std::lock_guard<std::mutex> g(group.mu);
            if (--group.left == 0) group.done.notify_all();
          });
        }
      } catch (const std::exception&) {
        // Out of memory for the queue: the rest run on this thread below.
      }
    }
  }
  wake_.notify_all();
  auto finished = [&group](size_t n) {
    std::lock_guard<std::mutex> g(group.mu);
    group.left -= n;
  };
  for (size_t i = queued; i < tasks.size(); ++i) {
    tasks[i]();
    finished(1);
  }
  // Help with the queue instead of only waiting.
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
  std::unique_lock<std::mutex> g(group.mu);
  group.done.wait(g, [&group] { return group.left == 0; });
}

}  // namespace worker_pool
