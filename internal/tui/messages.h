// The conversation store: the contact directory, the conversation files
// configs/servers/default/users/NAME/messages.json and the UI state they fill.
#ifndef CHAT_INTERNAL_TUI_MESSAGES_H
#define CHAT_INTERNAL_TUI_MESSAGES_H

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace tui {

// One message. Content is the standard base64 of the message text; Timestamp is UTC,
// RFC 3339 with whole seconds and "Z".
struct ChatMessage {
  std::string ID, Sender, Receiver, Content, Timestamp;
  bool operator==(const ChatMessage&) const = default;
};

// One conversation, oldest message first.
struct ChatData {
  std::vector<ChatMessage> Messages;
  bool operator==(const ChatData&) const = default;
};

// UI state, used from the main loop's thread only.
extern std::vector<std::string> users;  // contact names, filled once by LoadContacts
extern ChatData chatData;               // the loaded conversation, changed by LoadMessages
// The conversation file chatData was last loaded for; empty before the first load.
extern std::string chatDataFile;

// Replaces users with the names of the subdirectories of path + "/users", in byte
// order. A failed listing is logged and leaves users empty.
void LoadContacts(std::string_view path);

// Reads the conversation of username into chatData. Failures are logged. Reloading the
// contact chatData holds keeps it when the file cannot be used; loading another
// contact's file starts from an empty conversation. The file is read under the
// conversation's shared lock (waiting up to kLoadLockTimeout for a store); anything but
// a regular file, or a file over kMaxConversationBytes, is refused unread. A file in
// the written form is decoded as it is read (WrittenFormDecoder); any other is read
// whole and decoded by DecodeConversation, with the same result.
void LoadMessages(std::string_view username);

// Same, for the conversation file at chatFile; true when the file was read and
// decoded into chatData without an error. Loading the same text again changes nothing.
bool LoadMessagesFrom(std::string_view chatFile);

// The conversation file of username: configs/servers/default/users/NAME/messages.json,
// NAME being username as listed.
std::string ChatFilePath(std::string_view username);

// Conversation files larger than this are refused with "file too large" unread.
inline constexpr long long kMaxConversationBytes = 256LL << 20;

// How long a store, and a load, waits for another holder of a conversation's lock.
inline constexpr std::chrono::milliseconds kLockTimeout{5000};
inline constexpr std::chrono::milliseconds kLoadLockTimeout{1000};

// The advisory lock of one conversation: flock(2) on the directory that holds the
// conversation file. The directory keeps its inode while a store replaces the file by
// rename, so every writer locks the same object. A store holds it exclusively for its
// whole cycle (read, decode, next identifier, encode, write, replace); a load holds it
// shared, so it never sees a half-written file. Another program takes the same lock
// with flock(1) on the directory, e.g. `flock configs/servers/default/users/NAME -c CMD`.
// Locks are per open directory: a second Acquire in the same process for the same
// directory waits for the first to be released, like any other holder.
class ConversationLock {
 public:
  enum class Mode { kShared, kExclusive };

  ConversationLock() = default;  // holds nothing
  ConversationLock(ConversationLock&& other) noexcept;
  ConversationLock& operator=(ConversationLock&& other) noexcept;
  ConversationLock(const ConversationLock&) = delete;
  ConversationLock& operator=(const ConversationLock&) = delete;
  ~ConversationLock() { Release(); }

  // Takes the lock of the conversation file chatFile (the lock of its directory) into
  // out, waiting up to timeout while another process holds it. Errors read
  // "open DIR: reason" when the directory cannot be opened and "lock DIR: reason"
  // when the lock cannot be had, "timed out" after the wait.
  static errors::Error Acquire(std::string_view chatFile, Mode mode, ConversationLock& out,
                               std::chrono::milliseconds timeout = kLockTimeout);

  bool Held() const { return fd_ >= 0; }
  // The locked directory, open for reading (-1 when nothing is held), for work
  // relative to it while the lock is held.
  int DirectoryFd() const { return fd_; }
  void Release();

 private:
  int fd_ = -1;
};

// How a store reaches the clock and the disk. The defaults are the system clock, a
// full write, and a flush to disk before the new file replaces the old one.
struct StoreOptions {
  // The current time; empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Writes all of text to the open file descriptor fd; empty means write(2) in a loop.
  std::function<errors::Error(int fd, std::string_view text)> write;
  // Flush the new text to disk before it replaces the old.
  bool sync = true;
  // Write the new text into an unnamed file (O_TMPFILE) that gets a name only just
  // before it replaces the old, where the file system offers that; otherwise, or when
  // false, into a named temporary file.
  bool unnamedTemporary = true;
  // How long to wait for the conversation's lock.
  std::chrono::milliseconds lockTimeout = kLockTimeout;

  // The caller's decoded copy of the conversation, which spares reading and decoding
  // the file again. Under the lock, `current` tells from the file's stat whether
  // *data is the file as it is now, decoded into an empty conversation; then the new
  // message is appended to *data and the file is not read. After a successful store
  // *data holds the new file's content either way, and `stored` gets the new file's
  // stat, still under the lock. On failure *data is as it was.
  struct Known {
    ChatData* data = nullptr;
    std::function<bool(const struct stat&)> current;
    std::function<void(const struct stat&)> stored;
    // The written form of *data, byte for byte the file's content when `current`
    // holds; then the new text is made from it, in place, instead of encoding every
    // message: after a successful store it is the new text, after a failure as it was.
    // Null or empty: not known. Otherwise, after a successful store, `written` gets
    // the new text.
    std::string* bytes = nullptr;
    std::function<void(std::string&&)> written;
  };
  const Known* known = nullptr;
};

// Appends one message from sender to receiver with the text content to the conversation
// of username, creating the file when it is missing, under the conversation's exclusive
// lock. The file is replaced atomically: on failure the old file is untouched. Where
// the directory takes no new file but the file is writable, the file is rewritten in
// place with its new size reserved first; a failure then puts the old bytes back.
// Temporary files left by a store that was killed are removed by the next one.
errors::Error WriteMessage(std::string_view username, std::string_view sender,
                           std::string_view receiver, std::string_view content);
errors::Error WriteMessage(std::string_view username, std::string_view sender,
                           std::string_view receiver, std::string_view content,
                           const StoreOptions& options);
// Same, for the conversation file at chatFile.
errors::Error WriteMessageTo(std::string_view chatFile, std::string_view sender,
                             std::string_view receiver, std::string_view content,
                             const StoreOptions& options);

// The identifier after last: last + 1 when last is a decimal integer in the signed
// 64-bit range (optional sign, digits only), otherwise "1". After the largest value,
// 9223372036854775807, comes 9223372036854775808.
std::string NextID(std::string_view last);

// t in UTC as RFC 3339 with whole seconds (the fraction dropped) and "Z".
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

// --- The conversation file codec ---

// Bytes past the end of a text that let DecodeConversation parse it in place.
inline constexpr size_t kDecodePadding = 64;

// The capacity a decoded list of n messages gets: room for the messages that arrive
// next, so that appending one moves none of them (and never holds them twice).
inline constexpr size_t MessagesRoom(size_t n) { return n + n / 16 + 64; }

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

// The start and the end of every written form of a conversation with messages.
inline constexpr std::string_view kWrittenHead = "{\n    \"messages\": [";
inline constexpr std::string_view kWrittenTail = "\n    ]\n}";
// The written form of messages[from...] as EncodeConversation writes them after an
// earlier message: a comma, then each message as in the written form. So the written
// form of a conversation with messages, less kWrittenTail, plus this, plus
// kWrittenTail, is the written form of the longer conversation.
std::string EncodeAppended(const std::vector<ChatMessage>& messages, size_t from);
// The messages a file holds after those of a conversation whose written form it
// starts with: the file is that written form less kWrittenTail, then `rest` (a comma,
// the new messages, kWrittenTail). On success the file decodes whole to the earlier
// messages followed by `added`. False when rest is not of that shape or does not
// decode (the file may still decode whole).
bool DecodeAppended(std::string_view rest, std::vector<ChatMessage>& added);

// Whether text is byte for byte EncodeConversation(data), found without building it.
bool IsWrittenForm(std::string_view text, const ChatData& data);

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
  std::string buf_;    // bytes [pos_, end_) not yet used; [pos_, checked_) valid UTF-8
  size_t pos_ = 0, checked_ = 0, end_ = 0;
  size_t total_ = 0;   // bytes taken in all
  bool atEnd_ = false, failed_ = false, reserved_ = false;
  State state_ = State::kHead;
  std::vector<ChatMessage> messages_;
};

}  // namespace tui

#endif
