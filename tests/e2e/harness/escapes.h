// Splits raw terminal output (what a program wrote to its standard output) into
// plain text and escape sequences, so tests can find graphics commands and the
// cursor moves around them.
#ifndef CHAT_TESTS_E2E_HARNESS_ESCAPES_H
#define CHAT_TESTS_E2E_HARNESS_ESCAPES_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

struct Token {
  enum Kind {
    kText,  // plain bytes (no ESC)
    kCsi,   // ESC [ params final: body = params and final byte, e.g. "5;23H"
    kApc,   // ESC _ ... ESC \  : body between, e.g. "Ga=d,d=x"
    kOsc,   // ESC ] ... BEL or ESC \ : body between
    kDcs,   // ESC P ... ESC \ : body between, e.g. a sixel image "0;1;0q..."
    kEsc,   // any other ESC x: body = "x" (e.g. "7" save cursor, "8" restore)
    kIncomplete,  // an escape sequence cut off at the end: body = the rest
  };
  Kind kind;
  std::string body;
  bool operator==(const Token&) const = default;
};

std::vector<Token> SplitEscapes(std::string_view bytes);

// The bodies of every APC sequence starting with `prefix` (e.g. "G" for graphics).
std::vector<std::string> ApcBodies(std::string_view bytes, std::string_view prefix = "G");

// What a program sent on its standard output in terms of the Kitty graphics
// protocol: delete commands, whole transmissions (their chunks joined) with the
// cursor position they were placed at, and the plain text in between.
struct GraphicsEvent {
  enum Kind { kDelete, kImage, kText };
  Kind kind;
  std::map<std::string, std::string> keys;  // control keys (of the first chunk)
  std::string payload;  // kImage: the base64 chunks joined; kText: the text
  int chunks = 0;       // kImage: number of commands
  int row = 0, col = 0; // kImage: the 1-based cell moved to (0 when not moved)
  bool saved = false;   // kImage: the cursor was saved before it
  bool restored = false;  // kImage: and restored right after its last chunk
  bool complete = false;  // kImage: the last chunk (one without m=1) arrived
};

std::vector<GraphicsEvent> ParseGraphics(std::string_view bytes);

// The first `limit` bytes of raw output for a failure message: printable ASCII as
// is, every other byte as \xNN, "..." when cut.
std::string Printable(std::string_view bytes, size_t limit = 400);

}  // namespace e2e

#endif
