#include "pkg/console/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <exception>
#include <new>
#include <optional>
#include <system_error>

#include "pkg/console/backend.h"
#include "pkg/console/tty_backend.h"
#include "pkg/utf8/utf8.h"
#include "pkg/sys/sys.h"

namespace console {

const errors::Error& ErrQuit() {
  static const errors::Error err = errors::Error::New("quit");
  return err;
}

const errors::Error& ErrUnknownView() {
  static const errors::Error err = errors::Error::New("unknown view");
  return err;
}

namespace {

// A cell no view draws: what the terminal shows there is not known.
constexpr Cell kUnknownCell{static_cast<char32_t>(0xFFFFFFFF), kDefaultColor, false, 0};

struct Binding {
  std::string view;
  Key key;
  char32_t ch;
  Modifier mod;
  Handler handler;
};

}  // namespace

struct Gui::Impl {
  // The clusters that cells of the views, the screens and the backend name.
  std::shared_ptr<ClusterTable> clusters = std::make_shared<ClusterTable>();
  std::shared_ptr<term_output::Output> output;
  std::unique_ptr<Backend> backend;
  std::vector<std::unique_ptr<View>> views;
  View* current = nullptr;
  std::vector<Binding> bindings;
  std::function<void(Gui&)> keyObserver;  // SetKeyObserver
  std::string afterUpdate;                // WriteAfterUpdate, until the next update
  LayoutFunc layout;
  std::deque<Event> pending;  // events queued by the model itself
  Screen screen;              // the pass being drawn
  Screen shown;               // what the terminal shows
  int width = 0;
  int height = 0;
  bool repaint = false;
  bool closed = false;
  // Watched descriptors and their handlers; the main loop waits on them together
  // with the terminal, in the backend's one wait.
  std::map<int, ReadyHandler> ready;
  std::vector<int> watched;  // the keys of ready in the order first watched
  // Descriptors whose events the batch being handled had: waited on again only
  // after its pass, so that one which stays busy costs one pass per event.
  std::vector<int> handled;
  std::vector<int> pollable;  // watched less handled
  void Unwatch(int fd) {
    ready.erase(fd);
    std::erase(watched, fd);
  }

  struct Placed {
    Picture picture;
    bool drawn = false;
  };
  std::vector<Placed> pictures;
  // The graphics protocol's backend, and the bytes it gave for standard output since
  // the latest update.
  std::unique_ptr<PictureBackend> pictureBackend;
  std::optional<term_graphics::Mode> pictureMode;
  std::optional<term_graphics::Rgb> pictureBackground;  // what the backend of pictureMode was made for
  std::string toStdout;
  // The update's means for the backend.
  struct Sink final : PictureSink {
    Gui& gui;
    explicit Sink(Gui& g) : gui(g) {}
    void ToStdout(std::string_view bytes) override { gui.impl_->toStdout += bytes; }
    void Overlay(Picture picture) override { gui.OverlayPicture(std::move(picture)); }
    void RemoveOverlays(int group) override { gui.RemoveOverlays(group); }
    void RemoveAllOverlays() override {
      Impl& m = *gui.impl_;
      for (const Placed& p : m.pictures)
        if (p.drawn) m.stale.push_back({p.picture.x, p.picture.y, p.picture.width, p.picture.height});
      m.pictures.clear();
    }
    void RepaintAll() override { gui.RepaintAll(); }
    int ScreenHeight() const override { return gui.impl_->height; }
  };
  std::unique_ptr<Sink> sink;
  // Writes what the backend gave for standard output, at once: before the cells of
  // an update, which cover any error line printed among it.
  void WriteStdout() {
    if (toStdout.empty()) return;
    backend->WriteStdout(*output, toStdout);
    toStdout.clear();
  }
  // Cells of pictures taken away, written again at the next update.
  struct Area {
    int x, y, width, height;
  };
  std::vector<Area> stale;
  std::vector<uint8_t> sent;  // cells sent in this update, while pictures are shown
  std::optional<std::string> only;  // this pass shows only this text
  bool covered = false;             // the latest pass showed no view
  bool takenBack = false;           // the pass to come follows a stop (Gui::TakenBack)

  // The screen cell of the editing position of the current view, when that view is
  // editable and the position lies inside its text area on the screen.
  std::optional<std::pair<int, int>> EditingCell() const {
    if (current == nullptr || !current->editable) return std::nullopt;
    const auto [cx, cy] = current->Cursor();
    if (cx < 0 || cy < 0 || cx >= current->InnerWidth() || cy >= current->InnerHeight()) return std::nullopt;
    const int x = current->X0() + 1 + cx, y = current->Y0() + 1 + cy;
    if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
    return std::pair{x, y};
  }

