#include "internal/find/find.h"

#include <string.h>  // memmem
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "pkg/base64/base64.h"
#include "pkg/utf8/utf8.h"
#include "pkg/unicode/unicode.h"

namespace find {
namespace {

constexpr auto kFoldOptions =
    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);

// The code point at s[i]: its length, or 0 for a byte that starts no valid sequence
// (then cp is U+FFFD and the byte stands alone).
size_t decodeAt(std::string_view s, size_t i, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + i);
  if (p[0] < 0x80) {
    cp = p[0];
    return 1;
  }
  // Most text outside ASCII: three bytes, no surrogate, not overlong.
  if (p[0] >= 0xE1 && p[0] <= 0xEF && s.size() - i >= 3 && (p[1] & 0xC0) == 0x80 &&
      (p[2] & 0xC0) == 0x80 && (p[0] != 0xED || p[1] < 0xA0)) {
    cp = (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    return 3;
  }
  const size_t n = utf8::Decode(s.substr(i), cp);
  if (n == 0 || (n == 1 && cp == utf8::kReplacementChar)) {
    cp = utf8::kReplacementChar;
    return 0;
  }
  return n;
}

int boundClass(char32_t cp) {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass;
}

// Classes of code points that may join the code point before them into one grapheme
// cluster (marks, joiners, Hangul vowels and trailing consonants, the second
// regional indicator), and classes after which the next code point may be joined
// (prepended marks, CR before LF, a joiner before an emoji, the first regional
// indicator, a leading Hangul consonant). Between other classes the rules always
// put a boundary.
bool joinsBefore(int c) {
  switch (c) {
    case UTF8PROC_BOUNDCLASS_EXTEND:
    case UTF8PROC_BOUNDCLASS_ZWJ:
    case UTF8PROC_BOUNDCLASS_SPACINGMARK:
    case UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR:
    case UTF8PROC_BOUNDCLASS_V:
    case UTF8PROC_BOUNDCLASS_T:
    case UTF8PROC_BOUNDCLASS_E_MODIFIER:
    case UTF8PROC_BOUNDCLASS_GLUE_AFTER_ZWJ:
    case UTF8PROC_BOUNDCLASS_E_BASE_GAZ:
      return true;
    default:
      return false;
  }
}

bool joinsAfter(int c) {
  switch (c) {
    case UTF8PROC_BOUNDCLASS_PREPEND:
    case UTF8PROC_BOUNDCLASS_CR:
    case UTF8PROC_BOUNDCLASS_ZWJ:
    case UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR:
    case UTF8PROC_BOUNDCLASS_L:
      return true;
    default:
      return false;
  }
}

bool surelyBreaks(int before, int after) { return !joinsBefore(after) && !joinsAfter(before); }

// Appends text with the ASCII capitals lower-cased, eight bytes at a time.
void appendLowered(std::string& out, std::string_view text) {
  const size_t at = out.size();
  out.resize(at + text.size());
  char* dst = out.data() + at;
  size_t k = 0;
  for (; k + 8 <= text.size(); k += 8) {
    uint64_t w = 0;
    std::memcpy(&w, text.data() + k, 8);
    const uint64_t low7 = w & 0x7F7F7F7F7F7F7F7FULL;
    const uint64_t aboveZ = low7 + 0x2525252525252525ULL;   // high bit set above 'Z'
    const uint64_t fromA = low7 + 0x3F3F3F3F3F3F3F3FULL;    // high bit set from 'A' on
    const uint64_t capital = (fromA & ~aboveZ & ~w) & 0x8080808080808080ULL;
    w |= capital >> 2;  // 0x80 >> 2 is the 0x20 between a capital and its small letter
    std::memcpy(dst + k, &w, 8);
  }
  for (; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    dst[k] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
}

// A stretch of the folded text that does not have the shown text's offsets: the fold
// of the shown bytes [shownBegin, shownEnd).
struct Anchor {
  size_t foldedBegin, foldedEnd, shownBegin, shownEnd;
};

}  // namespace

// Brings text to the folded form one grapheme cluster at a time (NFC and case folding
// never reach across a cluster boundary), so that an offset of the folded text can be
// traced back to the cluster it came from. ASCII, and clusters of one code point that
// folding leaves as they are, are copied without asking utf8proc; what it learns of
// code points and clusters is kept for the next texts.
class Folder {
 public:
  // Appends the fold of text to out. Returns true when every byte offset of the fold
  // is the same offset of text; otherwise, with anchors given, they get the stretches
  // that differ, in order, offsets relative to text and to where out began.
  bool fold(std::string_view text, std::string& out, std::vector<Anchor>* anchors) {
    const size_t base = out.size();
    const size_t n = text.size();
    bool same = true;
    // Bytes [pending, i) fold byte for byte (ASCII letters lower-cased, the rest kept)
    // and are not yet written.
    size_t pending = 0, i = 0;
    auto flush = [&](size_t upto) {
      appendLowered(out, text.substr(pending, upto - pending));
      pending = upto;
    };
    Decoded peek;  // the code point at peekAt, decoded already
    size_t peekAt = SIZE_MAX;
    while (i < n) {
      if (static_cast<unsigned char>(text[i]) < 0x80) {
        i = asciiEnd(text, i);
        continue;
      }
      i = simpleRunEnd(text, i);
      if (i == n) break;
      if (static_cast<unsigned char>(text[i]) < 0x80) continue;
      const Decoded cur = i == peekAt ? peek : decode(text, i);
      // A code point that folding leaves alone and that joins nothing before it
      // (what came before ended a cluster) is a cluster of its own unless what
      // follows joins it.
      if (cur.valid && cur.info.simple) {
        const size_t j = i + cur.len;
        if (j == n || static_cast<unsigned char>(text[j]) < 0x80) {
          i = j;
          continue;
        }
        peek = decode(text, j);
        peekAt = j;
        if (!joinsBefore(peek.info.boundclass)) {
          i = j;
          continue;
        }
      }
      // The cluster [start, j), from the ASCII byte before where cur joins it.
      size_t start = i;
      utf8proc_int32_t state = 0;
      if (i > pending && static_cast<unsigned char>(text[i - 1]) < 0x80) {
        if (!breaks(decode(text, i - 1), cur, &state)) {
          start = i - 1;
        } else {
          state = 0;
        }
      }
      size_t j = i + cur.len;
      size_t codePoints = start < i ? 2 : 1;
      bool valid = cur.valid;
      Decoded prev = cur;
      while (j < n) {
        const Decoded next = j == peekAt ? peek : decode(text, j);
        if (breaks(prev, next, &state)) {
          peek = next;
          peekAt = j;
          break;
        }
        valid = valid && next.valid;
        j += next.len;
        prev = next;
        ++codePoints;
      }
      if (codePoints == 1 && cur.valid && cur.info.unchanged) {
        i = j;  // stays pending
        continue;
      }
      flush(start);
      const size_t at = out.size();
      foldCluster(text.substr(start, j - start), valid, out);
      // A cluster folded to one code point of its own length keeps the offsets.
      const bool plain = out.size() - at == j - start && codePoints == 1 && oneCodePoint(out, at);
      if (!plain) {
        same = false;
        if (anchors) anchors->push_back({at - base, out.size() - base, start, j});
      }
      pending = i = j;
    }
    flush(n);
    return same;
  }

