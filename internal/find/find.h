// Finding text in one conversation: the sender names and the message bodies as the
// chat panel shows them, compared case folded with accents kept, both sides in NFC,
// so "ZOË" finds "zoë" stored composed or decomposed and "zoe" does not. A match
// starts and ends on grapheme cluster boundaries of the text ("e" is not found in
// "e" + a combining accent).
//
// The module is pure: it reads the messages it is given and keeps what it derived
// from them (an index of the folded texts, the current query's matches), nothing
// else. Matches are counted from the newest, 1, which is the last one in the panel.
#ifndef CHAT_INTERNAL_FIND_FIND_H
#define CHAT_INTERNAL_FIND_FIND_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace find {

// What a search reads of one message: the sender as stored and the content as stored
// (standard base64 of the body).
struct MessageText {
  std::string_view sender;
  std::string_view content;
};

// Where a match lies in the text the panel shows for a message.
enum class Field : uint8_t {
  kSender,  // the name in the header: ShownSender
  kBody,    // the decoded body less one final line feed, controls made visible
};

struct Hit {
  Field field = Field::kBody;
  size_t begin = 0, end = 0;  // bytes of that text
  bool current = false;       // the match the search stands on
  bool operator==(const Hit&) const = default;
};

// A match: message index (oldest 0) and which of its matches, counting from the
// message's first (header first, then the body, in text order).
struct Place {
  size_t message = 0;
  size_t occurrence = 0;
  bool operator==(const Place&) const = default;
};

// The name the panel shows for a message of the conversation with contact: the
// sender as stored when it names the contact (under simple case folding), else "You";
// control characters made visible (unicode::ShowControls), as in the body.
std::string ShownSender(std::string_view sender, std::string_view contact);

// The body the panel shows for a message's content: the base64 decoded, less one
// final line feed, controls made visible; none when the content is not base64.
std::optional<std::string> ShownBody(std::string_view content);

// The folded form both sides of a comparison are brought to: NFC, full case folding,
// each byte that is not valid UTF-8 read as U+FFFD. Control characters are kept.
std::string Fold(std::string_view text);

class Folder;  // find.cpp: folding with what it learnt of the code points kept

// A conversation's folded texts and the search over them. Keeps the place of the
// current match while messages are added at the conversation's end.
class Finder {
 public:
  using MessageAt = std::function<MessageText(size_t)>;

  Finder();
  ~Finder();
  Finder(Finder&&) noexcept;
  Finder& operator=(Finder&&) noexcept;

  // Brings the index up to the conversation of `count` messages with contact, where
  // at(i) reads message i. Messages added at the end are indexed, and searched for the
  // current query: its count grows and the current match stays where it is (its number,
  // counted from the newest, grows by the new matches). Another contact, fewer
  // messages, or a last indexed message that changed index the conversation anew, and
  // the search keeps the same place where it still is a match. A conversation changed
  // in place by other means needs Reset first.
  void Sync(size_t count, const MessageAt& at, std::string_view contact);
  template <class Messages>
  void Sync(const Messages& messages, std::string_view contact) {
    Sync(messages.size(), [&](size_t i) {
      return MessageText{messages[i].Sender, messages[i].Content};
    }, contact);
  }

  // Forgets the index and the search.
  void Reset();

  // Searches the indexed messages for query (control characters dropped); the
  // current match becomes the newest. An empty query matches nothing. A query that
  // extends the one before it searches only the messages that one found.
  void SetQuery(std::string_view query);
  const std::string& Query() const { return query_; }

  size_t Count() const { return total_; }
  // The current match's number counted from the newest, 1; 0 without a match.
  size_t Position() const { return position_; }
  std::optional<Place> Current() const;

  // Move to the next older / newer match; false (and nothing moves) at the end.
  bool Older();
  bool Newer();

  // The matches in message i, whose text is m (the message Sync read as i), in the
  // text the panel shows; the current one marked.
  std::vector<Hit> HitsIn(size_t i, const MessageText& m) const;

  // What the index and the search take in memory, in bytes.
  size_t MemoryBytes() const;
  size_t Indexed() const { return starts_.empty() ? 0 : starts_.size() - 1; }

 private:
  struct Candidate {
    uint32_t message = 0;
    uint32_t count = 0;  // matches on cluster boundaries; 0 when only raw ones
  };
  void index(size_t from, size_t count, const MessageAt& at);
  // Calls visit(message, offset, onBoundaries) for each place folded_ occurs in the
  // texts of messages [first, last), in order.
  template <class Visit>
  void eachMatch(size_t first, size_t last, Visit&& visit) const;
  // Appends the messages [first, last) that hold folded_ to into, counting total_.
  void scan(size_t first, size_t last, std::vector<Candidate>& into);
  void rebuildSearch(std::optional<Place> keep);
  // The current match: keep, or the newest older one, or else the oldest; the
  // newest without keep.
  void settleAt(std::optional<Place> keep);

  std::unique_ptr<Folder> folder_;
  std::string contact_;
  // The folded texts: for message i its sender at [starts_[i], bodies_[i]) and its body
  // at [bodies_[i] + 1, starts_[i + 1] - 1), each followed by a NUL, which no query
  // holds, so a match never spans two texts.
  std::string text_;
  std::vector<size_t> starts_;  // one more than the messages indexed
  std::vector<size_t> bodies_;
  // Per message: bit 0 the body is shown (it decodes), bit 1 the folded texts have
  // the shown texts' byte offsets.
  std::vector<uint8_t> flags_;
  // The last message indexed, to tell a conversation that grew from one rewritten.
  std::string lastSender_, lastContent_;

  std::string query_;   // as given, controls dropped
  std::string folded_;  // Fold(query_)
  std::vector<Candidate> candidates_;  // messages holding folded_, ascending
  size_t total_ = 0;
  // The current match: candidates_[cand_], its occurrence occ_; position_ 0 for none.
  size_t cand_ = 0, occ_ = 0, position_ = 0;
};

}  // namespace find

#endif
