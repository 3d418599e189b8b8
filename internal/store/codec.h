// The conversation file codec: the general JSON decoder, the encoder of the written
// form (the layout the store writes), and the decoder of that form as it is read.
#ifndef CHAT_INTERNAL_STORE_CODEC_H
#define CHAT_INTERNAL_STORE_CODEC_H

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/records.h"
#include "pkg/errors/errors.h"  // errors::Error

namespace store {

// Bytes past the end of a text that let DecodeConversation parse it in place.
inline constexpr size_t kDecodePadding = 64;

// Decodes the JSON text into `into`. The text must be exactly one well-formed JSON
// value; null changes nothing; "messages" missing keeps the list, null empties it, an
// array replaces it (a field whose key is missing is empty). Keys match exactly, or else
// under case folding; a repeated key's later value wins; other keys are ignored. Bytes
// that are not valid UTF-8 inside strings read as U+FFFD. A malformed text or a value of
// the wrong type is an error and leaves `into` unchanged. A new list gets the capacity
// MessagesRoom of its size. `spare` is how many readable bytes the caller guarantees
// after the text; kDecodePadding or more avoids a copy.
errors::Error DecodeConversation(std::string_view text, ChatData& into, size_t spare = 0);
// Same, taking over the text and releasing it once parsed, before the records are
// built, which lowers the peak memory of a large load. Spare capacity of
// kDecodePadding avoids a copy.
errors::Error DecodeConversationOwned(std::string&& text, ChatData& into);

// The written form of data: four-blank indentation, keys id, sender, receiver, content,
// timestamp, "[]" for an empty list, HTML-safe escapes, no final line break.
std::string EncodeConversation(const ChatData& data);

// The layout of the written form, the one place it is spelled. Every written form of
// a conversation with messages starts with kWrittenHead and ends with kWrittenTail;
// one without messages is kWrittenEmpty. Each message is kMessageOpen (after a comma
// but the first), its five strings with kBetween between them, then kMessageClose.
inline constexpr std::string_view kWrittenHead = "{\n    \"messages\": [";
inline constexpr std::string_view kWrittenTail = "\n    ]\n}";
inline constexpr std::string_view kWrittenEmpty = "{\n    \"messages\": []\n}";
inline constexpr std::string_view kMessageOpen = "\n        {\n            \"id\": ";
inline constexpr std::string_view kBetween[] = {
    ",\n            \"sender\": ", ",\n            \"receiver\": ",
    ",\n            \"content\": ", ",\n            \"timestamp\": "};
inline constexpr std::string_view kMessageClose = "\n        }";
// The written form of messages[from...] as EncodeConversation writes them after an
// earlier message: a comma, then each message as in the written form. So the written
// form of a conversation with messages, less kWrittenTail, plus this, plus
// kWrittenTail, is the written form of the longer conversation.
std::string EncodeAppended(const std::vector<ChatMessage>& messages, size_t from);
// Appends EncodeAppended(messages, from) to out, with no text of its own between.
void AppendEncoded(std::string& out, const std::vector<ChatMessage>& messages, size_t from);
// EncodeAppended({m}, 0) with kWrittenTail after it, as the text before m's content,
// the content (a view of m's), and the text after it: a long message is written
// without a copy of its content. A content that must be escaped is in before, whole.
struct AppendedParts {
  std::string before;
  std::string_view content;
  std::string after;
};
AppendedParts EncodeAppendedAround(const ChatMessage& m);
// EncodeConversation(data) in the same three parts, around the last message's
// content (a conversation without messages: all of it in before).
AppendedParts EncodeConversationAround(const ChatData& data);
// The messages a file holds after those of a conversation whose written form it
// starts with: the file is that written form less kWrittenTail, then `rest` (a comma,
// the new messages, kWrittenTail). On success the file decodes whole to the earlier
// messages followed by `added`. False when rest is not of that shape or does not
// decode (the file may still decode whole).
bool DecodeAppended(std::string_view rest, std::vector<ChatMessage>& added);

// The last `count` messages of a conversation text, from its last bytes `end` (the
// whole text when `whole`): kTaken with them in out when end is the written form's
// end with that many messages (more than the text has: kNo); kMore when end holds
// fewer and is not the whole text. For a text that WrittenFormDecoder takes whole,
// they are its last `count` messages.
enum class TailStep { kTaken, kMore, kNo };
TailStep DecodeWrittenTail(std::string_view end, bool whole, size_t count, std::vector<ChatMessage>& out);

// Whether text is byte for byte EncodeConversation(data), found without building it.
bool IsWrittenForm(std::string_view text, const ChatData& data);
// Same, for a conversation with messages (else false), of a text handed out in pieces:
// next() gives the following one, empty at the end. Every byte of the text but
// kWrittenTail goes to seen (when set) as it is matched.
bool IsWrittenForm(const std::function<std::string_view()>& next, const ChatData& data,
                   const std::function<void(std::string_view)>& seen);

// Decodes a conversation text in the written form as it is read, piece by piece,
// straight into records: no parse tree, and never the whole text in memory. It takes
// EncodeConversation's layout with any JSON escape in the strings (a surrogate only as
// half of a pair), valid UTF-8 and blanks after the end; for such a text the messages
// are those DecodeConversation gives. Anything else is declined, as soon as it shows,
// for DecodeConversation to judge.
//
//   WrittenFormDecoder d(size);
//   for (std::span<char> room = d.Room(); !room.empty(); room = d.Room())
//     if (!d.Took(read(fd, room))) break;     // Took(0) at the end of the text
//   d.Take(messages);
class WrittenFormDecoder {
 public:
  // expectedSize: the text's size as far as known (0: unknown), for the list's room.
  explicit WrittenFormDecoder(size_t expectedSize);
  ~WrittenFormDecoder();
  WrittenFormDecoder(const WrittenFormDecoder&) = delete;
  WrittenFormDecoder& operator=(const WrittenFormDecoder&) = delete;

  // Where the next bytes of the text go; empty after the end, and once the text is
  // declined (or out of memory).
  std::span<char> Room();
  // n bytes were put at the front of Room(); 0 is the end of the text. False once the
  // text is declined.
  bool Took(size_t n);
  // After Took(0) returned true: the messages (the list with room MessagesRoom of its
  // size at least). False, with out untouched, for a declined or unfinished text.
  bool Take(std::vector<ChatMessage>& out);

 private:
  enum class Step;
  enum class State { kHead, kFirst, kNext, kTrailing };
  bool fail();
  Step parse();
  Step literal(size_t& at, std::string_view text) const;
  Step string(size_t& at, std::string& out) const;
  Step message(size_t& at, ChatMessage& m) const;

  size_t expected_;
  // Room that grows without a copy and is never filled in: a message longer than the
  // room takes only the pages its bytes fill, not twice them.
  class Bytes {
   public:
    Bytes() = default;
    ~Bytes();
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    char* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    char operator[](size_t i) const { return data_[i]; }
    // n bytes, the first min(n, size()) kept; false (nothing changed) without memory.
    bool Resize(size_t n);
    void Release();

   private:
    char* data_ = nullptr;
    size_t size_ = 0, mapped_ = 0;
  };
  Bytes buf_;          // bytes [pos_, end_) not yet used; [pos_, checked_) valid UTF-8
  size_t pos_ = 0, checked_ = 0, end_ = 0;
  size_t total_ = 0;   // bytes taken in all
  bool atEnd_ = false, failed_ = false, reserved_ = false;
  State state_ = State::kHead;
  std::vector<ChatMessage> messages_;
};

}  // namespace store

#endif