  size_t MemoryBytes() const {
    size_t clusters = 0;
    for (const auto& [k, v] : clusters_) clusters += k.capacity() + v.capacity() + 32;
    return known_.capacity() + buf_.capacity() * sizeof(utf8proc_int32_t) + clean_.capacity() +
           clusters;
  }

 private:
  struct Info {
    bool unchanged = false;  // folding leaves the code point alone
    bool simple = false;     // unchanged, and joins nothing on either side by its class
    int boundclass = 0;
  };

  // The end of the run of three-byte code points from i that are clusters of their
  // own and that folding leaves alone (most of CJK and Hangul), up to the code point
  // that is not, or to ASCII. A boundary lies before i.
  size_t simpleRunEnd(std::string_view s, size_t i) {
    if (known_.empty()) known_.assign(kKnownLimit, 0);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    uint8_t k = 0;
    char32_t cp = 0;
    if (!three(p, i, n, cp)) return i;
    k = known(cp);
    while (k & kSimple) {
      const size_t j = i + 3;
      if (j == n || p[j] < 0x80) return j;
      char32_t next = 0;
      if (!three(p, j, n, next)) return i;  // the general path looks at what follows
      const uint8_t nk = known(next);
      if (joinsBefore(nk & kClassMask)) return i;
      i = j;
      k = nk;
    }
    return i;
  }

