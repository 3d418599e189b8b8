// The records of a conversation, as the store reads and writes them.
#ifndef CHAT_INTERNAL_STORE_RECORDS_H
#define CHAT_INTERNAL_STORE_RECORDS_H

#include <cstddef>
#include <string>
#include <vector>

namespace store {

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

// The capacity a decoded list of n messages gets: room for the messages that arrive
// next, so that appending one moves none of them (and never holds them twice).
inline constexpr size_t MessagesRoom(size_t n) { return n + n / 16 + 64; }

}  // namespace store

#endif
