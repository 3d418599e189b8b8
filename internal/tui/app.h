// The program's state: one App, made by Run, owns everything kept between events
// (contacts and selection, the loaded conversation, scroll place, marks, screen size,
// graphics mode, caches and watches). It is handed to the layout callback and to
// every handler, and used from the main loop's thread only; there is no other state.
#ifndef CHAT_INTERNAL_TUI_APP_H
#define CHAT_INTERNAL_TUI_APP_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/find/find.h"
#include "internal/notify/notify.h"
#include "internal/store/conversation.h"
#include "internal/tui/chat_layout.h"
#include "internal/tui/live.h"
#include "internal/tui/whole_load.h"
#include "pkg/picture_cache/picture_cache.h"
#include "pkg/render_image/render_image.h"  // Request: one avatar of a redraw
#include "pkg/term_graphics/term_graphics.h"  // Mode: how avatars are drawn
#include "pkg/worker_pool/worker_pool.h"

namespace tui {

// Where the chat panel stands in the conversation.
struct ChatScroll {
  bool following = true;  // the panel shows the end, and follows it as text arrives
  // Scrolled back: the panel's first row is row topRow of the text of message top.
  int top = 0;
  int topRow = 0;
  bool operator==(const ChatScroll&) const = default;
};

// The avatars of the render's panel redraws, while an AvatarBatch (avatars.h)
// gathers them: removals and placements, in the order made.
struct PendingAvatars {
  bool open = false;
  struct Item {
    enum Kind { kRemove, kRemoveAll, kPlace } kind;
    int value;  // kRemove: the column; kPlace: the index of the avatar in requests
  };
  std::vector<Item> items;
  std::vector<render_image::Request> requests;
};

// A panel the next render draws anew.
enum class Panel { kContacts, kChat };

// What events asked of the next render: the panels to draw anew, each once, in the
// order first asked (their pictures go to the terminal in that order).
struct Redraws {
  std::vector<Panel> panels;
  // The chat panel scrolls, where needed, so that the find prompt's current match
  // shows.
  bool revealMatch = false;
};

// The find prompt: while open, the "find" view stands over the input line, whose
// draft stays as it is, and the chat panel marks the matches of the finder's query.
struct FindPrompt {
  bool open = false;
  // The index of the selected conversation, kept between searches while the
  // conversation only grows.
  find::Finder finder;
  // The contact whose conversation the current query searched.
  std::string contact;
  // The prompt's text the current query was made from (the query drops its controls,
  // so the two may differ).
  std::string typed;
  // Said in the prompt's title until the next key: that a move found no further match.
  std::string end;
};

// What the profile panel tells of one conversation.
struct ProfileFacts {
  size_t messages = 0;
  size_t own = 0;       // of them, the user's
  std::string first;    // RFC 3339 times of the first and the latest message
  std::string latest;
};

// The profile panel as last drawn.
struct ProfilePanel {
  // What the panel's cells and avatar were drawn from; empty: to be drawn anew.
  std::string drawn;
  // The 1-based terminal column of its avatar, the avatar's group; 0: none placed.
  // Left set when the panel goes, so the next render takes the avatar away.
  int avatarColumn = 0;
  // The size of the selected contact's conversation file, looked at each pass while
  // the panel shows; none: it could not be looked at.
  std::optional<int64_t> fileSize;
  // The counts of the conversation, kept while it stays the same.
  struct Counted {
    std::string contact;
    uint64_t reads = 0;
    size_t count = 0;
    ProfileFacts facts;
  } counted;
};

// Each piece of state the program keeps between passes is a member here, so it has
// exactly one owner and lives as long as the console; a test makes a fresh one.
struct App {
  // The contacts, in byte order of their names (store::LoadContacts), and the
  // position of the selected one: between 0 and users.size() - 1 when there are
  // contacts, else 0.
  std::vector<std::string> users;
  int selectedUserIdx = 0;
  // The screen size the latest pass saw.
  int prevWidth = 0;
  int prevHeight = 0;
  // The avatars' finished transmissions, reused while their files are unchanged.
  picture_cache::Cache pictures;
  // Decode and scale the avatars a redraw needs that are not in the cache; their
  // threads never touch the UI state.
  worker_pool::Pool workers;
  // How the avatars are drawn, settled once at start (avatars.h).
  term_graphics::Mode graphics = term_graphics::Mode::kKitty;
  // The terminal's default background, where the start's questions told it.
  std::optional<term_graphics::Rgb> background;
  PendingAvatars pendingAvatars;
  Redraws redraw;
  ChatScroll scroll;
  // The chat panel's messages as laid out, reused while they stay the same.
  ChatLayout chatLayout;
  // The selected contact's conversation, kept while its file is unchanged.
  store::Conversation conversation;
  // Decodes a long conversation whole after its end was shown (loadConversation).
  WholeLoads wholeLoads;
  // Contacts whose conversation got messages from them on disk while not selected,
  // with how many arrived, until selected.
  std::map<std::string, int> unread;
  // The size each contact's conversation file had when last looked at, and how many
  // messages it held when last read (or stored into by the program itself).
  std::map<std::string, off_t> seenSize;
  std::map<std::string, size_t> seenCount;
  // The last bytes (up to kSeenEndBytes) an unselected contact's file had when its
  // size was noted: when they are still there and the file only grew after them by
  // an append in the written form, only the appended bytes are read to count what
  // arrived. Absent: the next change reads the file whole.
  std::map<std::string, std::string> seenEnd;
  // Telling of arriving messages (the way settled at start) and the window's focus,
  // kept from the terminal's focus reports: focused until one says otherwise.
  notify::Notifier notifier{notify::Method::kNone, false, "natter"};
  LiveUpdates live;
  // A title the input panel shows in place of its own until the next key, for news
  // about what Enter would do (the contact a send now goes to); empty: its own.
  std::string inputNotice;
  FindPrompt find;
  ProfilePanel profile;
  // Why the latest send failed (the error's text), shown in red as the input panel's
  // title until the next key; empty: no failure to show.
  std::string sendError;
  // The latest pass found the screen smaller than the panels need and showed only
  // "Terminal too small": keys change nothing until the panels are back.
  bool tooSmall = false;
  // Why the contact list is empty when its directory could not be listed (the
  // error's text), shown under "No Contacts"; empty otherwise.
  std::string contactsError;
};

// How much of an unselected conversation's end is kept (seenEnd), and the most an
// append to it is read for; a larger one reads the file whole.
inline constexpr size_t kSeenEndBytes = 1024;
inline constexpr size_t kMaxAppendedBytes = size_t{4} << 20;

// How many of a long conversation's last messages are read first, while the whole
// file is decoded off the main loop: more than any screen shows.
inline constexpr size_t kTailMessages = 256;

// Loads username's conversation into app.conversation (store::Conversation::Load), with
// the watcher's count of changes; asks for the written-form check when the load
// leaves the file's form unknown; notes its number of messages in seenCount. True
// when the file was read again. While app.wholeLoads runs, a long conversation opened
// anew shows its last kTailMessages messages first and is decoded whole there, and
// its count waits for that (completeLoad).
bool loadConversation(App& app, std::string_view username);

// Loads the selected contact's conversation, as loadConversation; nothing without
// contacts.
void loadSelected(App& app);

// Hands a whole decode to app.conversation (store::Conversation::Complete); when it was
// the latest partial load's, what depends on the messages follows: the count, the
// written-form check, the place of a scrolled-back panel, the search. True when the
// conversation changed.
bool completeLoad(App& app, store::WholeLoad&& whole);

// Stores a message from "You" to username (store::Conversation::Store); the new
// message counts as seen.
errors::Error storeMessage(App& app, std::string_view username, std::string_view content);

// Asks the next render to draw panel anew.
void markRedraw(App& app, Panel panel);

// store::Conversation::CheckWrittenForm, with the watcher's count of changes.
void checkWrittenForm(App& app);

}  // namespace tui

#endif
