#include "pkg/console/console.h"

#include <cstring>
#include <deque>

#include "pkg/console/backend.h"
#include "pkg/console/tty_backend.h"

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

struct Binding {
  std::string view;
  Key key;
  char32_t ch;
  Modifier mod;
  Handler handler;
};

}  // namespace

struct Gui::Impl {
  std::shared_ptr<term_output::Output> output;
  std::unique_ptr<Backend> backend;
  std::vector<std::unique_ptr<View>> views;
  View* current = nullptr;
  std::vector<Binding> bindings;
  LayoutFunc layout;
  std::deque<Event> pending;  // events queued by the model itself
  Screen screen;              // the pass being drawn
  Screen shown;               // what the terminal shows
  int width = 0;
  int height = 0;
  bool repaint = false;
  bool closed = false;

  std::optional<Event> Poll() {
    if (!pending.empty()) {
      Event ev = std::move(pending.front());
      pending.pop_front();
      return ev;
    }
    return backend->PollEvent();
  }
  Event Wait() {
    if (auto ev = Poll()) return std::move(*ev);
    return backend->WaitEvent();
  }
  size_t Find(std::string_view name) const {
    for (size_t i = 0; i < views.size(); ++i) {
      if (views[i]->Name() == name) return i;
    }
    return views.size();
  }
};

std::pair<std::unique_ptr<Gui>, errors::Error> Gui::Open(OutputMode /*mode*/) {
  auto output = std::make_shared<term_output::Output>();
  auto [backend, err] = OpenTerminal(output);
  if (err) return {nullptr, err};
  return {std::make_unique<Gui>(std::move(backend), std::move(output)), errors::Error{}};
}

Gui::Gui(std::unique_ptr<Backend> backend, std::shared_ptr<term_output::Output> output)
    : impl_(std::make_unique<Impl>()) {
  impl_->output = output ? std::move(output) : std::make_shared<term_output::Output>();
  impl_->backend = std::move(backend);
  std::tie(impl_->width, impl_->height) = impl_->backend->Size();
}

Gui::~Gui() { Close(); }

void Gui::Close() {
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->backend->Close();
}

void Gui::SetManagerFunc(LayoutFunc layout) {
  impl_->layout = std::move(layout);
  impl_->views.clear();
  impl_->current = nullptr;
  impl_->bindings.clear();
  impl_->pending.push_back(Event{Event::Type::Resize, {}, {}});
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

errors::Error Gui::DispatchKey(const KeyEvent& ev) {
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
  if (!ran && impl_->current != nullptr && impl_->current->editable) impl_->current->Edit(ev);
  return {};
}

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
  if (m.layout) {
    LayoutFunc layout = m.layout;  // the callback may install another one
    if (auto err = layout(*this)) return err;
  }
  for (const auto& v : m.views) {
    if (auto err = v->Draw(m.screen)) return err;
  }
  // Send what changed; everything after a resize or when a repaint was asked.
  const bool all = m.repaint || m.shown.Width() != w || m.shown.Height() != h;
  if (m.shown.Width() != w || m.shown.Height() != h) m.shown.Resize(w, h);
  for (int y = 0; y < h; ++y) {
    const Cell* next = m.screen.Row(y);
    Cell* shown = m.shown.Row(y);
    if (!all && std::memcmp(next, shown, sizeof(Cell) * static_cast<size_t>(w)) == 0) continue;
    for (int x = 0; x < w; ++x) {
      if (all || !(next[x] == shown[x])) {
        m.backend->Put(x, y, next[x]);
        shown[x] = next[x];
      }
    }
  }
  const bool repaint = m.repaint;
  m.repaint = false;
  return m.backend->Flush(repaint);
}

errors::Error Gui::MainLoop() {
  Impl& m = *impl_;
  if (auto err = RunPass()) return err;
  while (true) {
    std::optional<Event> ev = m.Wait();
    while (ev) {
      if (ev->type == Event::Type::Error) return ev->error ? ev->error : errors::Error::New("terminal error");
      if (ev->type == Event::Type::KeyPress) {
        if (auto err = DispatchKey(ev->key)) return err;
      }
      ev = m.Poll();
    }
    if (auto err = RunPass()) return err;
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
  m.views.push_back(std::unique_ptr<View>(new View(std::string(name), x0, y0, x1, y1)));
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

void Gui::RepaintAll() { impl_->repaint = true; }

}  // namespace console
