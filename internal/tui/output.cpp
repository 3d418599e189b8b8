#include "internal/tui/output.h"

#include <unistd.h>

#include "pkg/sys/sys.h"

namespace tui {

void writeStdout(std::string_view bytes) { (void)sys::WriteAll(STDOUT_FILENO, bytes); }

}  // namespace tui
