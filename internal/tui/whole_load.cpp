#include "internal/tui/whole_load.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

namespace tui {

WholeLoads::~WholeLoads() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

errors::Error WholeLoads::Start(console::Gui& g, Done done) {
  if (running_) return {};
  sys::Fd ready(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ready) return errors::Error::New(std::string("eventfd: ") + std::strerror(errno));
  ready_ = std::move(ready);
  done_ = std::move(done);
  if (auto err = g.WatchFd(ready_.Get(), [this](console::Gui& gui) {
        handOver(gui);
        return errors::Error{};
      })) {
    ready_ = sys::Fd();
    return err;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    g.UnwatchFd(ready_.Get());
    ready_ = sys::Fd();
    return errors::Error::New(std::string("cannot start a thread: ") + e.what());
  }
  running_ = true;
  return {};
}

void WholeLoads::Request(std::string file, uint64_t generation) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    next_ = Job{std::move(file), generation};
  }
  wake_.notify_one();
}

void WholeLoads::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stop_ || next_.has_value(); });
      if (stop_) return;
      job = std::move(*next_);
      next_.reset();
    }
    // Allocates nothing but inside the decode, which turns running out into its log
    // line: nothing is thrown here.
    store::WholeLoad whole = store::DecodeWhole(std::move(job.file), job.generation);
    {
      std::lock_guard<std::mutex> lock(mu_);
      result_ = std::move(whole);
    }
    const uint64_t one = 1;
    // Cannot fail but for a counter at its limit, which a waiting result keeps from
    // mattering: the main loop wakes for the one already counted.
    if (::write(ready_.Get(), &one, sizeof one) < 0) {
    }
  }
}

void WholeLoads::handOver(console::Gui& g) {
  uint64_t count = 0;
  if (::read(ready_.Get(), &count, sizeof count) < 0) {
    // EAGAIN: nothing counted; the slot below says whether a result waits.
  }
  std::optional<store::WholeLoad> whole;
  {
    std::lock_guard<std::mutex> lock(mu_);
    whole.swap(result_);
  }
  if (whole && done_) done_(g, std::move(*whole));
}

}  // namespace tui
