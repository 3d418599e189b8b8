#include "internal/tui/app.h"

#include "internal/store/paths.h"

namespace tui {

bool loadConversation(App& s, std::string_view username) {
  const store::Conversation::Loaded loaded = s.conversation.Load(store::ChatFilePath(username), &s.live);
  if (loaded.checkWrittenForm) s.live.CheckSoon();
  return loaded.read;
}

errors::Error storeMessage(App& s, std::string_view username, std::string_view content) {
  return s.conversation.Store(store::ChatFilePath(username), "You", username, content, &s.live);
}

void checkWrittenForm(App& s) { s.conversation.CheckWrittenForm(&s.live); }

}  // namespace tui