  static bool three(const unsigned char* p, size_t i, size_t n, char32_t& cp) {
    if (n - i < 3 || p[i] < 0xE1 || p[i] > 0xEF || (p[i + 1] & 0xC0) != 0x80 ||
        (p[i + 2] & 0xC0) != 0x80 || (p[i] == 0xED && p[i + 1] >= 0xA0))
      return false;
    cp = (char32_t{p[i] & 0x0Fu} << 12) | (char32_t{p[i + 1] & 0x3Fu} << 6) | (p[i + 2] & 0x3Fu);
    return true;
  }

  uint8_t known(char32_t cp) {
    uint8_t& k = known_[cp];
    if (!(k & kKnown)) {
      const Info i = ask(cp);
      k = static_cast<uint8_t>(kKnown | (i.unchanged ? kUnchanged : 0) | (i.simple ? kSimple : 0) |
                               i.boundclass);
    }
    return k;
  }

  // The end of the run of ASCII bytes from i.
  static size_t asciiEnd(std::string_view s, size_t i) {
    uint64_t word = 0;
    while (i + 8 <= s.size()) {
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
  }

  struct Decoded {
    char32_t cp = 0;
    size_t len = 1;  // bytes taken: 1 for a byte that is not valid UTF-8
    bool valid = true;
    Info info;
  };

  // The code point at s[i].
  Decoded decode(std::string_view s, size_t i) {
    Decoded d;
    const size_t l = decodeAt(s, i, d.cp);
    d.len = l > 0 ? l : 1;
    d.valid = l > 0;
    d.info = info(d.cp);
    return d;
  }

  // Whether a cluster boundary lies between a and b; state as utf8proc keeps it over
  // a cluster, or none for a pair that starts one.
  static bool breaks(const Decoded& a, const Decoded& b, utf8proc_int32_t* state) {
    if (surelyBreaks(a.info.boundclass, b.info.boundclass)) return true;
    utf8proc_int32_t fresh = 0;
    return utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(a.cp),
                                            static_cast<utf8proc_int32_t>(b.cp),
                                            state ? state : &fresh);
  }

  static bool oneCodePoint(const std::string& s, size_t at) {
    char32_t cp = 0;
    const size_t l = decodeAt(s, at, cp);
    return l > 0 && at + l == s.size();
  }

  // What folding and the cluster rules make of cp, remembered for the planes where
  // nearly all text lives.
  Info info(char32_t cp) {
    if (cp < 0x80) {
      const bool unchanged = cp < 'A' || cp > 'Z';
      const int c = asciiClass(cp);
      return {unchanged, unchanged && c != UTF8PROC_BOUNDCLASS_CR, c};
    }
    if (cp >= kKnownLimit) return ask(cp);
    if (known_.empty()) known_.assign(kKnownLimit, 0);
    const uint8_t k = known(cp);
    return {(k & kUnchanged) != 0, (k & kSimple) != 0, k & kClassMask};
  }

  static int asciiClass(char32_t cp) {
    if (cp == '\r') return UTF8PROC_BOUNDCLASS_CR;
    if (cp == '\n') return UTF8PROC_BOUNDCLASS_LF;
    if (cp < 0x20 || cp == 0x7F) return UTF8PROC_BOUNDCLASS_CONTROL;
    return UTF8PROC_BOUNDCLASS_OTHER;
  }

