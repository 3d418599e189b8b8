#include "pkg/line_break/line_break.h"

#include <linebreak.h>

#include <algorithm>
#include <cstddef>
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

// Letters that line breaking takes alike (its class AL), whatever stands around
// them: the basic Latin, Latin-1 and Latin Extended-A ones, and the basic Greek and
// Cyrillic alphabets.
bool letter(utf32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c < 0x180) return c >= 0xC0 && c != 0xD7 && c != 0xF7;
  return (c >= 0x391 && c <= 0x3C9 && c != 0x3A2) || (c >= 0x400 && c <= 0x45F);
}

// CJK unified ideographs of the main block: between two of them a break is always
// allowed (class ID).
bool ideograph(utf32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// The clusters of a line, one after another, read as they are asked for. Their
// break opportunities (one byte a code point) are worked out a piece of the line
// at a time, the next piece when the reader passes the end of the current one, so
// a long line costs little more than its own size.
class ClusterSource {
 public:
  // The code points the library is given at once, at least, for a long line: what
  // the line costs beyond its own size while it is broken (five bytes each).
  static constexpr size_t kPiece = size_t{1} << 16;
  static constexpr size_t kPieceSlack = size_t{1} << 12;

  explicit ClusterSource(std::string_view line) : line_(line) {
    initOnce();
    // A piece ends at the first "a b" after kPiece code points, which in text of
    // words comes soon after. A line has at most a code point a byte.
    piece_.reserve(std::min(line.size(), kPiece + kPieceSlack));
  }

  // The next cluster; false after the last.
  bool Next(Cluster& out) {
    if (!pending_ && !read()) return false;
    pending_ = false;
    cluster_.assign(1, cp_);
    Cluster c;
    c.begin = cpBegin_;
    size_t last = index_;
    c.end = pos_;
    while (read()) {
      if (boundary_) {
        pending_ = true;
        break;
      }
      cluster_.push_back(cp_);
      last = index_;
      c.end = pos_;
    }
    c.cells = unicode::ClusterWidth(cluster_);
    c.blank = cluster_.size() == 1 && unicode::IsWhiteSpace(cluster_[0]);
    // Opportunities inside a cluster are not taken: the last code point's counts.
    const char b = opportunity(last);
    const bool more = c.end < line_.size();
    c.breakAfter = more && (b == LINEBREAK_ALLOWBREAK || b == LINEBREAK_MUSTBREAK);
    c.mustBreak = more && b == LINEBREAK_MUSTBREAK;
    out = c;
    return true;
  }

 private:
  // The break opportunity after the line's code point i; i never goes back.
  char opportunity(size_t i) {
    while (i - pieceBegin_ >= brks_.size()) {
      if (scan_ >= line_.size()) return LINEBREAK_MUSTBREAK;  // past the line: its end
      nextPiece();
    }
    return brks_[i - pieceBegin_];
  }

  // The code point at byte `at` of the line into cp, and its length: an invalid byte
  // is one U+FFFD, and so is a character cut by the end of the line.
  size_t decodeAt(size_t at, char32_t& cp) const {
    const size_t n = utf8::Decode(line_.substr(at), cp);
    return n == 0 ? line_.size() - at : n;
  }

  // Works out the opportunities of the piece after the current one. A piece of a
  // long line ends where a break is always allowed and nothing before bears on what
  // follows, so that its opportunities are those of the whole line: after a blank
  // between two letters ("a b", also in Greek or Cyrillic), or between two CJK
  // ideographs.
  void nextPiece() {
    pieceBegin_ += brks_.size();
    piece_.clear();
    bool split = false;
    while (scan_ < line_.size()) {
      char32_t cp;
      const size_t n = decodeAt(scan_, cp);
      const size_t k = piece_.size();
      if (k >= kPiece && ((letter(cp) && piece_[k - 1] == ' ' && letter(piece_[k - 2])) ||
                          (ideograph(cp) && ideograph(piece_[k - 1])))) {
        split = true;
        break;
      }
      piece_.push_back(standIn(cp));
      scan_ += n;
    }
    brks_.assign(piece_.size(), LINEBREAK_NOBREAK);
    set_linebreaks_utf32(piece_.data(), piece_.size(), nullptr, brks_.data());
    if (split) brks_.back() = LINEBREAK_ALLOWBREAK;  // after the blank, not the line's end
  }

  // Reads the code point at pos_ into cp_ and whether a cluster boundary lies before it.
  bool read() {
    if (pos_ >= line_.size()) return false;
    const size_t n = decodeAt(pos_, cp_);
    index_ = started_ ? index_ + 1 : 0;
    boundary_ = breaker_.Next(cp_) && started_;
    started_ = true;
    cpBegin_ = pos_;
    pos_ += n;
    return true;
  }

  std::string_view line_;
  std::vector<utf32_t> piece_;  // the current piece's code points, as the library takes them
  std::vector<char> brks_;      // the opportunity after each of them
  size_t pieceBegin_ = 0;       // the index of the piece's first code point in the line
  size_t scan_ = 0;             // the byte after the piece's last code point
  unicode::GraphemeBreaker breaker_;
  std::u32string cluster_;
  size_t pos_ = 0;      // the byte after the code point read last
  size_t cpBegin_ = 0;  // where that code point starts
  size_t index_ = 0;    // its index among the line's code points
  char32_t cp_ = 0;
  bool boundary_ = false, started_ = false;
  bool pending_ = false;  // cp_ was read and starts the next cluster
};

}  // namespace

std::vector<Row> Wrap(std::string_view line, int width, int indent) {
  std::vector<Row> rows;
  Wrap(line, width, indent, [&rows](const Row& r) { rows.push_back(r); });
  return rows;
}

void Wrap(std::string_view line, int width, int indent, const std::function<void(const Row&)>& row) {
  ClusterSource source(line);
  // The clusters from the current row's start on, as far as read: a row looks back
  // only to its own start, so this holds about a row's clusters.
  std::vector<Cluster> read;
  size_t base = 0;  // the index of read.front()
  auto at = [&](size_t k) -> const Cluster* {
    while (k - base >= read.size()) {
      Cluster c;
      if (!source.Next(c)) return nullptr;
      read.push_back(c);
    }
    return &read[k - base];
  };
  if (at(0) == nullptr) {
    row(Row{});
    return;
  }
  const int further = std::max(1, width - std::max(0, indent));
  const int firstWidth = std::max(1, width);
  bool first = true;  // no row made yet

  // Clusters [start, end) make one row.
  auto emit = [&](size_t start, size_t end) {
    Row r;
    r.begin = at(start)->begin;
    r.end = end > start ? at(end - 1)->end : r.begin;
    for (size_t k = start; k < end; ++k) r.cells += at(k)->cells;
    row(r);
    first = false;
  };

  size_t start = 0;
  while (at(start) != nullptr) {
    read.erase(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(start - base));
    base = start;
    const int avail = first ? firstWidth : further;
    int col = 0;                // cells from the row's start, hanging blanks included
    bool ink = false;           // the row holds a cluster that is no blank
    size_t contentEnd = start;  // after the row's last cluster that does not hang
    size_t breakEnd = start;    // the row's end at the latest opportunity (none: start)
    size_t breakNext = start;   // and where the next row would then start
    size_t k = start;
    bool end = false;
    for (;; ++k) {
      const Cluster* next = at(k);
      if (next == nullptr) {
        end = true;
        break;
      }
      const Cluster& c = *next;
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
    if (end) {
      // The last row keeps its trailing blanks while they fit.
      emit(start, col <= avail ? k : contentEnd);
      start = k;
    }
  }
}

}  // namespace line_break
