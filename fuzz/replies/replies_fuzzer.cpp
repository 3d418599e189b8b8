// Terminal input read while the program waits for the answers to its graphics
// query, or after it stopped waiting: replies and keys in any mix, cut into reads
// anywhere (the default background among them), and the same bytes as tmux's answer about the pane. Nothing may crash,
// and how the bytes are cut must not change what is found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/term_graphics/term_graphics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t burst = 1 + data[0] % 32;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  term_graphics::ReplyScanner whole, cut;
  std::vector<term_graphics::Reply> replies_whole, replies_cut;
  std::string other_whole, other_cut;
  whole.Feed(bytes, replies_whole, other_whole);
  whole.Finish(other_whole);
  for (size_t i = 0; i < bytes.size(); i += burst) cut.Feed(bytes.substr(i, burst), replies_cut, other_cut);
  cut.Finish(other_cut);
  if (replies_whole != replies_cut || other_whole != other_cut) std::abort();
  // Nothing is made up: the keys are never more than the input.
  if (other_whole.size() > bytes.size()) std::abort();
  (void)term_graphics::ModeFromReplies(replies_whole);
  const term_graphics::TmuxFacts facts = term_graphics::ParseTmuxFacts(bytes);
  (void)term_graphics::ModeInTmux(replies_whole, facts);

  // The same bytes arriving after the wait: only replies are taken out.
  term_graphics::LateReplies late(term_graphics::LateReplies::Clock::time_point::max());
  size_t kept = 0;
  for (size_t i = 0; i < bytes.size(); i += burst) kept += late.Feed(bytes.substr(i, burst)).size();
  if (kept > bytes.size()) std::abort();
  return 0;
}
