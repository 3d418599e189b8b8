#include "internal/tui/app.h"

#include "internal/store/paths.h"

namespace tui {

namespace {

void noteCount(App& s, std::string_view username, const std::string& file) {
  if (s.conversation.chatDataFile == file) s.seenCount[std::string(username)] = s.conversation.chatData.Messages.size();
}

}  // namespace

bool loadConversation(App& s, std::string_view username) {
  const std::string file = store::ChatFilePath(username);
  const store::Conversation::Loaded loaded = s.conversation.Load(file, &s.live);
  if (loaded.checkWrittenForm) s.live.CheckSoon();
  noteCount(s, username, file);
  return loaded.read;
}

errors::Error storeMessage(App& s, std::string_view username, std::string_view content) {
  const std::string file = store::ChatFilePath(username);
  errors::Error err = s.conversation.Store(file, "You", username, content, &s.live);
  noteCount(s, username, file);
  return err;
}

void checkWrittenForm(App& s) { s.conversation.CheckWrittenForm(&s.live); }

}  // namespace tui
