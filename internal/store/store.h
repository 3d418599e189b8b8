// The conversation store: the contact directory and the conversation files
// configs/servers/default/users/NAME/messages.json, read and appended to under each
// conversation's lock. The loaded conversation a caller keeps is conversation.h's;
// the file format is codec.h's; the paths are paths.h's.
#ifndef CHAT_INTERNAL_STORE_STORE_H
#define CHAT_INTERNAL_STORE_STORE_H

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/lockfile.h"  // WriteOptions, the lock's time-outs
#include "internal/store/records.h"
#include "pkg/errors/errors.h"

namespace store {

// Conversation files larger than this are refused with "file too large" unread.
inline constexpr long long kMaxConversationBytes = 256LL << 20;

// Replaces users with the names of the subdirectories of path + "/users", in byte
// order. A failed listing is logged, leaves users empty and is returned, for the
// screen to say why there are no contacts.
errors::Error LoadContacts(std::string_view path, std::vector<std::string>& users);

// How a store reaches the clock and the disk. The defaults are the system clock, a
// full write, and a flush to disk before the new file replaces the old one.
struct StoreOptions : WriteOptions {
  // The current time; empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // How long to wait for the conversation's lock.
  std::chrono::milliseconds lockTimeout = kLockTimeout;
};

// Appends one message from sender to receiver with the text content to the conversation
// of username, creating the file when it is missing, under the conversation's exclusive
// lock. The file is replaced atomically (ReplaceFile): on failure the old file is
// untouched. Temporary files left by a store that was killed are removed by the next
// one.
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

}  // namespace store

#endif
