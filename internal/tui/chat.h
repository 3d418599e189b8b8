// The chat panel "chat": the conversation in chatData with coloured headers, times
// and avatars; and sending from the input line.
#ifndef CHAT_INTERNAL_TUI_CHAT_H
#define CHAT_INTERNAL_TUI_CHAT_H

#include <functional>
#include <string>
#include <string_view>

#include "pkg/console/console.h"
#include "internal/tui/app.h"
#include "pkg/errors/errors.h"

namespace tui {

// The chat panel's view, once the layout has made it; nullptr before.
console::View* chatView(const console::Gui& g);

// The render of the chat panel: rewrites the chat view v from chatData and places
// each message's avatar beside its header, for the screen size of the current pass
// (g.Size()), at the place app.scroll holds, made normal for the text (only the
// messages the panel shows are laid out). With app.redraw.revealMatch the place moves,
// when the find prompt's current match would not show, so that its row shows a
// little above the middle. Loads nothing.
void updateChatView(console::Gui& g, console::View* v, App& app);

// Brings the find prompt's index up to the conversation the panel shows (with no
// contact, none).
void syncFinder(App& app);

// Asks the next render for the chat panel, the find prompt's index (when open)
// brought up to the conversation first.
void redrawChat(App& app);

// Asks the next render for the chat panel with the find prompt's matches marked,
// scrolled so that the current match's row shows: the panel stays where it is when
// it already shows it.
void revealFindMatch(App& app);

// The Enter handler of the input view: stores the typed text as a message from
// "You" to the selected contact and reloads the conversation for the next render. A
// draft of nothing but blanks (Unicode White_Space) sends nothing and stays. On a
// failed store the text goes back into the input line. Always returns no error.
errors::Error sendMessage(console::Gui& g, console::View* v, App& app);

// "yyyy-mm-dd hh:mm" of an RFC 3339 time, in the offset it was written with;
// "0001-01-01 00:00" when it is not RFC 3339.
std::string formatTime(std::string_view rfc3339);

// The requested avatar size in pixels for a cell of widthPx x heightPx.
struct AvatarSize {
  int w = 0, h = 0;
};
AvatarSize avatarSize(int widthPx, int heightPx);

// Scrolling back: PgUp and PgDn move the chat panel by its height less one row (as
// the latest pass laid it out). Nothing happens at the start (PgUp) or the end
// (PgDn).
errors::Error pageUp(console::Gui& g, console::View* v, App& app);
errors::Error pageDown(console::Gui& g, console::View* v, App& app);

// --- The arithmetic of the panel's place, over the rows each message's text takes
// (its own last empty line, where the next header goes, not counted; 0 for a
// message that is not shown) in a panel h rows high. The text ends with one more
// empty row once any message is shown.
using MessageRows = std::function<int(int)>;

// The messages the panel writes, and the first row it shows.
struct ChatWindow {
  int first = 0, last = 0;  // messages [first, last) are written
  bool following = true;    // the view scrolls itself to the end of them
  int origin = 0;           // scrolled back: the first row shown
  bool operator==(const ChatWindow&) const = default;
};

// A place that still lies inside the conversation, with topRow inside message top;
// following when the rest from there fits the panel.
ChatScroll normalScroll(const ChatScroll& sc, int n, int h, const MessageRows& rows);
// For a normal place: the fewest messages that fill the panel from there.
ChatWindow chatWindow(const ChatScroll& sc, int n, int h, const MessageRows& rows);
// One page back or forward from a normal place.
ChatScroll scrollBack(const ChatScroll& sc, int n, int h, const MessageRows& rows);
ChatScroll scrollForward(const ChatScroll& sc, int n, int h, const MessageRows& rows);

}  // namespace tui

#endif
