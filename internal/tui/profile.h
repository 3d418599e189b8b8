// The profile panel "profile": Tab shows and removes it over the right part of the
// chat panel; it shows the selected contact's avatar, larger, and what the
// conversation holds.
#ifndef CHAT_INTERNAL_TUI_PROFILE_H
#define CHAT_INTERNAL_TUI_PROFILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/store/records.h"
#include "internal/tui/app.h"
#include "internal/tui/geometry.h"
#include "pkg/console/console.h"
#include "pkg/errors/errors.h"

namespace tui {

// The Tab handler: creates the panel for the size of the latest pass, or deletes it
// when shown; the next render draws the chat panel for what the panel now covers,
// and takes a deleted panel's avatar away. Ignores v and always returns no error.
errors::Error toggleProfileView(console::Gui& g, console::View* v, App& app);

// The shown panel's corners; none while it is hidden.
std::optional<Rect> profileRect(const console::Gui& g);

// Notes the size of the selected contact's conversation file in app.profile while the
// panel shows. Run by every pass before its render.
void lookAtProfileFile(const console::Gui& g, App& app);

// The render of the panel: rewrites it (text and avatar) for the selected contact
// when what it shows changed since it was last drawn, or when a panel redraw took
// its avatar away (app.profile.drawn cleared). Run at the end of every render.
void updateProfileView(console::Gui& g, App& app);

// With the panel gone, takes the avatar it placed away. Run first in every render.
void removeGoneProfileAvatar(console::Gui& g, App& app);

// The counts and times of data's messages, with contact.
ProfileFacts profileFacts(const store::ChatData& data, std::string_view contact);

// The panel's text below the avatar: the name (controls shown as text), the counts,
// the first and latest times in local time as the chat headers write them, the file
// size (none: the file could not be looked at).
std::string profileText(std::string_view contact, const ProfileFacts& facts, std::optional<int64_t> fileSize);

// An RFC 3339 time as the chat headers show it, moved into the local time zone.
std::string localTime(std::string_view rfc3339);

// The avatar's size in cells for a text area `width` x `height`: as wide as the
// area allows, up to 12 x 6, half as many rows as columns.
struct ProfileAvatarCells {
  int cols = 0, rows = 0;
};
ProfileAvatarCells profileAvatarCells(int width, int height);

}  // namespace tui

#endif
