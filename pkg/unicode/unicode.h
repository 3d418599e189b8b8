// Unicode over utf8proc: letter case (simple lower-case mapping and comparison under
// simple case folding) and grapheme clusters with the cells a terminal gives them.
// Bytes that are not valid UTF-8 are never an error: ToLower copies them unchanged
// and EqualFold matches them only byte for byte.
#ifndef CHAT_PKG_UNICODE_UNICODE_H
#define CHAT_PKG_UNICODE_UNICODE_H

#include <string>
#include <string_view>

namespace unicode {

// Each letter replaced by its simple lower-case mapping (one code point for one).
std::string ToLower(std::string_view text);

// Text from outside (message bodies, senders, contact names) made safe to show:
// every control character is drawn as a visible substitute instead of acting on the
// terminal or the layout. C0 controls show as their Control Pictures (ESC as U+241B
// "␛", CR as U+240D "␍", NUL as U+2400), DEL as U+2421 "␡", and C1 controls (U+0080
// to U+009F) as U+FFFD. With kBody, tab and line feed stay as they are, so a body
// keeps its lines; with kLine (names) they too are substituted, so the text shows on
// one row. Bytes that are not valid UTF-8 are copied unchanged; text without control
// characters comes back unchanged.
enum class Shown { kBody, kLine };
std::string ShowControls(std::string_view text, Shown shown);
// The same, taking text over as the result when nothing in it is substituted: no
// copy of a long body that holds no control character.
std::string ShowControls(std::string&& text, Shown shown);

// True when a and b are equal under simple case folding ("K", "k" and the Kelvin
// sign all match; "ß" does not match "ss").
bool EqualFold(std::string_view a, std::string_view b);

// Finds the grapheme cluster boundaries (extended, UAX #29) of a stream of code
// points, one at a time, in constant time each.
class GraphemeBreaker {
 public:
  // True when a cluster boundary lies before c; always for the first code point.
  bool Next(char32_t c);

 private:
  char32_t last_ = 0;
  int state_ = 0;  // utf8proc's, restarted after every boundary
  bool started_ = false;
};

// True when the code point next belongs to the grapheme cluster whose code points,
// from its first, are `cluster`: no cluster boundary lies between them. An empty
// cluster is extended by nothing.
bool ExtendsCluster(std::u32string_view cluster, char32_t next);

// The cells a terminal draws a grapheme cluster over: 2 when one of its code points
// is wide (East Asian ambiguous ones count as narrow), when it is a flag (two
// regional indicators) or when it holds the emoji presentation selector U+FE0F;
// otherwise 1, also for a cluster of zero-width characters alone.
int ClusterWidth(std::u32string_view cluster);

// What a cluster starting with code point c needs to be drawn on its own.
enum class Lead {
  kPrintable,   // drawn as it is
  kControl,     // a control or format character (tab, U+200B, U+2028, ...): one blank
  kZeroWidth,   // a mark or joiner with nothing before it: drawn over a blank
  kUnassigned,  // no character: drawn as U+FFFD
};
Lead LeadOf(char32_t c);

// What a grapheme cluster starting with code point c is to the word motions of a line
// editor: part of a word (a letter or a decimal digit), a word of its own (a CJK
// ideograph, since those scripts put no blanks between words), or neither.
enum class WordClass { kOther, kWord, kIdeograph };
WordClass WordClassOf(char32_t c);

// True for the code points with the Unicode property White_Space (blanks, tabs, line
// and paragraph breaks, the no-break and ideographic spaces).
bool IsWhiteSpace(char32_t c);
// True when text (UTF-8) is empty or nothing but White_Space; an invalid byte is
// not a blank.
bool IsBlank(std::string_view text);

}  // namespace unicode

#endif
