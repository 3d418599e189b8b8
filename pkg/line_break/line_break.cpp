#include "pkg/line_break/line_break.h"

#include <linebreak.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "pkg/unicode/unicode.h"
#include "pkg/utf8/utf8.h"

namespace line_break {
namespace {

struct Cluster {
  size_t begin = 0, end = 0;  // bytes
  int cells = 0;
  bool blank = false;         // white space, which hangs at the end of a row
  bool breakAfter = false;    // a break opportunity follows
  bool mustBreak = false;     // a forced break follows
};

// The library's tables are filled once; without it every lookup of a high code
// point (CJK among them) is a slow search.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { init_linebreak(); });
}

// The code point the library is given for c. libunibreak 1.1 (Debian 12) fails an
// assertion, and so ends the process, on a regional indicator that starts a line or
// follows a blank, and on U+FFFF: an ideograph stands in for a regional indicator
// (flags then break as they should, between pairs: the cluster of a pair takes no
// opportunity inside it), U+FFFD for U+FFFF.
utf32_t standIn(utf32_t c) {
  if (c >= 0x1F1E6 && c <= 0x1F1FF) return 0x4E00;
  if (c == 0xFFFF) return 0xFFFD;
  return c;
}

std::vector<Cluster> clustersOf(std::string_view line) {
  // Code points as the console reads them: an invalid byte is one U+FFFD, and so
  // is a character cut by the end of the line.
  std::u32string cps;
  std::vector<size_t> offsets;
  for (size_t i = 0; i < line.size();) {
    char32_t cp;
    size_t n = utf8::Decode(line.substr(i), cp);
    if (n == 0) n = line.size() - i;
    cps.push_back(cp);
    offsets.push_back(i);
    i += n;
  }
  offsets.push_back(line.size());

  initOnce();
  std::vector<utf32_t> classes(cps.begin(), cps.end());
  for (utf32_t& c : classes) c = standIn(c);
  std::vector<char> brks(cps.size(), LINEBREAK_NOBREAK);
  set_linebreaks_utf32(classes.data(), classes.size(), nullptr, brks.data());

  std::vector<Cluster> out;
  unicode::GraphemeBreaker breaker;
  size_t first = 0;
  auto finish = [&](size_t end) {
    const std::u32string_view cluster(cps.data() + first, end - first);
    Cluster c;
    c.begin = offsets[first];
    c.end = offsets[end];
    c.cells = unicode::ClusterWidth(cluster);
    c.blank = cluster.size() == 1 && unicode::IsWhiteSpace(cluster[0]);
    // Opportunities inside a cluster are not taken: the last code point's counts.
    const char b = brks[end - 1];
    c.breakAfter = end < cps.size() && (b == LINEBREAK_ALLOWBREAK || b == LINEBREAK_MUSTBREAK);
    c.mustBreak = end < cps.size() && b == LINEBREAK_MUSTBREAK;
    out.push_back(c);
  };
  for (size_t i = 0; i < cps.size(); ++i) {
    if (breaker.Next(cps[i]) && i > 0) {
      finish(i);
      first = i;
    }
  }
  if (!cps.empty()) finish(cps.size());
  return out;
}

}  // namespace

std::vector<Row> Wrap(std::string_view line, int width, int indent) {
  const std::vector<Cluster> clusters = clustersOf(line);
  std::vector<Row> rows;
  const size_t m = clusters.size();
  if (m == 0) return {Row{}};
  const int further = std::max(1, width - std::max(0, indent));
  const int firstWidth = std::max(1, width);

  // Clusters [start, end) make one row.
  auto emit = [&](size_t start, size_t end) {
    Row r;
    r.begin = clusters[start].begin;
    r.end = end > start ? clusters[end - 1].end : r.begin;
    for (size_t k = start; k < end; ++k) r.cells += clusters[k].cells;
    rows.push_back(r);
  };

  size_t start = 0;
  while (start < m) {
    const int avail = rows.empty() ? firstWidth : further;
    int col = 0;                // cells from the row's start, hanging blanks included
    bool ink = false;           // the row holds a cluster that is no blank
    size_t contentEnd = start;  // after the row's last cluster that does not hang
    size_t breakEnd = start;    // the row's end at the latest opportunity (none: start)
    size_t breakNext = start;   // and where the next row would then start
    size_t k = start;
    for (; k < m; ++k) {
      const Cluster& c = clusters[k];
      if (c.mustBreak && c.blank) {  // the break itself shows in neither row
        emit(start, contentEnd);
        start = k + 1;
        break;
      }
      if (c.blank && ink) {
        col += c.cells;  // blanks after a word hang: they never push a row over
      } else if (col + c.cells <= avail) {
        col += c.cells;
        contentEnd = k + 1;
        ink = ink || !c.blank;
      } else if (breakEnd > start) {
        emit(start, breakEnd);
        start = breakNext;
        break;
      } else if (contentEnd > start) {
        // No opportunity since the row began: the word is cut where the row ends.
        emit(start, contentEnd);
        start = k;
        break;
      } else {
        // A cluster wider than the whole row takes one of its own.
        emit(start, k + 1);
        start = k + 1;
        break;
      }
      if (c.mustBreak) {
        emit(start, k + 1);
        start = k + 1;
        break;
      }
      // A row of leading blanks alone is never left behind.
      if (c.breakAfter && ink) {
        breakEnd = contentEnd;
        breakNext = k + 1;
      }
    }
    if (k == m) {
      // The last row keeps its trailing blanks while they fit.
      emit(start, col <= avail ? m : contentEnd);
      start = m;
    }
  }
  return rows;
}

}  // namespace line_break