  static Info ask(char32_t cp) {
    Info i;
    i.boundclass = boundClass(cp);
    if (cp >= 0xAC00 && cp <= 0xD7A3) {  // Hangul syllables: no case, and NFC alone
      i.unchanged = i.simple = true;
      return i;
    }
    std::array<utf8proc_int32_t, 8> out{};
    int boundclass = 0;
    const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), out.data(),
                                           static_cast<utf8proc_ssize_t>(out.size()),
                                           kFoldOptions, &boundclass);
    i.unchanged = n == 1 && out[0] == static_cast<utf8proc_int32_t>(cp);
    i.simple = i.unchanged && !joinsBefore(i.boundclass) && !joinsAfter(i.boundclass);
    return i;
  }

  void foldCluster(std::string_view cluster, bool valid, std::string& out) {
    if (valid) {
      if (auto it = clusters_.find(std::string(cluster)); it != clusters_.end()) {
        out.append(it->second);
        return;
      }
    }
    std::string_view src = cluster;
    if (!valid) {
      clean_.clear();
      for (size_t k = 0; k < cluster.size();) {
        char32_t cp = 0;
        const size_t l = decodeAt(cluster, k, cp);
        utf8::Append(clean_, cp);
        k += std::max<size_t>(l, 1);
      }
      src = clean_;
    }
    const size_t at = out.size();
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(src.data());
    const auto len = static_cast<utf8proc_ssize_t>(src.size());
    if (buf_.size() < src.size() + 8) buf_.resize(src.size() + 8);
    auto n = utf8proc_decompose(p, len, buf_.data(), static_cast<utf8proc_ssize_t>(buf_.size()),
                                kFoldOptions);
    if (n > static_cast<utf8proc_ssize_t>(buf_.size())) {
      buf_.resize(static_cast<size_t>(n));
      n = utf8proc_decompose(p, len, buf_.data(), static_cast<utf8proc_ssize_t>(buf_.size()),
                             kFoldOptions);
    }
    const auto bytes = n < 0 ? n : utf8proc_reencode(buf_.data(), n, kFoldOptions);
    if (bytes < 0) {
      out.append(src);  // utf8proc refuses only invalid UTF-8, which src is not
    } else {
      out.append(reinterpret_cast<const char*>(buf_.data()), static_cast<size_t>(bytes));
    }
    if (valid && clusters_.size() < kMaxClusters)
      clusters_.emplace(std::string(cluster), out.substr(at));
  }

  static constexpr char32_t kKnownLimit = 0x20000;  // the basic and the first supplementary plane
  static constexpr uint8_t kKnown = 0x80, kUnchanged = 0x40, kSimple = 0x20, kClassMask = 0x1F;
  static constexpr size_t kMaxClusters = 4096;
  std::vector<uint8_t> known_;  // per code point below kKnownLimit
  // The folds of clusters met, mostly letters with marks.
  std::unordered_map<std::string, std::string> clusters_;
  std::vector<utf8proc_int32_t> buf_;
  std::string clean_;
};

namespace {

// The code point ending just before s[p] (p > 0, s valid UTF-8): its start.
size_t previousStart(std::string_view s, size_t p) {
  size_t q = p - 1;
  while (q > 0 && (static_cast<unsigned char>(s[q]) & 0xC0) == 0x80) --q;
  return q;
}

// Whether a grapheme cluster boundary of the folded text s lies at p, lo <= p <= hi,
// where [lo, hi) is one text (its ends are boundaries).
bool boundaryAt(std::string_view s, size_t lo, size_t hi, size_t p) {
  if (p <= lo || p >= hi) return true;
  const auto a = static_cast<unsigned char>(s[p - 1]), b = static_cast<unsigned char>(s[p]);
  if (a < 0x80 && b < 0x80) return !(a == '\r' && b == '\n');
  char32_t after = 0, before = 0;
  decodeAt(s, p, after);
  size_t q = previousStart(s, p);
  decodeAt(s, q, before);
  const int ca = boundClass(before), cb = boundClass(after);
  if (ca == UTF8PROC_BOUNDCLASS_ZWJ && cb == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC) {
    // An emoji, marks, a joiner, then this emoji: one cluster.
    while (q > lo) {
      q = previousStart(s, q);
      char32_t c = 0;
      decodeAt(s, q, c);
      const int k = boundClass(c);
      if (k == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC) return false;
      if (k != UTF8PROC_BOUNDCLASS_EXTEND) break;
    }
    return true;
  }
  if (ca == UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR && cb == UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR) {
    // Indicators pair up from the first of a run: a boundary after an even count.
    size_t run = 1;
    while (q > lo) {
      q = previousStart(s, q);
      char32_t c = 0;
      decodeAt(s, q, c);
      if (boundClass(c) != UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR) break;
      ++run;
    }
    return run % 2 == 0;
  }
  return utf8proc_grapheme_break(static_cast<utf8proc_int32_t>(before),
                                 static_cast<utf8proc_int32_t>(after));
}

// Whether ShowControls would change text: a control character other than those a
// body keeps (tab, line feed), as a byte or as a C1 character.
bool hasControls(std::string_view text, unicode::Shown shown) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7F && c != 0xC2) continue;
    if (c == 0xC2) {
      if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
          static_cast<unsigned char>(text[i + 1]) >= 0x80)
        return true;
      continue;
    }
    if (shown == unicode::Shown::kBody && (c == '\t' || c == '\n')) continue;
    return true;
  }
  return false;
}

