#include "pkg/worker_pool/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace worker_pool {
namespace {

TEST(WorkerPoolTest, EveryTaskRunsOnceAndAllHaveFinishedOnReturn) {
  Pool pool(4);
  EXPECT_EQ(pool.Started(), 0u);  // nothing started before the first use
  pool.RunAll({});
  EXPECT_EQ(pool.Started(), 0u);
  for (size_t n : {1u, 3u, 17u, 500u}) {
    SCOPED_TRACE(n);
    std::vector<int> runs(n, 0);  // each written by one task only
    std::vector<std::function<void()>> tasks;
    for (size_t i = 0; i < n; ++i) {
      tasks.push_back([&runs, i] {
        volatile unsigned spin = 0;
        for (unsigned k = 0; k < 2000; ++k) spin = spin + k;
        ++runs[i];
      });
    }
    pool.RunAll(tasks);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i], 1) << "task " << i;
  }
  EXPECT_EQ(pool.Started(), 4u);
}

TEST(WorkerPoolTest, TasksRunAtTheSameTime) {
  // Each task waits until all three have started: done one after the other, they
  // would never get there.
  Pool pool(2);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool allMet = true;
  std::set<std::thread::id> threads;
  auto task = [&] {
    std::unique_lock<std::mutex> lock(mu);
    threads.insert(std::this_thread::get_id());
    ++started;
    cv.notify_all();
    // A guard against hanging the test run, not a measurement.
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == 3; })) allMet = false;
  };
  const std::vector<std::function<void()>> tasks(3, task);
  pool.RunAll(tasks);
  EXPECT_TRUE(allMet);
  EXPECT_EQ(threads.size(), 3u);  // two workers and the caller
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);
}

TEST(WorkerPoolTest, WorkersNeverTakeTheProcessSignals) {
  // The caller lets SIGWINCH through, as a program's main thread may before it
  // starts waiting for signals another way; the workers must block every signal.
  sigset_t winch, old;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  pthread_sigmask(SIG_UNBLOCK, &winch, &old);
  std::mutex mu;
  std::map<std::thread::id, bool> blocked;  // per thread that ran a task
  auto task = [&] {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    const bool all = sigismember(&mask, SIGWINCH) == 1 && sigismember(&mask, SIGTERM) == 1 &&
                     sigismember(&mask, SIGINT) == 1;
    volatile unsigned spin = 0;
    for (unsigned k = 0; k < 20000; ++k) spin = spin + k;
    std::lock_guard<std::mutex> lock(mu);
    blocked[std::this_thread::get_id()] = all;
  };
  {
    Pool pool(3);
    for (int round = 0; round < 50 && blocked.size() < 2; ++round) {
      pool.RunAll(std::vector<std::function<void()>>(16, task));
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_GE(blocked.size(), 2u);  // at least one worker ran tasks
  for (const auto& [id, all] : blocked) {
    if (id == std::this_thread::get_id()) {
      EXPECT_FALSE(all);  // the caller's own mask is left as it was
    } else {
      EXPECT_TRUE(all);
    }
  }
}

TEST(WorkerPoolTest, ManyRoundsFromOneCallerThenShutdown) {
  std::atomic<long> sum{0};
  {
    Pool pool(3);
    for (int round = 0; round < 200; ++round) {
      std::vector<std::function<void()>> tasks;
      for (int i = 0; i < 5; ++i) tasks.push_back([&sum, i] { sum += i; });
      pool.RunAll(tasks);
      ASSERT_EQ(sum.load(), 10L * (round + 1));
    }
  }  // joins idle workers
  EXPECT_EQ(sum.load(), 2000);
  EXPECT_GE(DefaultThreads(), 1u);
  EXPECT_LE(DefaultThreads(), 8u);
}

}  // namespace
}  // namespace worker_pool

namespace worker_pool {
namespace {

TEST(BudgetTest, TasksHoldNoMoreThanTheBudgetAndALargerOneRunsAlone) {
  // Eight workers, tasks of 40 and 30 bytes against 100: never more than 100 held,
  // though the tasks would all run at once otherwise; one of 250 finds nothing else
  // held. Every task holds its bytes for a moment, so overlaps have time to happen.
  Pool pool(8, 100);
  Budget& budget = pool.Memory();
  std::atomic<size_t> most{0};
  std::atomic<bool> alone{true};
  std::atomic<int> done{0};
  auto task = [&](size_t n) {
    return [&, n] {
      const Budget::Lease lease = budget.Take(n);
      const size_t held = budget.Held();
      size_t seen = most.load();
      while (held > seen && !most.compare_exchange_weak(seen, held)) {
      }
      if (n > 100 && held != n) alone = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++done;
    };
  };
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 24; ++i) tasks.push_back(task(i % 2 ? 40 : 30));
  tasks.insert(tasks.begin() + 12, task(250));
  pool.RunAll(tasks);
  EXPECT_EQ(done.load(), 25);
  EXPECT_LE(most.load(), 250u);
  EXPECT_TRUE(alone.load());
  EXPECT_EQ(budget.Held(), 0u);
  // Apart from the large task, at most 100 at a time: run the small ones again.
  most = 0;
  tasks.erase(tasks.begin() + 12);
  pool.RunAll(tasks);
  EXPECT_LE(most.load(), 100u);
  EXPECT_GE(most.load(), 70u);  // they did overlap: the budget, not chance, held them
}

TEST(BudgetTest, ALeaseGivesItsBytesBackWhenItEndsOrIsReplaced) {
  Budget budget(10);
  {
    Budget::Lease a = budget.Take(6);
    EXPECT_EQ(budget.Held(), 6u);
    Budget::Lease b = std::move(a);
    EXPECT_EQ(budget.Held(), 6u);
    a = budget.Take(4);
    EXPECT_EQ(budget.Held(), 10u);
    a = Budget::Lease();
    EXPECT_EQ(budget.Held(), 6u);
  }
  EXPECT_EQ(budget.Held(), 0u);
}

}  // namespace
}  // namespace worker_pool
