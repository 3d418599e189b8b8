// The boundary between the console model and a terminal: the screen size, the
// cells to show, and the events (keys, resizes, terminal errors) read from it.
#ifndef CHAT_PKG_CONSOLE_BACKEND_H
#define CHAT_PKG_CONSOLE_BACKEND_H

#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/console/clusters.h"
#include "pkg/console/keys.h"
#include "pkg/console/screen.h"
#include "pkg/errors/errors.h"
#include "pkg/term_output/term_output.h"

namespace console {

// A first exchange with the terminal at opening (asking what it can draw, say): run
// once on the terminal's descriptor in raw mode, before any key is read.
struct StartupResult {
  std::string keys;  // input it read that was not its own, then taken as keys
  // When set, every later read of terminal input goes through it before it is
  // decoded (answers still on their way), and it returns the keys in it. Runs on the
  // main loop's thread.
  std::function<std::string(std::string_view)> filter;
};
using StartupExchange = std::function<StartupResult(int tty)>;

struct Event {
  // Ready: a descriptor the console watches (Gui::WatchFd) can be read.
  // Resumed: the terminal was taken back after the program was stopped; what it
  // showed is gone, pictures included.
  enum class Type { KeyPress, Resize, Error, Ready, Paste, Resumed };
  Type type = Type::KeyPress;
  KeyEvent key;         // Type::KeyPress
  errors::Error error;  // Type::Error: the loop ends with it
  int fd = -1;          // Type::Ready
  std::string text;     // Type::Paste: pasted text, "\n" for line breaks, tabs kept

  static Event Press(const KeyEvent& key) { return Event{Type::KeyPress, key, {}, -1, {}}; }
  static Event Resized() { return Event{Type::Resize, {}, {}, -1, {}}; }
  static Event Failure(errors::Error err) { return Event{Type::Error, {}, std::move(err), -1, {}}; }
  static Event ReadyFd(int fd) { return Event{Type::Ready, {}, {}, fd, {}}; }
  static Event Pasted(std::string text) { return Event{Type::Paste, {}, {}, -1, std::move(text)}; }
  static Event TakenBack() { return Event{Type::Resumed, {}, {}, -1, {}}; }
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The table that cell values from kClusterBase up refer to; the console sets it
  // before the first Put.
  void UseClusters(std::shared_ptr<const ClusterTable> clusters) { clusters_ = std::move(clusters); }

  // The terminal's current size in cells (width, height), read again at each call.
  virtual std::pair<int, int> Size() = 0;

  // One update of the terminal: Put for each cell that changed since the last
  // Flush, then Flush. repaint_all asks the terminal to send every cell again
  // without clearing the screen (something else wrote onto it).
  virtual void Put(int x, int y, const Cell& cell) = 0;
  virtual errors::Error Flush(bool repaint_all) = 0;
  // Where the terminal's cursor shows once the next Flush is done: a cell of the
  // screen, or none (hidden). While an update is written the cursor is hidden; in
  // between it stays where the latest update left it.
  virtual void PlaceCursor(std::optional<std::pair<int, int>> /*cell*/) {}
  // Bytes for standard output (graphics commands, the error lines of pictures),
  // written between updates. Text among them goes to the top-left cell, from where
  // nothing scrolls: a backend that shows the cursor elsewhere moves it there for
  // them and brings it back.
  virtual void WriteStdout(term_output::Output& output, std::string_view bytes) {
    (void)output.Write(STDOUT_FILENO, bytes);  // the pictures are an addition to the text
  }
  // Pictures drawn over the cells just flushed (sixel images, whose bytes leave the
  // cursor where it was); a terminal without pictures drops them.
  virtual void WritePictures(std::string_view /*bytes*/) {}
  // Bytes for the terminal itself after the update (a bell, a desktop notification),
  // written as they are; dropped once the terminal is given back.
  virtual void WriteText(std::string_view /*bytes*/) {}

  // The next event, waiting for one in one wait with the descriptors of watched:
  // each of those that can be read gives Event::ReadyFd (one a descriptor, in the
  // order given). And the next event already there, if any, without waiting: one
  // queued, read from the terminal or from those of watched that can be read.
  virtual Event WaitEvent(std::span<const int> watched) = 0;
  virtual std::optional<Event> PollEvent(std::span<const int> watched) = 0;
  // Queues an event from any thread and wakes a WaitEvent that waits.
  virtual void Post(Event ev) = 0;

  // Stops the program as Ctrl+Z does under a shell with job control: its process
  // group gets SIGTSTP, on which the terminal is given back (pictures taken away,
  // main screen, modes, visible cursor, bracketed paste off) and the program stops;
  // once continued in the foreground it takes the terminal back and a Resumed event
  // follows. Nothing happens where no shell could continue it: SIGTSTP ignored at
  // start, or the program leads its own session (no job control above it).
  virtual void Suspend() {}
  // The bytes, for the pictures' descriptor, that take every picture away; written
  // when the terminal is given back on a stop.
  virtual void SetPictureReset(std::string /*bytes*/) {}

  // Gives the terminal back. Safe to call twice.
  virtual void Close() = 0;

 protected:
  std::shared_ptr<const ClusterTable> clusters_;
};

}  // namespace console

#endif
