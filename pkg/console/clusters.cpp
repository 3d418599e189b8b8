/*
 * Packs a grapheme cluster into one char32_t and expands it again. Interning looks in ids_ first
 * and appends to entries_ only on a miss. Expanding subtracts kClusterBase to index entries_, so
 * the two containers must grow together.
 */
#include "pkg/console/clusters.h"

#include "pkg/utf8/utf8.h"
#include "pkg/unicode/unicode.h"

namespace console {

char32_t ClusterTable::Intern(std::u32string_view cluster) {
  const char32_t first = cluster.front();
  if (cluster.size() == 1 && (first < 0xA0 || unicode::LeadOf(first) == unicode::Lead::kPrintable)) {
    return first;  // C0 and C1 controls too: the view draws them as blanks
  }
  if (auto it = ids_.find(std::u32string(cluster)); it != ids_.end()) return it->second;
  Entry e{std::u32string(cluster), {}};
  switch (unicode::LeadOf(first)) {
    case unicode::Lead::kControl: e.shown.push_back(' '); break;
    case unicode::Lead::kUnassigned: utf8::Append(e.shown, utf8::kReplacementChar); break;
    // The space gives a leading zero-width code point a cell to sit on; only shown gets it, text
    // stays as written.
    case unicode::Lead::kZeroWidth: e.shown.push_back(' '); [[fallthrough]];
    case unicode::Lead::kPrintable:
      for (const char32_t c : cluster) utf8::Append(e.shown, c);
      break;
  }
  // Taken before the push_back, so the first entry gets 0x110000, just past Unicode's last code
  // point, and the second 0x110001.
  const auto id = static_cast<char32_t>(kClusterBase + entries_.size());
  // Must precede the move below, which gives e.text away.
  ids_.emplace(e.text, id);
  entries_.push_back(std::move(e));
  return id;
}

void ClusterTable::AppendText(char32_t ch, std::u32string& out) const {
  if (ch < kClusterBase) {
    out.push_back(ch);
  } else {
    out.append(entries_[ch - kClusterBase].text);
  }
}

void ClusterTable::AppendUtf8Text(char32_t ch, std::string& out) const {
  if (ch < kClusterBase) {
    utf8::Append(out, ch);
  } else {
    for (const char32_t c : entries_[ch - kClusterBase].text) utf8::Append(out, c);
  }
}

}  // namespace console
