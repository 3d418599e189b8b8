// Where the panels stand for a screen of maxX x maxY cells: the one source of the
// layout's numbers, read by the layout, the sidebar and the chat panel.
#ifndef CHAT_INTERNAL_TUI_GEOMETRY_H
#define CHAT_INTERNAL_TUI_GEOMETRY_H

namespace tui {

// A view's frame corners, 0-based cells; the text area lies strictly inside.
struct Rect {
  int x0, y0, x1, y1;

  constexpr int InnerWidth() const { return x1 - x0 - 1; }
  constexpr int InnerHeight() const { return y1 - y0 - 1; }
  // The 1-based terminal column of the area's first cell and the terminal row of
  // its row r (unscrolled): where pictures beside the text are placed.
  constexpr int TextColumn() const { return x0 + 2; }
  constexpr int TextRow(int r) const { return y0 + r + 2; }
};

// The sidebar takes columns 0 to kSidebarRight over the full height; the chat panel
// and the input line start in the next column and reach the right edge.
constexpr int kSidebarRight = 20;
constexpr int kPanelLeft = kSidebarRight + 1;

constexpr Rect sidebarRect(int maxY) { return {0, 0, kSidebarRight, maxY - 1}; }
constexpr Rect chatRect(int maxX, int maxY) { return {kPanelLeft, 0, maxX - 1, maxY - 5}; }
constexpr Rect inputRect(int maxX, int maxY) { return {kPanelLeft, maxY - 4, maxX - 1, maxY - 1}; }

// The smallest screen the panels fit on; a smaller one shows only "Terminal too
// small".
constexpr int kMinWidth = 24;
constexpr int kMinHeight = 6;

// The avatar columns do not depend on the screen size.
constexpr int kSidebarAvatarColumn = sidebarRect(0).TextColumn();
constexpr int kChatAvatarColumn = chatRect(0, 0).TextColumn();

static_assert(kSidebarAvatarColumn == 2 && kChatAvatarColumn == 23);

}  // namespace tui

#endif
