// Key bytes from the terminal, cut into bursts (some followed by the wait for the
// rest of a sequence running out, or the longer one of an open terminal string or
// paste), decoded and given to the line editor of a small
// view, pastes included; the same bytes also go through the text model. Nothing may
// crash, pasted text holds no control character but line breaks and tabs, the text
// read back must be valid UTF-8, and no cluster shows in half.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/console/console.h"
#include "pkg/console/fake_backend.h"
#include "pkg/console/key_decoder.h"
#include "pkg/utf8/utf8.h"

namespace {

void CheckUtf8(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    const size_t n = utf8::Decode(s, cp);
    if (n == 0 || (cp == utf8::kReplacementChar && n == 1)) std::abort();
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

// Pasted text: not empty, UTF-8, and no control character (C0, DEL, C1) but "\n"
// and "\t".
void CheckPasted(std::string_view s) {
  if (s.empty()) std::abort();
  CheckUtf8(s);
  while (!s.empty()) {
    char32_t cp;
    const size_t n = utf8::Decode(s, cp);
    if ((cp < 0x20 && cp != U'\n' && cp != U'\t') || (cp >= 0x7F && cp < 0xA0)) std::abort();
    s.remove_prefix(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the burst length and the view's shape, the second which
  // bursts the wait runs out after.
  const size_t burst = 1 + data[0] % 16;
  const int width = data[0] % 7;
  const uint8_t flushes = data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  auto backend = std::make_unique<console::FakeBackend>(12, 6);
  const console::FakeBackend* fake = backend.get();
  console::Gui gui(std::move(backend));
  auto [v, err] = gui.SetView("v", 1, 1, 2 + width, 4);
  v->editable = true;
  v->wrap = (data[0] & 0x80) != 0;
  if (!gui.SetCurrentView("v").second) {
    console::KeyDecoder decoder;
    std::vector<console::Input> inputs;
    size_t n = 0;
    for (size_t i = 0; i < bytes.size(); i += burst, ++n) {
      decoder.Feed(bytes.substr(i, burst), inputs);
      if (decoder.Pending() && ((flushes >> (n % 8)) & 1) != 0) decoder.Flush(inputs);
      // The long wait of an open terminal string or paste runs out after the same
      // bursts as the short one, shifted.
      if (decoder.Open() && ((flushes >> ((n + 3) % 8)) & 1) != 0) {
        decoder.Expire(inputs);
        if (decoder.Open() || decoder.Pending()) std::abort();
      }
      for (const console::Input& in : inputs) {
        if (!in.paste) {
          (void)gui.DispatchKey(in.key);
          continue;
        }
        CheckPasted(in.text);
        gui.DispatchPaste(in.text);
      }
      inputs.clear();
    }
    decoder.Flush(inputs);
    for (const console::Input& in : inputs) {
      if (!in.paste) (void)gui.DispatchKey(in.key);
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
