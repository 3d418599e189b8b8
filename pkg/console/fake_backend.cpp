/*
 * Holds a terminal's input and output in memory. Events enter one queue, from the scripting calls
 * or from Post, and leave in order through WaitEvent and PollEvent; mu_ guards the queue and the
 * post counts, while the screen state has no lock. Put writes cells straight into the presented
 * screen and tallies them as pending, and Flush closes the present by turning the pending tallies
 * and the placed cursor into the latest ones.
 */
#include "pkg/console/fake_backend.h"

#include <poll.h>

#include <cerrno>

#include "pkg/utf8/utf8.h"

namespace console {

FakeBackend::FakeBackend(int width, int height)
    : width_(width), height_(height), presented_(width, height) {}

const errors::Error& FakeBackend::ErrNoEvents() {
  static const errors::Error err = errors::Error::New("fake backend: no more events");
  return err;
}

void FakeBackend::SetSize(int width, int height) {
  width_ = width;
  height_ = height;
}

void FakeBackend::QueueKey(const KeyEvent& ev) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(Event::Press(ev));
}

void FakeBackend::QueueText(std::string_view text) {
  while (!text.empty()) {
    char32_t cp;
    size_t n = utf8::Decode(text, cp);
    if (n == 0) n = text.size();
    text.remove_prefix(n);
    if (cp == U' ') {
      QueueKey(KeySpace);
    } else {
      QueueChar(cp);
    }
  }
}

void FakeBackend::QueueResize() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(Event::Resized());
}

void FakeBackend::QueueError(errors::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(Event::Failure(std::move(err)));
}

// The count is a running total, since posts_ is never reset: after 3 posts, waiting for 2 more
// takes AwaitPosts(5). Events from the Queue calls don't count.
void FakeBackend::AwaitPosts(int count) {
  std::lock_guard<std::mutex> lock(mu_);
  awaited_posts_ = count;
}

void FakeBackend::Post(Event ev) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(ev));
    ++posts_;
  }
  // Notified after the lock is released, so a woken WaitEvent can take mu_ at once.
  posted_.notify_all();
}

int FakeBackend::EventsQueued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(events_.size());
}

void FakeBackend::Put(int x, int y, const Cell& cell) {
  if (presented_.Width() != width_ || presented_.Height() != height_) {
    presented_.Resize(width_, height_);  // the terminal was resized
  }
  presented_.Set(x, y, cell);
  ++cells_sent_;
  ++pending_cells_;
  pending_sent_.emplace_back(x, y);
}

void FakeBackend::WritePictures(std::string_view bytes) {
  pictures_ += bytes;
  last_pictures_ += bytes;
}

void FakeBackend::WriteText(std::string_view bytes) {
  text_ += bytes;
  // Lets a test check order: text written after two Flush calls records 2.
  presents_before_text_ = presents_;
}

bool FakeBackend::LastSent(int x, int y) const {
  for (const auto& [sx, sy] : last_sent_) {
    if (sx == x && sy == y) return true;
  }
  return false;
}

errors::Error FakeBackend::Flush(bool repaint_all) {
  // Put resizes too, but a present that sends no cells must also take up a new size.
  if (presented_.Width() != width_ || presented_.Height() != height_) presented_.Resize(width_, height_);
  ++presents_;
  cursor_ = placed_cursor_;
  if (repaint_all) ++repaints_;
  last_cells_ = pending_cells_;
  pending_cells_ = 0;
  last_sent_ = std::move(pending_sent_);
  // A moved-from vector has unspecified contents, so it is emptied explicitly before the next
  // present.
  pending_sent_.clear();
  last_pictures_.clear();
  return {};
}

Event FakeBackend::WaitEvent(std::span<const int> watched) {
  std::unique_lock<std::mutex> lock(mu_);
  std::vector<pollfd> fds;
  while (events_.empty() && posts_ < awaited_posts_) {
    if (watched.empty()) {
      posted_.wait(lock, [&] { return !events_.empty() || posts_ >= awaited_posts_; });
      break;
    }
    // A Post from another thread is seen within a slice; the descriptors at once.
    fds.clear();
    for (int fd : watched) fds.push_back(pollfd{fd, POLLIN, 0});
    // Post needs mu_, so holding it through the poll would block other threads.
    lock.unlock();
    const int ready = ::poll(fds.data(), fds.size(), 20);
    lock.lock();
    // After EINTR every revents is still 0, so nothing is queued and the loop tries again.
    if (ready < 0 && errno != EINTR) return Event::Failure(errors::Error::New("error waiting on descriptors"));
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      // Several ready descriptors queue several events; this call returns the first and later
      // calls the rest.
      events_.push_back(Event::ReadyFd(p.fd));
      ++posts_;
    }
  }
  // Reached with an empty queue once the awaited count is met, at once by default as both counts
  // start at 0.
  if (events_.empty()) return Event::Failure(ErrNoEvents());
  Event ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

std::optional<Event> FakeBackend::PollEvent(std::span<const int> /*watched*/) {
  std::lock_guard<std::mutex> lock(mu_);
  if (events_.empty()) return std::nullopt;
  Event ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

std::string FakeBackend::RowText(int y, int x0, int x1) const {
  std::string out;
  if (y < 0 || y >= Height()) return out;
  // Columns are clamped to the screen: x0 = -2, x1 = 3 reads cells 0, 1 and 2.
  for (int x = x0 < 0 ? 0 : x0; x < x1 && x < Width(); ++x) {
    const Cell& c = At(x, y);
    if (c.width == 0) continue;  // the right half of a wide cluster
    if (c.ch >= kClusterBase && clusters_) {
      clusters_->AppendUtf8Text(c.ch, out);
    } else {
      utf8::Append(out, c.ch);
    }
  }
  return out;
}

std::string FakeBackend::Row(int y) const { return RowText(y, 0, Width()); }

std::string FakeBackend::Text() const {
  std::string out;
  for (int y = 0; y < Height(); ++y) {
    if (y > 0) out += '\n';
    out += Row(y);
  }
  return out;
}

}  // namespace console
