/*
 * Wraps a colour's code in an escape sequence: 31 gives ESC[31m.
 */
#include "internal/tui/colors.h"

namespace tui {

std::string Color::Text() const { return "\x1b[" + std::to_string(code) + "m"; }

}  // namespace tui
