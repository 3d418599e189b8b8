#include "internal/tui/app.h"

#include <algorithm>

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

void loadSelected(App& s) {
  if (!s.users.empty()) (void)loadConversation(s, s.users[static_cast<size_t>(s.selectedUserIdx)]);
}

errors::Error storeMessage(App& s, std::string_view username, std::string_view content) {
  const std::string file = store::ChatFilePath(username);
  errors::Error err = s.conversation.Store(file, "You", username, content, &s.live);
  noteCount(s, username, file);
  return err;
}

void markRedraw(App& s, Panel panel) {
  if (std::find(s.redraw.panels.begin(), s.redraw.panels.end(), panel) == s.redraw.panels.end())
    s.redraw.panels.push_back(panel);
}

void checkWrittenForm(App& s) { s.conversation.CheckWrittenForm(&s.live); }

}  // namespace tui
