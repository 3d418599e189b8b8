#include "internal/find/find.h"

#include <string.h>  // memmem
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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
  const size_t left = s.size() - i;
  // Most text outside ASCII: three bytes, no surrogate, not overlong.
  if (p[0] >= 0xE1 && p[0] <= 0xEF && left >= 3 && (p[1] & 0xC0) == 0x80 &&
      (p[2] & 0xC0) == 0x80 && (p[0] != 0xED || p[1] < 0xA0)) {
    cp = (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    return 3;
  }
  // Latin, Greek, Cyrillic letters and the combining marks: two bytes, not overlong.
  if (p[0] >= 0xC2 && p[0] <= 0xDF && left >= 2 && (p[1] & 0xC0) == 0x80) {
    cp = (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    return 2;
  }
  // Emoji: four bytes, not overlong, at most U+10FFFF.
  if (p[0] >= 0xF0 && p[0] <= 0xF4 && left >= 4 && (p[1] & 0xC0) == 0x80 &&
      (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 && (p[0] != 0xF0 || p[1] >= 0x90) &&
      (p[0] != 0xF4 || p[1] < 0x90)) {
    cp = (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
         (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
    return 4;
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
  out.append(text);  // then lowered in place: no filling of the room first
  char* dst = out.data() + at;
  size_t k = 0;
  for (; k + 8 <= text.size(); k += 8) {
    uint64_t w = 0;
    std::memcpy(&w, dst + k, 8);
    const uint64_t low7 = w & 0x7F7F7F7F7F7F7F7FULL;
    const uint64_t aboveZ = low7 + 0x2525252525252525ULL;   // high bit set above 'Z'
    const uint64_t fromA = low7 + 0x3F3F3F3F3F3F3F3FULL;    // high bit set from 'A' on
    const uint64_t capital = (fromA & ~aboveZ & ~w) & 0x8080808080808080ULL;
    w |= capital >> 2;  // 0x80 >> 2 is the 0x20 between a capital and its small letter
    std::memcpy(dst + k, &w, 8);
  }
  for (; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(dst[k]);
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
    return foldText(text, out, anchors, anchors == nullptr);
  }

  // The grapheme cluster class of cp, from what was learnt of it where it was.
  int classOf(char32_t cp) const {
    if (cp < 0x80) return asciiClass(cp);
    if (cp < kKnownLimit && !known_.empty() && (known_[cp] & kKnown)) return known_[cp] & kClassMask;
    return boundClass(cp);
  }

  size_t MemoryBytes() const {
    return known_.capacity() + buf_.capacity() * sizeof(utf8proc_int32_t) + clean_.capacity() +
           remembered_.capacity() * sizeof(Remembered) + accented_.capacity() * sizeof(Accented) +
           runs_.capacity() * sizeof(Run) + runFold_.capacity();
  }

 private:
  // fold, with runs: whether short runs of non-ASCII bytes are taken as remembered.
  bool foldText(std::string_view text, std::string& out, std::vector<Anchor>* anchors, bool runs) {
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
      // A short run of non-ASCII bytes between ASCII ones (a word of CJK, an emoji):
      // its fold as remembered, where clusters end at both its ends.
      if (runs && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80)) {
        size_t k = i + 1;
        while (k < n && k - i <= Run::kKey && static_cast<unsigned char>(text[k]) >= 0x80) ++k;
        if (k - i <= Run::kKey) {
          const Run* r = run(text.substr(i, k - i));
          if (r && !((i > 0 && (r->flags & Run::kJoinsFirst)) || (k < n && (r->flags & Run::kJoinsLast)))) {
            if (!(r->flags & Run::kIdentity)) {
              flush(i);
              out.append(r->fold, r->foldLen);
              if (!(r->flags & Run::kSame)) same = false;
              pending = k;
            }
            i = k;
            continue;
          }
        }
      }
      // A decomposed accent: a printable ASCII character (a cluster starts there, as
      // [pending, i) holds no code point that joins what follows), one mark of
      // U+0300..U+036F (all of them extend), then ASCII or the end.
      if (i > pending && n - i >= 2 && isBasicMark(text, i) &&
          (n - i == 2 || static_cast<unsigned char>(text[i + 2]) < 0x80) && text[i - 1] >= 0x20 &&
          text[i - 1] < 0x7F) {
        flush(i - 1);
        const size_t at = out.size();
        foldAccented(text.substr(i - 1, 3), out);
        same = false;
        if (anchors) anchors->push_back({at - base, out.size() - base, i - 1, i + 2});
        pending = i = i + 2;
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

  // Whether the two bytes at s[i] are a code point of U+0300..U+036F.
  static bool isBasicMark(std::string_view s, size_t i) {
    const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return (a == 0xCC && (b & 0xC0) == 0x80) || (a == 0xCD && b >= 0x80 && b <= 0xAF);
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
    i.unchanged = foldsToItself(cp);
    i.simple = i.unchanged && !joinsBefore(i.boundclass) && !joinsAfter(i.boundclass);
    return i;
  }

  // Whether the fold of cp alone is cp: decomposing splits a composed letter ("é"),
  // which composing joins again, so a letter that only decomposes is kept.
  static bool foldsToItself(char32_t cp) {
    std::array<utf8proc_int32_t, 8> out{};
    int boundclass = 0;
    const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), out.data(),
                                           static_cast<utf8proc_ssize_t>(out.size()),
                                           kFoldOptions, &boundclass);
    if (n == 1) return out[0] == static_cast<utf8proc_int32_t>(cp);
    if (n < 1 || n > static_cast<utf8proc_ssize_t>(out.size())) return false;
    const auto m = utf8proc_normalize_utf32(out.data(), n, kFoldOptions);
    return m == 1 && out[0] == static_cast<utf8proc_int32_t>(cp);
  }

  // A run of non-ASCII bytes and what folding it alone gives.
  struct Run {
    static constexpr size_t kKey = 16, kFold = 21;
    static constexpr uint8_t kSame = 1,  // the fold keeps every offset
        kIdentity = 2,                   // the fold is the run
        kJoinsFirst = 4,                 // its first code point may join ASCII before it
        kJoinsLast = 8;                  // ASCII after it may join its last code point
    uint64_t key[2]{};                   // the run's bytes, zero after them
    uint8_t keyLen = 0, foldLen = 0, flags = 0;  // keyLen 0: empty
    char fold[kFold]{};
  };

  // The bytes of r (1 to 16) in key, zero after them, by loads of fixed sizes that
  // may overlap (not a copy through memory, which the loads of key would wait for).
  static void keyOf(std::string_view r, uint64_t key[2]) {
    const char* p = r.data();
    const size_t n = r.size();
    if constexpr (std::endian::native == std::endian::little) {
      if (n >= 8) {
        uint64_t tail = 0;
        std::memcpy(&key[0], p, 8);
        std::memcpy(&tail, p + n - 8, 8);
        key[1] = n > 8 ? tail >> (8 * (16 - n)) : 0;
        return;
      }
      if (n >= 4) {
        uint32_t lo = 0, hi = 0;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        key[0] = lo | (uint64_t{hi} << (8 * (n - 4)));
        return;
      }
      auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])} << (8 * i); };
      key[0] = byte(0) | byte(n / 2) | byte(n - 1);
      return;
    }
    std::memcpy(key, p, n);
  }

  // The remembered fold of run (1 to Run::kKey bytes, no ASCII), folded now if it is
  // not; none where the fold is too long to keep.
  const Run* run(std::string_view r) {
    uint64_t key[2] = {0, 0};
    keyOf(r, key);
    const uint64_t h = (key[0] * 0x9E3779B97F4A7C15ULL) ^ (key[1] * 0xC2B2AE3D27D4EB4FULL) ^ r.size();
    if (runs_.empty()) runs_.resize(kRuns);
    Run& slot = runs_[(h ^ (h >> 29)) & (kRuns - 1)];
    if (slot.keyLen == r.size() && slot.key[0] == key[0] && slot.key[1] == key[1]) return &slot;
    runFold_.clear();
    const bool same = foldText(r, runFold_, nullptr, false);
    if (runFold_.size() > Run::kFold) return nullptr;
    slot.key[0] = key[0];
    slot.key[1] = key[1];
    slot.keyLen = static_cast<uint8_t>(r.size());
    slot.foldLen = static_cast<uint8_t>(runFold_.size());
    std::memcpy(slot.fold, runFold_.data(), runFold_.size());
    slot.flags = static_cast<uint8_t>((same ? Run::kSame : 0) | (same && runFold_ == r ? Run::kIdentity : 0));
    // After ASCII only marks and joiners join (an indicator joins only an indicator,
    // a Hangul vowel only a syllable or a consonant).
    switch (decode(r, 0).info.boundclass) {
      case UTF8PROC_BOUNDCLASS_EXTEND:
      case UTF8PROC_BOUNDCLASS_ZWJ:
      case UTF8PROC_BOUNDCLASS_SPACINGMARK:
        slot.flags |= Run::kJoinsFirst;
        break;
      default:
        break;
    }
    size_t last = r.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(r[last]) & 0xC0) == 0x80 && r.size() - last < 4) --last;
    const Decoded d = decode(r, last);
    // Only a prepended mark takes ASCII after it into its cluster (a joiner joins an
    // emoji, an indicator an indicator, a Hangul consonant a vowel or a syllable). A
    // last byte that is not a whole code point reads as U+FFFD, which joins nothing.
    if (last + d.len == r.size() && d.info.boundclass == UTF8PROC_BOUNDCLASS_PREPEND)
      slot.flags |= Run::kJoinsLast;
    return &slot;
  }

  // The fold of a printable ASCII character and a mark of U+0300..U+036F (NFC keeps
  // or composes them: at most three bytes), remembered for every such pair.
  void foldAccented(std::string_view pair, std::string& out) {
    const auto mark = static_cast<size_t>(((static_cast<unsigned char>(pair[1]) & 0x1F) << 6) |
                                          (static_cast<unsigned char>(pair[2]) & 0x3F)) - 0x300;
    const size_t at = static_cast<size_t>(pair[0] - 0x20) * kBasicMarks + mark;
    if (accented_.empty()) accented_.resize(kAccentedSlots);
    Accented& a = accented_[at];
    if (a.len == 0) {
      const size_t before = out.size();
      foldCluster(pair, true, out);
      const size_t len = out.size() - before;
      if (len <= sizeof a.fold) {
        a.len = static_cast<uint8_t>(len);
        std::memcpy(a.fold, out.data() + before, len);
      }
      return;
    }
    out.append(a.fold, a.len);
  }

  void foldCluster(std::string_view cluster, bool valid, std::string& out) {
    Remembered* slot = nullptr;
    if (valid && cluster.size() <= Remembered::kKey) {
      if (remembered_.empty()) remembered_.resize(kRemembered);
      slot = &remembered_[slotOf(cluster)];
      if (slot->keyLen == cluster.size() && std::memcmp(slot->key, cluster.data(), cluster.size()) == 0) {
        out.append(slot->fold, slot->foldLen);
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
    if (slot && out.size() - at <= Remembered::kFold) {
      slot->keyLen = static_cast<uint8_t>(cluster.size());
      std::memcpy(slot->key, cluster.data(), cluster.size());
      slot->foldLen = static_cast<uint8_t>(out.size() - at);
      std::memcpy(slot->fold, out.data() + at, slot->foldLen);
    }
  }

  static size_t slotOf(std::string_view cluster) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (char c : cluster) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return (h ^ (h >> 15)) & (kRemembered - 1);
  }

  static constexpr char32_t kKnownLimit = 0x20000;  // the basic and the first supplementary plane
  static constexpr uint8_t kKnown = 0x80, kUnchanged = 0x40, kSimple = 0x20, kClassMask = 0x1F;
  std::vector<uint8_t> known_;  // per code point below kKnownLimit
  // The fold of a short cluster met (mostly a letter with marks, or an emoji with a
  // modifier), in the slot its bytes hash to; a later cluster there takes its place.
  struct Remembered {
    static constexpr size_t kKey = 14, kFold = 16;
    uint8_t keyLen = 0, foldLen = 0;  // keyLen 0: empty (no cluster is empty)
    char key[kKey]{};
    char fold[kFold]{};
  };
  static constexpr size_t kRemembered = 4096;  // a power of two
  std::vector<Remembered> remembered_;
  struct Accented {
    uint8_t len = 0;  // 0: not folded yet (no fold is empty)
    char fold[3]{};
  };
  static constexpr size_t kBasicMarks = 0x370 - 0x300, kAccentedSlots = 0x5F * kBasicMarks;
  std::vector<Accented> accented_;  // by printable ASCII character, then mark
  static constexpr size_t kRuns = 8192;  // a power of two
  std::vector<Run> runs_;              // in the slot the run's bytes hash to
  std::string runFold_;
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
bool boundaryAt(const Folder& folder, std::string_view s, size_t lo, size_t hi, size_t p) {
  if (p <= lo || p >= hi) return true;
  const auto a = static_cast<unsigned char>(s[p - 1]), b = static_cast<unsigned char>(s[p]);
  if (a < 0x80 && b < 0x80) return !(a == '\r' && b == '\n');
  char32_t after = 0, before = 0;
  decodeAt(s, p, after);
  size_t q = previousStart(s, p);
  decodeAt(s, q, before);
  const int ca = folder.classOf(before), cb = folder.classOf(after);
  if (surelyBreaks(ca, cb)) return true;
  if (ca == UTF8PROC_BOUNDCLASS_ZWJ && cb == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC) {
    // An emoji, marks, a joiner, then this emoji: one cluster.
    while (q > lo) {
      q = previousStart(s, q);
      char32_t c = 0;
      decodeAt(s, q, c);
      const int k = folder.classOf(c);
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
      if (folder.classOf(c) != UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR) break;
      ++run;
    }
    return run % 2 == 0;
  }
  return utf8proc_grapheme_break(static_cast<utf8proc_int32_t>(before),
                                 static_cast<utf8proc_int32_t>(after));
}

// The first place of needle (not empty) in [hay, hay + n), or null. A needle that
// ends inside a multi-byte character is looked for by that last byte, one of 64
// continuation bytes, which text of any script holds far fewer of than of its lead
// bytes (in emoji each one starts with the same two) or of its letters.
const char* findIn(const char* hay, size_t n, std::string_view needle) {
  const size_t m = needle.size();
  const auto last = static_cast<unsigned char>(needle.back());
  if (m == 1 || (last & 0xC0) != 0x80)
    return static_cast<const char*>(memmem(hay, n, needle.data(), m));
  if (n < m) return nullptr;
  const char* p = hay + m - 1;
  const char* const end = hay + n;
  while (p < end) {
    const auto* q = static_cast<const char*>(std::memchr(p, last, static_cast<size_t>(end - p)));
    if (!q) return nullptr;
    if (std::memcmp(q - (m - 1), needle.data(), m - 1) == 0) return q - (m - 1);
    p = q + 1;
  }
  return nullptr;
}

// Whether ShowControls would change text: a control character other than those a
// body keeps (tab, line feed), as a byte or as a C1 character.
bool hasControls(std::string_view text, unicode::Shown shown) {
  // Eight bytes at a time past those with no byte below 0x20, no 0x7F and no 0xC2
  // (the lead byte of every C1 control); the exact test from the first that has one.
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto hasZeroByte = [](uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, text.data() + i, 8);
    if (((w - kOnes * 0x20) & ~w & kHigh) | hasZeroByte(w ^ (kOnes * 0x7F)) |
        hasZeroByte(w ^ (kOnes * 0xC2)))
      break;
  }
  for (; i < text.size(); ++i) {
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

// The body the panel shows, into out: the decoded content less one final line feed,
// its control characters made visible.
bool shownBody(std::string_view content, std::string& out) {
  if (base64::DecodeTo(content, out)) return false;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (hasControls(out, unicode::Shown::kBody)) out = unicode::ShowControls(out, unicode::Shown::kBody);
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
  // A conversation has few senders: the fold of the name shown for each of the last
  // met, taken again while the sender as stored is the same.
  struct SenderFold {
    std::string sender, folded;
    bool same = true;
  };
  std::array<SenderFold, 4> senders;
  size_t sendersUsed = 0;
  std::string body;
  for (size_t i = from; i < count; ++i) {
    const MessageText m = at(i);
    uint8_t flags = kSameOffsets;
    const bool shown = shownBody(m.content, body);
    if (shown) {
      flags |= kShown;
      const SenderFold* known = nullptr;
      for (size_t k = 0; k < std::min(sendersUsed, senders.size()); ++k) {
        if (senders[k].sender == m.sender) known = &senders[k];
      }
      if (!known) {
        SenderFold& f = senders[sendersUsed++ % senders.size()];
        f.sender = m.sender;
        f.folded.clear();
        f.same = folder_->fold(ShownSender(m.sender, contact_), f.folded, nullptr);
        known = &f;
      }
      text_.append(known->folded);
      if (!known->same) flags &= ~kSameOffsets;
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
    const char* found = findIn(s.data() + p, end - p, needle);
    if (!found) return;
    const size_t at = static_cast<size_t>(found - s.data());
    while (starts_[m + 1] <= at) ++m;
    // No match holds the NUL after each text, so it lies inside one text.
    const bool inSender = at < bodies_[m];
    const size_t lo = inSender ? starts_[m] : bodies_[m] + 1;
    const size_t hi = inSender ? bodies_[m] : starts_[m + 1] - 1;
    const bool ok = boundaryAt(*folder_, s, lo, hi, at) &&
                    boundaryAt(*folder_, s, lo, hi, at + needle.size());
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
