// The grapheme clusters that screen cells hold. A cell's `ch` is either one code
// point that the terminal draws as it is (C0 and C1 controls show as a blank), or,
// from kClusterBase up, the number of an entry of the console's ClusterTable: a
// cluster of several code points, or one code point that needs care on the terminal
// (a format character, a lone mark, a code point that is no character).
#ifndef CHAT_PKG_CONSOLE_CLUSTERS_H
#define CHAT_PKG_CONSOLE_CLUSTERS_H

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace console {

inline constexpr char32_t kClusterBase = 0x110000;

// Entries are added on first use and never removed, so a number, once handed out,
// names the same cluster for the table's whole life. Used from one thread.
class ClusterTable {
 public:
  // The cell value for a cluster (code points from its first; not empty).
  char32_t Intern(std::u32string_view cluster);

  // Appends the code points of a cell value to out.
  void AppendText(char32_t ch, std::u32string& out) const;
  // The UTF-8 text of a cell value, as it was written.
  void AppendUtf8Text(char32_t ch, std::string& out) const;
  // The bytes that draw an entry on the terminal.
  const std::string& Shown(char32_t ch) const { return entries_[ch - kClusterBase].shown; }
  // The first code point of a cell value.
  char32_t Lead(char32_t ch) const { return ch < kClusterBase ? ch : entries_[ch - kClusterBase].text.front(); }
  // The number of code points of a cell value.
  size_t Length(char32_t ch) const { return ch < kClusterBase ? 1 : entries_[ch - kClusterBase].text.size(); }

  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::u32string text;
    std::string shown;
  };
  std::unordered_map<std::u32string, char32_t> ids_;
  std::vector<Entry> entries_;
};

}  // namespace console

#endif
