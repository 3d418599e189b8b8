// chatbench json-append and json-load: the conversation store run many times on one
// file, for timing the whole program from outside.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "bench/chatbench/commands.h"
#include "internal/store/conversation.h"
#include "internal/store/store.h"

namespace chatbench {
namespace {

// A count from the command line: decimal digits only.
bool parseCount(const char* text, long long& out) {
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

// The arguments FILE N of a json command: N in n, FILE removed. 0, or the exit status
// after saying what is wrong: 2 for the arguments, 1 when FILE cannot be removed.
int freshFile(const char* command, int argc, char** argv, long long& n, std::string& file) {
  if (argc != 2 || !parseCount(argv[1], n)) {
    std::fprintf(stderr, "usage: chatbench %s FILE N\n", command);
    return 2;
  }
  file = argv[0];
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "%s: remove %s: %s\n", command, file.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

// json-append FILE N: removes FILE, then stores N messages into it, each a whole
// WriteMessage cycle (create or read, decode, append, encode, replace with flush).
int JsonAppend(int argc, char** argv) {
  long long n = 0;
  std::string file;
  if (const int status = freshFile("json-append", argc, argv, n, file)) return status;
  const store::StoreOptions options;
  for (long long i = 1; i <= n; ++i) {
    const std::string text =
        "message " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
    if (auto err = store::WriteMessageTo(file, "You", "kestrel", text, options)) {
      std::fprintf(stderr, "json-append: message %lld: %s\n", i, err.Message().c_str());
      return 1;
    }
  }
  return 0;
}

namespace {

// The only writer of the file is this process: every change to it is its own, and
// was seen as it was made.
struct OnlyWriter : store::ChangeCounter {
  std::optional<uint64_t> ChangesTo(const std::string&) override { return 0; }
};

}  // namespace

// json-send FILE N: removes FILE, then stores N messages into it as the program's sends
// do: the conversation kept loaded between stores, so that each store after the first
// appends its message in place.
int JsonSend(int argc, char** argv) {
  long long n = 0;
  std::string file;
  if (const int status = freshFile("json-send", argc, argv, n, file)) return status;
  const store::StoreOptions options;
  OnlyWriter changes;
  store::Conversation conversation;
  for (long long i = 1; i <= n; ++i) {
    const std::string text =
        "message " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
    if (auto err = conversation.Store(file, "You", "kestrel", text, &changes, options)) {
      std::fprintf(stderr, "json-send: message %lld: %s\n", i, err.Message().c_str());
      return 1;
    }
    // After the store that made the file: loaded, and its form learnt, as the program
    // does once the screen shows it.
    if (i == 1) {
      (void)conversation.Load(file, &changes);
      conversation.CheckWrittenForm(&changes);
    }
  }
  return 0;
}

// json-load FILE REPEAT: REPEAT reads and decodes of FILE into chatData, as LoadMessages
// does them; prints the number of messages loaded last.
int JsonLoad(int argc, char** argv) {
  long long repeat = 0;
  if (argc != 2 || !parseCount(argv[1], repeat)) {
    std::fprintf(stderr, "usage: chatbench json-load FILE REPEAT\n");
    return 2;
  }
  store::Conversation conversation;
  for (long long i = 0; i < repeat; ++i) store::LoadMessagesFrom(conversation, argv[0]);
  std::printf("%zu messages\n", conversation.chatData.Messages.size());
  return 0;
}

}  // namespace chatbench
