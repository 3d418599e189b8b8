#include "pkg/unicode/unicode.h"

#include <utf8proc.h>

#include <cstdint>

namespace unicode {
namespace {

// Decodes one code point at the front of s. Returns its length in bytes, or 0 when the
// front byte does not start a valid sequence (surrogates and overlong forms included).
size_t decode(std::string_view s, utf8proc_int32_t& cp) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(s.size()), &cp);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void append(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// The representative of cp's simple case-folding class. Upper-casing first joins forms
// that lower-case apart (long s, final sigma, symbol variants); the dotted capital I
// and the dotless small i fold only to themselves.
utf8proc_int32_t fold(utf8proc_int32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  if (cp == 0x130 || cp == 0x131) return cp;
  return utf8proc_tolower(utf8proc_toupper(cp));
}

// The unit at the front of text (not empty) as ShowControls shows it: its length in
// bytes, and in substitute the code point drawn in its place, or 0 when it is shown
// as it is (a byte that is not UTF-8 among them).
size_t shownUnit(std::string_view text, Shown shown, char32_t& substitute) {
  substitute = 0;
  const auto c = static_cast<unsigned char>(text.front());
  if (c >= 0x20 && c < 0x7f) return 1;
  if (c < 0x80) {
    const bool kept = shown == Shown::kBody && (c == '\t' || c == '\n');
    if (!kept) substitute = c == 0x7f ? 0x2421 : 0x2400 + c;
    return 1;
  }
  utf8proc_int32_t cp = 0;
  const size_t n = decode(text, cp);
  if (n == 0) return 1;
  if (cp >= 0x80 && cp <= 0x9f) substitute = 0xfffd;
  return n;
}

// Appends text to out as ShowControls shows it.
void appendShown(std::string& out, std::string_view text, Shown shown) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c >= 0x20 && c < 0x7f) {  // the common case, kept short
      out.push_back(static_cast<char>(c));
      text.remove_prefix(1);
      continue;
    }
    char32_t substitute = 0;
    const size_t n = shownUnit(text, shown, substitute);
    if (substitute != 0) {
      append(out, static_cast<utf8proc_int32_t>(substitute));
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      text.remove_prefix(1);
      continue;
    }
    utf8proc_int32_t cp = 0;
    size_t n = decode(text, cp);
    if (n == 0) {
      out.push_back(text.front());
      text.remove_prefix(1);
      continue;
    }
    append(out, utf8proc_tolower(cp));
    text.remove_prefix(n);
  }
  return out;
}

std::string ShowControls(std::string_view text, Shown shown) {
  std::string out;
  out.reserve(text.size());
  appendShown(out, text, shown);
  return out;
}

std::string ShowControls(std::string&& text, Shown shown) {
  const std::string_view view = text;
  size_t at = 0;
  char32_t substitute = 0;
  for (size_t n = 0; at < view.size(); at += n) {
    n = shownUnit(view.substr(at), shown, substitute);
    if (substitute != 0) break;
  }
  if (at == view.size()) return std::move(text);
  std::string out;
  out.reserve(text.size());
  out.append(view.substr(0, at));
  appendShown(out, view.substr(at), shown);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    utf8proc_int32_t ca = 0, cb = 0;
    size_t na = decode(a, ca);
    size_t nb = decode(b, cb);
    if (na == 0 || nb == 0) {
      // An invalid byte matches only the same invalid byte.
      if (na != nb || a.front() != b.front()) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    if (ca != cb && fold(ca) != fold(cb)) return false;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

bool GraphemeBreaker::Next(char32_t c) {
  bool boundary = true;
  if (!started_) {
    started_ = true;
  } else if (last_ < 0x300 && c < 0x300) {
    // Below U+0300 nothing combines: every pair is a boundary but CR LF.
    boundary = !(last_ == U'\r' && c == U'\n');
  } else {
    utf8proc_int32_t state = state_;
    boundary = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(last_),
                                                static_cast<utf8proc_int32_t>(c), &state);
    state_ = state;
  }
  // After a boundary the state starts afresh (or whenever utf8proc was not asked).
  if (boundary || (last_ < 0x300 && c < 0x300)) state_ = 0;
  last_ = c;
  return boundary;
}

bool ExtendsCluster(std::u32string_view cluster, char32_t next) {
  if (cluster.empty()) return false;
  GraphemeBreaker breaker;
  for (const char32_t c : cluster) breaker.Next(c);
  return !breaker.Next(next);
}

int ClusterWidth(std::u32string_view cluster) {
  int regional = 0;
  for (const char32_t c : cluster) {
    if (c < 0x1100) continue;  // nothing below is wide
    if (c == 0xFE0F || utf8proc_charwidth(static_cast<utf8proc_int32_t>(c)) == 2) return 2;
    if (c >= 0x1F1E6 && c <= 0x1F1FF) ++regional;
  }
  return regional >= 2 ? 2 : 1;
}

Lead LeadOf(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return Lead::kControl;
  if (c < 0x300) return Lead::kPrintable;
  const auto cp = static_cast<utf8proc_int32_t>(c);
  const utf8proc_property_t* p = utf8proc_get_property(cp);
  if (p->boundclass == UTF8PROC_BOUNDCLASS_CONTROL) return Lead::kControl;
  // Terminals draw code points without a character in no agreed way.
  if (p->category == UTF8PROC_CATEGORY_CN || p->category == UTF8PROC_CATEGORY_CS) return Lead::kUnassigned;
  if (utf8proc_charwidth(cp) > 0) return Lead::kPrintable;
  return Lead::kZeroWidth;
}

namespace {

// The CJK code points with the property Ideographic: the ideographic closing mark and
// number zero, the Hangzhou and Suzhou numerals, the unified and compatibility
// ideographs of the Basic Multilingual Plane, and the supplementary ideographic
// planes 2 and 3 as a whole.
bool isIdeograph(char32_t c) {
  return c == 0x3006 || c == 0x3007 || (c >= 0x3021 && c <= 0x3029) || (c >= 0x3038 && c <= 0x303A) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x3FFFF);
}

}  // namespace

WordClass WordClassOf(char32_t c) {
  if (c < 0x80) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return alnum ? WordClass::kWord : WordClass::kOther;
  }
  if (isIdeograph(c)) return WordClass::kIdeograph;
  if (c > 0x10FFFF) return WordClass::kOther;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: return WordClass::kWord;
    default: return WordClass::kOther;
  }
}

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool IsBlank(std::string_view text) {
  while (!text.empty()) {
    utf8proc_int32_t cp = 0;
    const size_t n = decode(text, cp);
    if (n == 0 || !IsWhiteSpace(static_cast<char32_t>(cp))) return false;
    text.remove_prefix(n);
  }
  return true;
}

}  // namespace unicode
