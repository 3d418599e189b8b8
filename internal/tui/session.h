// What the main loop owns besides the UI state: made by Run, handed to the layout
// callback and to every key handler, used from the main loop's thread only.
#ifndef CHAT_INTERNAL_TUI_SESSION_H
#define CHAT_INTERNAL_TUI_SESSION_H

#include "pkg/picture_cache/picture_cache.h"
#include "pkg/term_graphics/term_graphics.h"  // Mode: how avatars are drawn
#include "pkg/worker_pool/worker_pool.h"

namespace tui {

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
};

}  // namespace tui

#endif