// The body the panel shows: the decoded content less one final line feed, its
// control characters made visible.
bool shownBody(std::string_view content, std::string& out) {
  auto [decoded, err] = base64::Decode(content);
  if (err) return false;
  if (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
  if (hasControls(decoded, unicode::Shown::kBody)) {
    out = unicode::ShowControls(decoded, unicode::Shown::kBody);
  } else {
    out = std::move(decoded);
  }
  return true;
}

constexpr uint8_t kShown = 1, kSameOffsets = 2;

// Maps a range of a folded text to the shown text it came from, widening to whole
// clusters where the fold changed them.
std::pair<size_t, size_t> toShown(const std::vector<Anchor>& anchors, size_t begin, size_t end) {
  auto map = [&](size_t f, bool isEnd) {
    ptrdiff_t delta = 0;
    for (const Anchor& a : anchors) {
      if (f < a.foldedBegin || (isEnd && f == a.foldedBegin)) break;
      if (f < a.foldedEnd || (isEnd && f == a.foldedEnd)) return isEnd ? a.shownEnd : a.shownBegin;
      delta = static_cast<ptrdiff_t>(a.shownEnd) - static_cast<ptrdiff_t>(a.foldedEnd);
    }
    return static_cast<size_t>(static_cast<ptrdiff_t>(f) + delta);
  };
  return {map(begin, false), map(end, true)};
}

std::string dropControls(std::string_view query) {
  std::string out;
  for (char c : query) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) out.push_back(c);
  }
  return out;
}

}  // namespace

std::string ShownSender(std::string_view sender, std::string_view contact) {
  if (!unicode::EqualFold(sender, contact)) return "You";
  if (!hasControls(sender, unicode::Shown::kLine)) return std::string(sender);
  return unicode::ShowControls(sender, unicode::Shown::kLine);
}

std::optional<std::string> ShownBody(std::string_view content) {
  std::string body;
  if (!shownBody(content, body)) return std::nullopt;
  return body;
}

std::string Fold(std::string_view text) {
  std::string out;
  Folder().fold(text, out, nullptr);
  return out;
}

Finder::Finder() : folder_(std::make_unique<Folder>()) {}
Finder::~Finder() = default;
Finder::Finder(Finder&&) noexcept = default;
Finder& Finder::operator=(Finder&&) noexcept = default;

void Finder::Reset() {
  text_.clear();
  starts_.clear();
  bodies_.clear();
  flags_.clear();
  lastSender_.clear();
  lastContent_.clear();
}

