// A scripted terminal for tests of the console and of the modules above it: a size
// that the test sets, a queue of events that the test fills, and the screen as it
// was presented, cell by cell.
//
//   auto fake = std::make_unique<console::FakeBackend>(80, 24);
//   console::FakeBackend* f = fake.get();
//   console::Gui g(std::move(fake));
//   ... g.RunPass(); f->Row(0) ...
//
// When its queue is empty, WaitEvent returns an error event carrying
// FakeBackend::ErrNoEvents(), so a MainLoop under test ends once the script is done.
#ifndef CHAT_PKG_CONSOLE_FAKE_BACKEND_H
#define CHAT_PKG_CONSOLE_FAKE_BACKEND_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/console/backend.h"

namespace console {

class FakeBackend final : public Backend {
 public:
  FakeBackend(int width, int height);

  // The error of the event that ends a script.
  static const errors::Error& ErrNoEvents();

  // --- scripting ---
  // The size the next pass reads (the presented screen keeps its cells).
  void SetSize(int width, int height);
  void QueueKey(const KeyEvent& ev);
  void QueueKey(Key key, Modifier mod = Modifier::None) { QueueKey(KeyEvent{key, 0, mod}); }
  void QueueChar(char32_t ch, Modifier mod = Modifier::None) { QueueKey(KeyEvent{0, ch, mod}); }
  // Every character of a UTF-8 text as one key (a blank as KeySpace).
  void QueueText(std::string_view text);
  void QueueResize();
  void QueueError(errors::Error err);
  // WaitEvent on an empty queue waits, until `count` events in all have been Posted
  // or read from the watched descriptors, instead of ending the script at once.
  void AwaitPosts(int count);

  // --- reading back what was presented ---
  int Width() const { return presented_.Width(); }
  int Height() const { return presented_.Height(); }
  const Cell& At(int x, int y) const { return presented_.At(x, y); }
  char32_t Char(int x, int y) const { return At(x, y).ch; }
  // Row y as UTF-8 text: each cell's cluster as written, nothing for the right half
  // of a wide one.
  std::string Row(int y) const;
  // Cells [x0, x1) of row y as UTF-8 text.
  std::string RowText(int y, int x0, int x1) const;
  // The whole presented screen, rows separated by "\n".
  std::string Text() const;
  int Presents() const { return presents_; }     // Flush calls
  // The cell where the latest present left the cursor shown; none: hidden.
  std::optional<std::pair<int, int>> Cursor() const { return cursor_; }
  int Repaints() const { return repaints_; }     // Flush calls that asked for a full repaint
  long CellsSent() const { return cells_sent_; }  // Put calls, over all presents
  int LastCellsSent() const { return last_cells_; }  // Put calls of the latest present
  bool Closed() const { return closes_ > 0; }
  // Picture bytes, all of them and those written after the latest present.
  const std::string& Pictures() const { return pictures_; }
  const std::string& LastPictures() const { return last_pictures_; }
  // Bytes written for the terminal (WriteText), and the Flush calls made before the
  // latest of them.
  const std::string& TerminalText() const { return text_; }
  int PresentsBeforeText() const { return presents_before_text_; }
  // Whether the latest present sent cell (x, y).
  bool LastSent(int x, int y) const;
  int EventsQueued() const;

  // --- Backend ---
  std::pair<int, int> Size() override { return {width_, height_}; }
  void Put(int x, int y, const Cell& cell) override;
  errors::Error Flush(bool repaint_all) override;
  void PlaceCursor(std::optional<std::pair<int, int>> cell) override { placed_cursor_ = cell; }
  Event WaitEvent(std::span<const int> watched) override;
  // Only the queue: the watched descriptors are read in WaitEvent, one a wait.
  std::optional<Event> PollEvent(std::span<const int> watched) override;
  void Post(Event ev) override;  // from any thread
  void WritePictures(std::string_view bytes) override;
  void WriteText(std::string_view bytes) override;
  void Close() override { ++closes_; }

 private:
  int width_;
  int height_;
  Screen presented_;
  mutable std::mutex mu_;  // events_ and posts_: Post comes from other threads
  std::condition_variable posted_;
  std::deque<Event> events_;
  int posts_ = 0;
  int awaited_posts_ = 0;
  int presents_ = 0;
  std::optional<std::pair<int, int>> placed_cursor_, cursor_;
  int repaints_ = 0;
  long cells_sent_ = 0;
  int pending_cells_ = 0;
  int last_cells_ = 0;
  int closes_ = 0;
  std::string pictures_, last_pictures_;
  std::string text_;
  int presents_before_text_ = 0;
  std::vector<std::pair<int, int>> pending_sent_, last_sent_;
};

}  // namespace console

#endif
