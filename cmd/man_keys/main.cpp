// Prints the KEYS section of the man page from the program's key table, for the
// build to put into the page.
#include <unistd.h>

#include "internal/tui/keybindings.h"
#include "pkg/sys/sys.h"

int main() { return sys::WriteAll(STDOUT_FILENO, tui::ManKeys()) ? 1 : 0; }