void Finder::Sync(size_t count, const MessageAt& at, std::string_view contact) {
  const size_t have = Indexed();
  bool anew = starts_.empty() || contact != contact_ || count < have;
  if (!anew && have > 0) {
    const MessageText last = at(have - 1);
    anew = last.sender != lastSender_ || last.content != lastContent_;
  }
  if (anew) {
    const std::optional<Place> keep = Current();
    Reset();
    contact_ = contact;
    starts_.push_back(0);
    index(0, count, at);
    rebuildSearch(keep);
    return;
  }
  if (count == have) return;
  index(have, count, at);
  if (folded_.empty()) return;
  const size_t before = total_;
  const bool hadMatch = position_ > 0;
  scan(have, Indexed(), candidates_);
  const size_t added = total_ - before;
  if (hadMatch) {
    position_ += added;
  } else if (added > 0) {
    settleAt(std::nullopt);
  }
}

void Finder::index(size_t from, size_t count, const MessageAt& at) {
  if (from == 0) {
    // Room for every text at once: about three bytes of body for four of base64.
    size_t room = 0;
    for (size_t i = 0; i < count; ++i) {
      const MessageText m = at(i);
      room += m.sender.size() + m.content.size() / 4 * 3 + 2;
    }
    text_.reserve(room);
    starts_.reserve(count + 1);
    bodies_.reserve(count);
    flags_.reserve(count);
  }
  std::string body;
  for (size_t i = from; i < count; ++i) {
    const MessageText m = at(i);
    uint8_t flags = kSameOffsets;
    const bool shown = shownBody(m.content, body);
    if (shown) {
      flags |= kShown;
      if (!folder_->fold(ShownSender(m.sender, contact_), text_, nullptr)) flags &= ~kSameOffsets;
    }
    bodies_.push_back(text_.size());
    text_.push_back('\0');
    if (shown && !folder_->fold(body, text_, nullptr)) flags &= ~kSameOffsets;
    text_.push_back('\0');
    starts_.push_back(text_.size());
    flags_.push_back(flags);
    if (i + 1 == count) {
      lastSender_ = m.sender;
      lastContent_ = m.content;
    }
  }
}

template <class Visit>
void Finder::eachMatch(size_t first, size_t last, Visit&& visit) const {
  const std::string_view s = text_;
  const std::string_view needle = folded_;
  if (needle.empty() || first >= last) return;
  size_t m = first;
  size_t p = starts_[first];
  const size_t end = starts_[last];
  while (p + needle.size() <= end) {
    const void* found = memmem(s.data() + p, end - p, needle.data(), needle.size());
    if (!found) return;
    const size_t at = static_cast<size_t>(static_cast<const char*>(found) - s.data());
    while (starts_[m + 1] <= at) ++m;
    // No match holds the NUL after each text, so it lies inside one text.
    const bool inSender = at < bodies_[m];
    const size_t lo = inSender ? starts_[m] : bodies_[m] + 1;
    const size_t hi = inSender ? bodies_[m] : starts_[m + 1] - 1;
    const bool ok = boundaryAt(s, lo, hi, at) && boundaryAt(s, lo, hi, at + needle.size());
    visit(m, at, ok);
    p = ok ? at + needle.size() : at + 1;
  }
}

void Finder::scan(size_t first, size_t last, std::vector<Candidate>& into) {
  eachMatch(first, last, [&](size_t m, size_t, bool ok) {
    if (into.empty() || into.back().message != m)
      into.push_back({static_cast<uint32_t>(m), 0});
    if (ok) {
      ++into.back().count;
      ++total_;
    }
  });
}

void Finder::rebuildSearch(std::optional<Place> keep) {
  candidates_.clear();
  total_ = 0;
  scan(0, Indexed(), candidates_);
  settleAt(keep);
}

void Finder::SetQuery(std::string_view query) {
  std::string q = dropControls(query);
  if (q == query_ && !starts_.empty()) return;
  std::string folded;
  folder_->fold(q, folded, nullptr);
  const bool narrower = !folded_.empty() && !folded.empty() &&
                        folded.find(folded_) != std::string::npos;
  query_ = std::move(q);
  folded_ = std::move(folded);
  total_ = 0;
  if (narrower) {
    // Every match of the longer query holds one of the shorter: only the messages
    // that held one can match.
    std::vector<Candidate> kept;
    for (const Candidate& c : candidates_) scan(c.message, c.message + 1, kept);
    candidates_ = std::move(kept);
  } else {
    candidates_.clear();
    scan(0, Indexed(), candidates_);
  }
  settleAt(std::nullopt);
}

