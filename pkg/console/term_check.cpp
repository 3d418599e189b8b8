/*
 * Loads a terminfo entry just to test for cursor addressing, then frees it.
 */
#include "pkg/console/term_check.h"

#include <curses.h>
#include <term.h>

namespace console {

std::string CheckTerminalType(const char* term, int fd) {
  int status = 0;
  // With a null status pointer, setupterm would print the error and exit the program.
  if (setupterm(term, fd, &status) != OK) {
    if (status == 0) return "terminal type \"" + std::string(term) + "\" is not known";
    return "no terminfo database for terminal type \"" + std::string(term) + "\"";
  }
  TERMINAL* entry = cur_term;
  const char* cup = tigetstr("cup");
  const bool usable = cup != nullptr && cup != reinterpret_cast<const char*>(-1);
  // Frees the strings of the entry too, so cup is tested before this.
  del_curterm(entry);
  if (!usable) return "terminal type \"" + std::string(term) + "\" cannot move the cursor";
  return {};
}

}  // namespace console
