// Key bytes from the terminal, cut into bursts, decoded and given to the line
// editor of a small view; the same bytes also go through the text model. Nothing
// may crash, the text read back must be valid UTF-8, and no cluster shows in half.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/console/console.h"
#include "pkg/console/fake_backend.h"
#include "pkg/console/key_decoder.h"
#include "pkg/console/utf8.h"

namespace {

void CheckUtf8(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    const size_t n = console::DecodeUtf8(s, cp);
    if (n == 0 || (cp == console::kReplacementChar && n == 1)) std::abort();
    s.remove_prefix(n);
  }
}

// Every wide cluster on the screen has both of its cells.
void CheckWholeClusters(const console::FakeBackend& f) {
  for (int y = 0; y < f.Height(); ++y) {
    for (int x = 0; x < f.Width(); ++x) {
      const int w = f.At(x, y).width;
      if (w == 2 && (x + 1 >= f.Width() || f.At(x + 1, y).width != 0)) std::abort();
      if (w == 0 && (x == 0 || f.At(x - 1, y).width != 2)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the burst length and the view's shape.
  const size_t burst = 1 + data[0] % 16;
  const int width = data[0] % 7;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  auto backend = std::make_unique<console::FakeBackend>(12, 6);
  const console::FakeBackend* fake = backend.get();
  console::Gui gui(std::move(backend));
  auto [v, err] = gui.SetView("v", 1, 1, 2 + width, 4);
  v->editable = true;
  v->wrap = (data[0] & 0x80) != 0;
  if (!gui.SetCurrentView("v").second) {
    console::KeyDecoder decoder;
    std::vector<console::KeyEvent> keys;
    for (size_t i = 0; i < bytes.size(); i += burst) {
      decoder.Feed(bytes.substr(i, burst), keys);
      for (const console::KeyEvent& k : keys) (void)gui.DispatchKey(k);
      keys.clear();
    }
  }
  (void)gui.RunPass();
  CheckWholeClusters(*fake);
  CheckUtf8(v->Buffer());

  v->Write(bytes);
  (void)gui.RunPass();
  CheckWholeClusters(*fake);
  const std::string text = v->Buffer();
  (void)text;
  return 0;
}
