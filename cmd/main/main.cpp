// The chat client's entry point; arguments are ignored.
#include "internal/tui/tui.h"

int main() {
  tui::Run();
  return 0;
}
