// Keeps the decoded conversation between redraws while its file is unchanged.
#ifndef CHAT_INTERNAL_TUI_CONVERSATION_CACHE_H
#define CHAT_INTERNAL_TUI_CONVERSATION_CACHE_H

#include <sys/stat.h>

#include <string_view>

#include "pkg/errors/errors.h"

#include "internal/tui/session.h"

namespace tui {

FileStamp stampOf(const struct stat& st);

// Loads username's conversation into chatData (LoadMessages), unless chatData already
// holds that file as it is now: the same device, inode, size, modification and change
// time, and either stamped clearly after its last change or with no change reported
// by the watcher since. True when the file was read again.
bool loadConversation(Session& s, std::string_view username);

// Stores a message from "You" to username (WriteMessage) with chatData as the file's
// content when the check under the store's lock finds the file unchanged; after the
// store chatData and its stamp are the new file's.
errors::Error storeMessage(Session& s, std::string_view username, std::string_view content);

// Learns whether the file chatData was loaded from is byte for byte its written form,
// which lets the next store encode only its new message. Costs one read and one
// comparison of the file; run when the program is otherwise idle.
void checkWrittenForm(Session& s);

}  // namespace tui

#endif