  std::optional<Event> Poll() {
    if (!pending.empty()) {
      Event ev = std::move(pending.front());
      pending.pop_front();
      return ev;
    }
    pollable.clear();
    for (int fd : watched)
      if (std::find(handled.begin(), handled.end(), fd) == handled.end()) pollable.push_back(fd);
    return backend->PollEvent(pollable);
  }
  Event Wait() {
    if (auto ev = Poll()) return std::move(*ev);
    return backend->WaitEvent(watched);
  }
  size_t Find(std::string_view name) const {
    for (size_t i = 0; i < views.size(); ++i) {
      if (views[i]->Name() == name) return i;
    }
    return views.size();
  }
};

std::pair<std::unique_ptr<Gui>, errors::Error> Gui::Open(const StartupExchange& startup) {
  auto output = std::make_shared<term_output::Output>();
  auto [backend, err] = OpenTerminal(output, startup);
  if (err) return {nullptr, err};
  return {std::make_unique<Gui>(std::move(backend), std::move(output)), errors::Error{}};
}

Gui::Gui(std::unique_ptr<Backend> backend, std::shared_ptr<term_output::Output> output)
    : impl_(std::make_unique<Impl>()) {
  impl_->output = output ? std::move(output) : std::make_shared<term_output::Output>();
  impl_->backend = std::move(backend);
  impl_->backend->UseClusters(impl_->clusters);
  impl_->sink = std::make_unique<Impl::Sink>(*this);
  std::tie(impl_->width, impl_->height) = impl_->backend->Size();
}

Gui::~Gui() { Close(); }

void Gui::Close() {
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->ready.clear();
  impl_->watched.clear();
  impl_->backend->Close();
}

void Gui::SetManagerFunc(LayoutFunc layout) {
  impl_->layout = std::move(layout);
  impl_->views.clear();
  impl_->current = nullptr;
  impl_->bindings.clear();
  impl_->pending.push_back(Event::Resized());
}

errors::Error Gui::SetKeybinding(std::string_view view, Key key, char32_t ch, Modifier mod,
                                 Handler handler) {
  // A key is either a key code or a character, never both; characters are
  // Unicode scalar values.
  if ((key != 0 && ch != 0) || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) {
    return errors::Error::New("unsupported key");
  }
  impl_->bindings.push_back(Binding{std::string(view), key, ch, mod, std::move(handler)});
  return {};
}

void Gui::SetKeyObserver(std::function<void(Gui&)> observer) { impl_->keyObserver = std::move(observer); }

errors::Error Gui::DispatchKey(const KeyEvent& ev) {
  // A focus report is the terminal's news, not a key the user pressed.
  const bool report = ev.key == KeyFocusIn || ev.key == KeyFocusOut;
  if (impl_->keyObserver && !report) impl_->keyObserver(*this);
  bool ran = false;
  // By index: a handler may add bindings or empty the table.
  for (size_t i = 0; i < impl_->bindings.size(); ++i) {
    const Binding& b = impl_->bindings[i];
    if (b.key != ev.key || b.ch != ev.ch || b.mod != ev.mod) continue;
    View* current = impl_->current;  // a handler may change or delete it
    if (!b.view.empty() && (current == nullptr || current->Name() != b.view)) continue;
    ran = true;
    if (!b.handler) continue;
    Handler handler = b.handler;
    if (auto err = handler(*this, current)) return err;
  }
  if (!ran && !report && !impl_->covered && impl_->current != nullptr && impl_->current->editable) {
    impl_->current->Edit(ev);
  }
  return {};
}

void Gui::DispatchPaste(std::string_view text) {
  if (impl_->keyObserver) impl_->keyObserver(*this);
  if (!impl_->covered && impl_->current != nullptr && impl_->current->editable) {
    impl_->current->InsertText(text);
  }
}

void Gui::ShowOnly(std::string_view text) { impl_->only = std::string(text); }

errors::Error Gui::RunPass() {
  Impl& m = *impl_;
  auto [w, h] = m.backend->Size();
  m.width = w;
  m.height = h;
  if (m.screen.Width() != w || m.screen.Height() != h) {
    m.screen.Resize(w, h);
  } else {
    m.screen.Blank();
  }
  m.only.reset();
  if (m.layout) {
    LayoutFunc layout = m.layout;  // the callback may install another one
    if (auto err = layout(*this)) return err;
  }
  m.takenBack = false;
  m.covered = m.only.has_value();
  if (m.only) {
    std::string_view text = *m.only;
    for (int x = 0; x < w && !text.empty(); ++x) {
      char32_t cp;
      size_t n = utf8::Decode(text, cp);
      if (n == 0) n = text.size();
      text.remove_prefix(n);
      Cell c;
      c.ch = cp;
      m.screen.Set(x, 0, c);
    }
  } else {
    for (const auto& v : m.views) {
      if (auto err = v->Draw(m.screen)) return err;
    }
  }
  if (m.pictureBackend) m.pictureBackend->Finish(*m.sink);
  m.backend->PlaceCursor(m.covered ? std::nullopt : m.EditingCell());
  // Send what changed; everything after a resize or when a repaint was asked.
  const bool all = m.repaint || m.shown.Width() != w || m.shown.Height() != h;
  if (m.shown.Width() != w || m.shown.Height() != h) m.shown.Resize(w, h);
  // The cells under pictures taken away are sent whatever they hold.
  for (const Impl::Area& a : m.stale) {
    for (int y = std::max(a.y, 0); y < a.y + a.height && y < h; ++y) {
      for (int x = std::max(a.x, 0); x < a.x + a.width && x < w; ++x) m.shown.Set(x, y, kUnknownCell);
    }
  }
  m.stale.clear();
  const bool track = !m.pictures.empty();
  if (track) m.sent.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
  for (int y = 0; y < h; ++y) {
    const Cell* next = m.screen.Row(y);
    Cell* shown = m.shown.Row(y);
    if (!all && std::memcmp(next, shown, sizeof(Cell) * static_cast<size_t>(w)) == 0) continue;
    for (int x = 0; x < w; ++x) {
      if (all || !(next[x] == shown[x])) {
        m.backend->Put(x, y, next[x]);
        shown[x] = next[x];
        if (track) m.sent[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = 1;
      }
    }
  }
  // Pictures go over the cells: the new ones, and those whose cells were written.
  std::string pictures;
  for (Impl::Placed& p : m.pictures) {
    bool draw = all || !p.drawn;
    const Picture& pic = p.picture;
    for (int y = std::max(pic.y, 0); !draw && y < pic.y + pic.height && y < h; ++y) {
      for (int x = std::max(pic.x, 0); x < pic.x + pic.width && x < w; ++x) {
        if (m.sent[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)]) {
          draw = true;
          break;
        }
      }
    }
    if (draw) pictures += pic.bytes;
    p.drawn = true;
  }
  const bool repaint = m.repaint;
  m.repaint = false;
  m.WriteStdout();
  if (auto err = m.backend->Flush(repaint)) return err;
  if (!pictures.empty()) m.backend->WritePictures(pictures);
  if (!m.afterUpdate.empty()) {
    m.backend->WriteText(m.afterUpdate);
    m.afterUpdate.clear();
  }
  return {};
}

void Gui::WriteAfterUpdate(std::string_view bytes) { impl_->afterUpdate += bytes; }

void Gui::UsePictures(term_graphics::Mode mode, std::optional<term_graphics::Rgb> background) {
  if (impl_->pictureMode == mode && impl_->pictureBackground == background) return;
  UsePictures(mode, MakePictureBackend(mode, background));
  impl_->pictureBackground = background;
}

void Gui::UsePictures(term_graphics::Mode mode, std::unique_ptr<PictureBackend> backend) {
  Impl& m = *impl_;
  m.pictureBackend = std::move(backend);
  m.pictureMode = mode;
  // A stop takes every picture away as it gives the terminal back.
  m.backend->SetPictureReset(m.pictureBackend ? m.pictureBackend->StopBytes() : std::string());
}

void Gui::Suspend() { impl_->backend->Suspend(); }

bool Gui::TakenBack() const { return impl_->takenBack; }

bool Gui::DrawsPictures() const { return impl_->pictureBackend && impl_->pictureBackend->Draws(); }

picture_cache::Encoding Gui::PictureEncoding() const {
  return impl_->pictureBackend ? impl_->pictureBackend->Encoding() : picture_cache::Encoding::kKitty;
}

void Gui::PlacePicture(const Placement& placement) {
  if (impl_->pictureBackend) impl_->pictureBackend->Place(*impl_->sink, placement);
}

void Gui::RemovePictures(int group) {
  if (impl_->pictureBackend) impl_->pictureBackend->Remove(*impl_->sink, group);
}

void Gui::RemoveAllPictures() {
  if (impl_->pictureBackend) impl_->pictureBackend->RemoveAll(*impl_->sink);
}

void Gui::OverlayPicture(Picture picture) { impl_->pictures.push_back({std::move(picture), false}); }

void Gui::RemoveOverlays(int group) {
  Impl& m = *impl_;
  std::erase_if(m.pictures, [&](const Impl::Placed& p) {
    if (p.picture.group != group) return false;
    if (p.drawn) m.stale.push_back({p.picture.x, p.picture.y, p.picture.width, p.picture.height});
    return true;
  });
}

errors::Error Gui::MainLoop() {
  errors::Error err = Loop();
  // What the handlers of the last events gave for standard output still goes out.
  impl_->WriteStdout();
  return err;
}

errors::Error Gui::Loop() {
  Impl& m = *impl_;
  try {
    if (auto err = RunPass()) return err;
    while (true) {
      std::optional<Event> ev = m.Wait();
      while (ev) {
        if (ev->type == Event::Type::Error) return ev->error ? ev->error : errors::Error::New("terminal error");
        if (ev->type == Event::Type::KeyPress) {
          if (auto err = DispatchKey(ev->key)) return err;
        } else if (ev->type == Event::Type::Paste) {
          DispatchPaste(ev->text);
        } else if (ev->type == Event::Type::Resumed) {
          m.takenBack = true;
          m.repaint = true;
        } else if (ev->type == Event::Type::Ready) {
          m.handled.push_back(ev->fd);
          if (::fcntl(ev->fd, F_GETFD) < 0 && errno == EBADF) {
            m.Unwatch(ev->fd);  // closed behind the console's back: nothing to wait for
          } else if (auto it = m.ready.find(ev->fd); it != m.ready.end()) {
            ReadyHandler handler = it->second;  // the handler may unwatch its descriptor
            if (auto err = handler(*this)) return err;
          }
        }
        ev = m.Poll();
      }
      if (auto err = RunPass()) return err;
      m.handled.clear();
    }
  } catch (const std::bad_alloc&) {
    return errors::Error::New("out of memory");
  } catch (const std::exception& e) {
    return errors::Error::New(e.what());
  } catch (...) {
    return errors::Error::New("unknown exception");
  }
}

std::pair<int, int> Gui::Size() const { return {impl_->width, impl_->height}; }

std::pair<View*, errors::Error> Gui::SetView(std::string_view name, int x0, int y0, int x1,
                                             int y1) {
  if (x0 >= x1 || y0 >= y1) return {nullptr, errors::Error::New("invalid dimensions")};
  if (name.empty()) return {nullptr, errors::Error::New("invalid name")};
  Impl& m = *impl_;
  if (size_t i = m.Find(name); i < m.views.size()) {
    m.views[i]->SetCorners(x0, y0, x1, y1);
    return {m.views[i].get(), {}};
  }
  m.views.push_back(std::unique_ptr<View>(new View(std::string(name), x0, y0, x1, y1, m.clusters.get())));
  return {m.views.back().get(), ErrUnknownView()};
}

std::pair<View*, errors::Error> Gui::GetView(std::string_view name) const {
  if (size_t i = impl_->Find(name); i < impl_->views.size()) return {impl_->views[i].get(), {}};
  return {nullptr, ErrUnknownView()};
}

std::vector<View*> Gui::Views() const {
  std::vector<View*> out;
  out.reserve(impl_->views.size());
  for (const auto& v : impl_->views) out.push_back(v.get());
  return out;
}

std::pair<View*, errors::Error> Gui::SetCurrentView(std::string_view name) {
  auto [v, err] = GetView(name);
  if (err) return {nullptr, err};
  impl_->current = v;
  return {v, {}};
}

View* Gui::CurrentView() const { return impl_->current; }

errors::Error Gui::DeleteView(std::string_view name) {
  Impl& m = *impl_;
  size_t i = m.Find(name);
  if (i == m.views.size()) return ErrUnknownView();
  if (m.current == m.views[i].get()) m.current = nullptr;
  m.views.erase(m.views.begin() + static_cast<std::ptrdiff_t>(i));
  return {};
}

term_output::Output& Gui::TerminalOutput() const { return *impl_->output; }

errors::Error Gui::WatchFd(int fd, ReadyHandler on_ready) {
  Impl& m = *impl_;
  if (m.closed) return errors::Error::New("console closed");
  if (fd < 0) return errors::Error::New("invalid descriptor");
  if (!m.ready.contains(fd)) m.watched.push_back(fd);
  m.ready[fd] = std::move(on_ready);
  return {};
}

void Gui::UnwatchFd(int fd) { impl_->Unwatch(fd); }

void Gui::RepaintAll() { impl_->repaint = true; }

}  // namespace console
