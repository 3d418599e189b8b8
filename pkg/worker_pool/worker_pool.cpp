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

Pool::Pool(unsigned threads) : wanted_(std::max(threads, 1u)) {}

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
