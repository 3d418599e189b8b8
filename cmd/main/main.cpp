// The chat client's entry point; arguments are ignored.
#include "internal/tui/tui.h"

int main() { return tui::Run(); }
