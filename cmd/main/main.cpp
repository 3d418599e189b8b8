// The chat client's entry point.
#include "internal/tui/command_line.h"

int main(int argc, char** argv) { return tui::Main(argc, argv); }