void Finder::settleAt(std::optional<Place> keep) {
  position_ = 0;
  if (total_ == 0) return;
  size_t after = 0;  // matches newer than the candidate looked at
  for (size_t k = candidates_.size(); k-- > 0;) {
    const Candidate& c = candidates_[k];
    if (c.count == 0) continue;
    if (keep && c.message > keep->message) {
      after += c.count;
      continue;
    }
    cand_ = k;
    occ_ = keep && c.message == keep->message ? std::min<size_t>(keep->occurrence, c.count - 1)
                                               : c.count - 1;
    position_ = after + (c.count - occ_);
    return;
  }
  // Every match is newer than the place kept: the oldest.
  for (size_t k = 0; k < candidates_.size(); ++k) {
    if (candidates_[k].count == 0) continue;
    cand_ = k;
    occ_ = 0;
    position_ = total_;
    return;
  }
}

std::optional<Place> Finder::Current() const {
  if (position_ == 0) return std::nullopt;
  return Place{candidates_[cand_].message, occ_};
}

bool Finder::Older() {
  if (position_ == 0 || position_ == total_) return false;
  if (occ_ > 0) {
    --occ_;
  } else {
    do --cand_; while (candidates_[cand_].count == 0);
    occ_ = candidates_[cand_].count - 1;
  }
  ++position_;
  return true;
}

bool Finder::Newer() {
  if (position_ <= 1) return false;
  if (occ_ + 1 < candidates_[cand_].count) {
    ++occ_;
  } else {
    do ++cand_; while (candidates_[cand_].count == 0);
    occ_ = 0;
  }
  --position_;
  return true;
}

std::vector<Hit> Finder::HitsIn(size_t i, const MessageText& m) const {
  std::vector<Hit> hits;
  if (i >= Indexed() || !(flags_[i] & kShown)) return hits;
  auto c = std::lower_bound(candidates_.begin(), candidates_.end(), i,
                            [](const Candidate& x, size_t v) { return x.message < v; });
  if (c == candidates_.end() || c->message != i || c->count == 0) return hits;
  const bool isCurrent = position_ > 0 && static_cast<size_t>(c - candidates_.begin()) == cand_;

  // Where the fold changed the offsets, fold the shown texts again to map them back;
  // a message that no longer folds to what was indexed gets no highlights.
  std::vector<Anchor> senderAnchors, bodyAnchors;
  if (!(flags_[i] & kSameOffsets)) {
    std::string folded, body;
    Folder& folder = *folder_;
    folder.fold(ShownSender(m.sender, contact_), folded, &senderAnchors);
    const std::string_view indexedSender(text_.data() + starts_[i], bodies_[i] - starts_[i]);
    if (folded != indexedSender || !shownBody(m.content, body)) return hits;
    folded.clear();
    folder.fold(body, folded, &bodyAnchors);
    const std::string_view indexedBody(text_.data() + bodies_[i] + 1,
                                       starts_[i + 1] - 1 - bodies_[i] - 1);
    if (folded != indexedBody) return hits;
  }
  size_t n = 0;
  eachMatch(i, i + 1, [&](size_t, size_t at, bool ok) {
    if (!ok) return;
    Hit h;
    const bool inSender = at < bodies_[i];
    h.field = inSender ? Field::kSender : Field::kBody;
    const size_t base = inSender ? starts_[i] : bodies_[i] + 1;
    const auto [b, e] = toShown(inSender ? senderAnchors : bodyAnchors, at - base,
                                at - base + folded_.size());
    h.begin = b;
    h.end = e;
    h.current = isCurrent && n == occ_;
    ++n;
    hits.push_back(h);
  });
  return hits;
}

size_t Finder::MemoryBytes() const {
  return text_.capacity() + (starts_.capacity() + bodies_.capacity()) * sizeof(size_t) +
         flags_.capacity() + candidates_.capacity() * sizeof(Candidate) +
         lastSender_.capacity() + lastContent_.capacity() + folder_->MemoryBytes();
}

}  // namespace find
