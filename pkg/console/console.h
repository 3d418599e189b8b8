// The console UI layer: named, framed, titled text views placed by corner cells, a
// line editor, key bindings and a main loop that runs one layout callback per pass.
//
// The model (views, text, editor, dispatch, the screen buffer) lives here and in
// view.h; the terminal itself is reached only through a Backend (backend.h), so the
// model runs in tests without a terminal.
#ifndef CHAT_PKG_CONSOLE_CONSOLE_H
#define CHAT_PKG_CONSOLE_CONSOLE_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/console/backend.h"  // StartupExchange
#include "pkg/console/keys.h"     // Key, Modifier, KeyEvent and the key codes
#include "pkg/console/pictures.h" // Placement, Picture, the graphics protocols' backends
#include "pkg/console/view.h"     // View: text model, editor, settings
#include "pkg/errors/errors.h"
#include "pkg/term_output/term_output.h"

namespace console {

class Backend;
class Gui;

// The "quit" error: a handler returns it to end the main loop. Told apart by identity.
const errors::Error& ErrQuit();
// The "unknown view" error: no view of that name; also the sign of a view's first
// creation from SetView.
const errors::Error& ErrUnknownView();

using Handler = std::function<errors::Error(Gui&, View*)>;
using LayoutFunc = std::function<errors::Error(Gui&)>;
// Runs on the main loop's thread when a watched descriptor can be read.
using ReadyHandler = std::function<errors::Error(Gui&)>;

class Gui {
 public:
  // Opens the console on the process's controlling terminal (/dev/tty), which it
  // opens itself, through the ncursesw backend; runs startup there (backend.h)
  // before any key is read. On failure the terminal is left untouched and no Gui is
  // returned.
  static std::pair<std::unique_ptr<Gui>, errors::Error> Open(const StartupExchange& startup = {});

  // A console over any backend; tests pass a scripted one. output: the lock the
  // backend writes the screen under (a fresh one when none is given).
  explicit Gui(std::unique_ptr<Backend> backend,
               std::shared_ptr<term_output::Output> output = nullptr);
  ~Gui();  // closes the console
  Gui(const Gui&) = delete;
  Gui& operator=(const Gui&) = delete;

  // Gives the terminal back as it was before opening. Safe to call twice.
  void Close();

  // Installs the only layout callback. Empties the views, the current view and the
  // key table, and queues one resize event.
  void SetManagerFunc(LayoutFunc layout);

  // Appends a binding. view: a view name, or empty for any view. ch: the character
  // (0 for non-character keys). The only failure is a key the layer cannot accept.
  errors::Error SetKeybinding(std::string_view view, Key key, char32_t ch, Modifier mod,
                              Handler handler);

  // Runs before the bindings of every key, and before every paste, on the main loop's
  // thread: for what a key of any kind ends. Kept by SetManagerFunc; set again to
  // replace it. Focus reports (KeyFocusIn, KeyFocusOut) are no keys: they reach only
  // their bindings, never the observer or an editor.
  void SetKeyObserver(std::function<void(Gui&)> observer);

  // Runs passes and dispatches keys and pastes until an error ends it; returns that
  // error (ErrQuit() unchanged when a handler quit). An exception thrown inside (by
  // a handler, the layout, or for want of memory) ends it as an error too.
  errors::Error MainLoop();

  // Screen width and height in cells as recorded at the start of the latest pass.
  std::pair<int, int> Size() const;

  // Creates or gets a view. x0 >= x1 or y0 >= y1: "invalid dimensions" (tested
  // first); empty name: "invalid name". Existing: corners replaced, no error. New:
  // appended and returned together with ErrUnknownView().
  std::pair<View*, errors::Error> SetView(std::string_view name, int x0, int y0, int x1, int y1);

  // The view of that name, or nullptr with ErrUnknownView().
  std::pair<View*, errors::Error> GetView(std::string_view name) const;

  // All views in creation order.
  std::vector<View*> Views() const;

  // Makes a view current; ErrUnknownView() when there is none of that name.
  std::pair<View*, errors::Error> SetCurrentView(std::string_view name);
  View* CurrentView() const;

  // Removes a view; the others keep their order. ErrUnknownView() when missing.
  errors::Error DeleteView(std::string_view name);

  // The terminal's output lock: every write to the terminal while the console has
  // it (pictures, delete commands, picture errors) goes through it, as the screen
  // updates and the restore do, so that each reaches the terminal whole.
  term_output::Output& TerminalOutput() const;

  // Watches fd (which stays the caller's): whenever it can be read, on_ready runs on
  // the main loop's thread as an event of its own, and a pass follows, as after a
  // key. on_ready should read what is there; while fd stays readable it runs again,
  // once per pass.
  // An error it returns ends the main loop. The main loop waits on it in the same
  // poll(2) as on the terminal, idle until something arrives. Watching the same fd
  // again replaces its handler.
  errors::Error WatchFd(int fd, ReadyHandler on_ready);
  // Stops watching fd; an event of it already queued is dropped.
  void UnwatchFd(int fd);

  // Bytes for the terminal (a bell, a desktop notification), written as they are
  // after the cells and pictures of the next update, in the order of these calls.
  void WriteAfterUpdate(std::string_view bytes);

  // Makes the next pass send every cell to the terminal again (without clearing
  // the screen), for when something else wrote onto the terminal.
  void RepaintAll();

  // Stops the program as Ctrl+Z does in a shell (Backend::Suspend): the terminal
  // is given back first and taken back once the program is continued. Nothing
  // happens where no shell could continue it.
  void Suspend();
  // True while the layout runs in the first pass after the terminal was taken back
  // from a stop: what it showed is gone, pictures included, so every panel is drawn
  // anew. That pass sends every cell.
  bool TakenBack() const;

  // The pictures of the frame, drawn by the backend of the graphics mode
  // (pictures.h) for a terminal of that default background, when known; set again
  // only when either changes. Until set: none.
  void UsePictures(term_graphics::Mode mode, std::optional<term_graphics::Rgb> background = std::nullopt);
  // The same with a backend of the caller's for that mode (a test's recorder).
  void UsePictures(term_graphics::Mode mode, std::unique_ptr<PictureBackend> backend);
  // Whether the backend draws pictures; when not, the UI need not make any.
  bool DrawsPictures() const;
  // How the pictures placed are to be encoded.
  picture_cache::Encoding PictureEncoding() const;
  // A picture of the frame, and the taking away of a group of them or of all,
  // written with the next update in the order of these calls.
  void PlacePicture(const Placement& placement);
  void RemovePictures(int group);
  void RemoveAllPictures();

  // The backends' means (PictureSink): a picture shown from the next update on,
  // over the cells it covers; and the taking away of every one of a group, whose
  // cells are written again at the next update, before any picture placed since.
  void OverlayPicture(Picture picture);
  void RemoveOverlays(int group);
  // Called from the layout callback: this pass shows only text, from the top-left
  // cell and cut to the screen's width, on an otherwise blank screen; no view is
  // drawn. Until a pass draws the views again, keys and pastes reach no view's
  // editor (nothing is typed that cannot be seen); bindings still run.
  void ShowOnly(std::string_view text);

  // For tests: a paste as the main loop hands it on, into the current view when
  // that is editable (View::InsertText).
  void DispatchPaste(std::string_view text);

  // For tests and benchmarks: one drawing pass as the main loop runs it (layout,
  // draw every view, send the changed cells); returns the pass's error.
  errors::Error RunPass();
  // For tests: dispatches one key as the main loop would.
  errors::Error DispatchKey(const KeyEvent& ev);

 private:
  errors::Error Loop();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace console

#endif
