// The store's cycle, for the store's own sources: under the conversation's exclusive
// lock, read (or take the caller's copy), append, encode, replace.
#ifndef CHAT_INTERNAL_STORE_CYCLE_H
#define CHAT_INTERNAL_STORE_CYCLE_H

#include <string>
#include <string_view>

#include "internal/store/conversation.h"
#include "internal/store/store.h"

namespace store {

// One store cycle into the file path; the caller holds the conversation's exclusive
// lock, whose open directory is dirFd. known, when not null, is the caller's loaded
// conversation: it stands for the file when it is that file as it is now (judged under
// the lock), and holds the new file's content and stamp after a successful store. On
// failure it is as it was.
errors::Error storeCycle(const std::string& path, std::string_view sender,
                         std::string_view receiver, std::string_view content,
                         const StoreOptions& options, int dirFd, Conversation* known,
                         ChangeCounter* changes);

// Takes the exclusive lock of path and runs storeCycle, with the errors of a store.
errors::Error lockedStore(std::string_view path, std::string_view sender, std::string_view receiver,
                          std::string_view content, const StoreOptions& options,
                          Conversation* known, ChangeCounter* changes);

}  // namespace store

#endif
