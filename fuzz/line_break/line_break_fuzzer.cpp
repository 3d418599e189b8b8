// Message text broken into rows: the first two bytes choose the width and the
// hanging indent, the rest is the line. The rows must lie in order within the
// line, start and end between characters, give back every character that is no
// blank, and fit their cells unless a row holds one cluster alone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/line_break/line_break.h"
#include "pkg/unicode/unicode.h"
#include "pkg/utf8/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int width = data[0] % 64;
  const int indent = data[1] % 64;
  const std::string_view line(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto rows = line_break::Wrap(line, width, indent);
  if (rows.empty()) std::abort();
  size_t at = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const line_break::Row& r = rows[i];
    if (r.begin < at || r.end < r.begin || r.end > line.size()) std::abort();
    // What lies between two rows is blanks only.
    if (!unicode::IsBlank(line.substr(at, r.begin - at))) std::abort();
    const int avail = i == 0 ? std::max(1, width) : std::max(1, width - indent);
    int clusters = 0;
    unicode::GraphemeBreaker breaker;
    for (std::string_view s = line.substr(r.begin, r.end - r.begin); !s.empty();) {
      char32_t cp;
      const size_t n = utf8::Decode(s, cp);
      s.remove_prefix(n == 0 ? s.size() : n);
      if (breaker.Next(cp)) ++clusters;
    }
    if (r.cells > avail && clusters > 1) std::abort();
    at = r.end;
  }
  if (!unicode::IsBlank(line.substr(at))) std::abort();
  return 0;
}
