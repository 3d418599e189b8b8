// The chat client's entry point; arguments are ignored.
#include <malloc.h>

#include "internal/tui/tui.h"

int main() {
  // Every redraw reads a whole conversation file and its pictures into large,
  // short-lived buffers. A fixed threshold keeps them in their own mappings, returned
  // to the system when freed, instead of glibc raising the threshold after the first
  // free and leaving the memory resident in the heap.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  tui::Run();
  return 0;
}
