// The chat panel's messages as laid out for one panel width, kept between redraws (in
// the App) while the conversation, the contact, the width and the cell size stay the
// same: a redraw, a page key or a send then lays out only what is new, and a long
// message is broken into rows once.
#ifndef CHAT_INTERNAL_TUI_CHAT_LAYOUT_H
#define CHAT_INTERNAL_TUI_CHAT_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/tui/colors.h"

namespace tui {

// One message as the panel writes it: made only when the message is laid out.
struct Piece {
  bool shown = false;  // false: skipped, with its log line
  // The header, written in its colour after the avatar's column, on headRows rows.
  std::string head;
  int headRows = 1;
  Color colour;
  // The body as shown, and its rows: each row the bytes [first, second) of body,
  // written after the avatar's column. The rows of a long body grow in blocks: no
  // copy on the way and no slack after it.
  std::string body;
  std::deque<std::pair<size_t, size_t>> bodyRows;
  std::string log;
  int rows = 0;  // rows of the message in the panel (head, body and the empty row after)
  std::string avatar;
  int avatarW = 0, avatarH = 0;
  int cellHeightPx = 0;
};

// The pieces made, and what they were made for.
struct ChatLayout {
  const void* data = nullptr;  // the conversation's list of messages
  uint64_t reads = 0;          // how often that was read from disk then
  size_t count = 0;            // its length then
  std::string contact;
  int width = -1, widthPx = 0, heightPx = 0;
  bool probeFailed = false;
  std::unordered_map<int, Piece> made;
};

}  // namespace tui

#endif
