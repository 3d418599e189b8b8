// Kitty's Unicode placeholders: a picture sent once with an image id and a virtual
// placement, then drawn as text. Each cell of the placement is U+10EEEE with two
// combining marks from Kitty's table, the first for the cell's row and the second
// for its column in the picture, in the foreground colour whose 24 bits are the
// image id. A multiplexer keeps, moves and clears such cells like any text, so the
// picture follows them. Only the command and cell texts are made here; nothing is
// written.
#ifndef CHAT_PKG_KITTY_PLACEHOLDERS_KITTY_PLACEHOLDERS_H
#define CHAT_PKG_KITTY_PLACEHOLDERS_KITTY_PLACEHOLDERS_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kitty_placeholders {

inline constexpr char32_t kPlaceholder = 0x10EEEE;
// Ids fit the 24 bits of a foreground colour (no third mark for a high byte).
inline constexpr uint32_t kMaxId = 0xFFFFFF;

// Kitty's table of row and column marks: entry n stands for row or column n.
std::span<const char32_t> Diacritics();
// The number a mark stands for; none for any other character.
std::optional<int> NumberOf(char32_t mark);

// Where the commands go: straight to the terminal, or through tmux's passthrough to
// the terminal behind it (every command wrapped on its own).
enum class Route { kDirect, kTmux };

// Transmits an RGBA picture (f=32) of width x height pixels, payload its base64 text,
// as image `id`, stored and not shown (a=t), quietly (q=2), in chunks of 4096
// characters (m=1 on every chunk but the last).
std::string TransmitCommands(uint32_t id, int width, int height, std::string_view payload, Route route);
// The virtual placement of image `id` over cols x rows cells (a=p, U=1), quietly.
std::string PlaceCommand(uint32_t id, int cols, int rows, Route route);
// Deletes image `id` with its placements and data (a=d, d=I), quietly.
std::string DeleteCommand(uint32_t id, Route route);

// The text of the cell at row, col of a placement (0-based): U+10EEEE and the two
// marks, UTF-8. Empty when the row or column is past the table.
std::string CellText(int row, int col);
// The colour the cells of image `id` are written in: SGR 38;2;R;G;B with the id's
// bytes from the highest.
std::string ForegroundSgr(uint32_t id);
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
Rgb ColourOf(uint32_t id);

// Image ids for one running program: from a start taken from the seed (the process
// id and start time, say), counting up through 1..kMaxId and round again, so that
// two programs drawing into one terminal (two panes of one tmux) start far apart.
class Ids {
 public:
  explicit Ids(uint64_t seed);
  uint32_t Next();

 private:
  uint32_t next_;
};

}  // namespace kitty_placeholders

#endif
