// The chat panel "chat": the conversation in chatData with coloured headers, times
// and avatars; and sending from the input line.
#ifndef CHAT_INTERNAL_TUI_CHAT_H
#define CHAT_INTERNAL_TUI_CHAT_H

#include <string>
#include <string_view>

#include "pkg/console/console.h"
#include "internal/tui/session.h"
#include "pkg/errors/errors.h"

namespace tui {

// Rewrites the chat view v from chatData and draws each message's avatar beside its
// header, for the screen size of the current pass (g.Size()).
void updateChatView(console::Gui& g, console::View* v, Session& s);

// The Enter handler of the input view: stores the typed text as a message from
// "You" to the selected contact, reloads and redraws the conversation. On a failed
// store the text goes back into the input line. Always returns no error.
errors::Error sendMessage(console::Gui& g, console::View* v, Session& s);

// "yyyy-mm-dd hh:mm" of an RFC 3339 time, in the offset it was written with;
// "0001-01-01 00:00" when it is not RFC 3339.
std::string formatTime(std::string_view rfc3339);

// The requested avatar size in pixels for a cell of widthPx x heightPx.
struct AvatarSize {
  int w = 0, h = 0;
};
AvatarSize avatarSize(int widthPx, int heightPx);

}  // namespace tui

#endif
