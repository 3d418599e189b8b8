// What the main loop owns besides the UI state: made by Run, handed to the layout
// callback and to every key handler, used from the main loop's thread only.
#ifndef CHAT_INTERNAL_TUI_SESSION_H
#define CHAT_INTERNAL_TUI_SESSION_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/tui/live.h"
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

// What identifies one version of a file without reading it: the same identity, and
// the same racy rule, as the kept pictures.
using FileStamp = picture_cache::FileIdentity;

// The file chatData was decoded from, as it was then: while the file shows the same
// stamp, chatData is that file's content and is not read again.
struct ConversationCache {
  bool valid = false;
  std::string file;
  FileStamp stamp;
  // When the stamp was taken, for the racy rule: a file changed within the file
  // system's timestamp granularity of that moment may change again unseen.
  int64_t stampedAtNs = 0;
  // The watcher's count of changes to the file when the stamp was taken; while it
  // stays the same, even a racy stamp is trusted. Absent without a watch.
  bool counted = false;
  uint64_t changes = 0;
  // chatData is the file decoded into an empty conversation (a reload into the
  // conversation before keeps its list where the file has none), so a store can
  // append to it instead of reading the file again.
  bool fresh = false;
  // The file's bytes when they are the written form of chatData (the program wrote
  // them, or appended to them): a store then encodes only the new message, and a
  // file that grew by messages appended is read without decoding it all. Empty: not
  // known.
  std::string bytes;
  uint64_t reads = 0;  // how many times chatData was read from disk
};

// The avatars of the panel redraws of one key or pass, while an AvatarBatch
// (avatars.h) gathers them: removals and placements, in the order made.
struct PendingAvatars {
  bool open = false;
  struct Item {
    enum Kind { kRemove, kRemoveAll, kPlace } kind;
    int value;  // kRemove: the column; kPlace: the index of the avatar in requests
  };
  std::vector<Item> items;
  std::vector<render_image::Request> requests;
};

// Each piece of state the program keeps between passes (caches, watches, scroll
// position, marks) is a member here, so it has exactly one owner and lives as long
// as the console.
struct Session {
  // The avatars' finished transmissions, reused while their files are unchanged.
  picture_cache::Cache pictures;
  // Decode and scale the avatars a redraw needs that are not in the cache; their
  // threads never touch the UI state.
  worker_pool::Pool workers;
  // How the avatars are drawn, settled once at start (avatars.h).
  term_graphics::Mode graphics = term_graphics::Mode::kKitty;
  PendingAvatars pendingAvatars;
  ChatScroll scroll;
  ConversationCache conversation;
  // Contacts whose conversation grew on disk while not selected, until selected.
  std::set<std::string> unread;
  // The size each contact's conversation file had when last looked at.
  std::map<std::string, off_t> seenSize;
  LiveUpdates live;
  // The latest pass found the screen smaller than the panels need and showed only
  // "Terminal too small": keys change nothing until the panels are back.
  bool tooSmall = false;
};

}  // namespace tui

#endif
