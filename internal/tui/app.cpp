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
  const store::Conversation::Loaded loaded =
      s.conversation.Load(file, &s.live, s.wholeLoads.Running() ? kTailMessages : 0);
  if (loaded.partial) s.wholeLoads.Request(file, s.conversation.Generation());
  if (loaded.checkWrittenForm) s.live.CheckSoon();
  // The end alone is not the count: that comes with the whole decode.
  if (!s.conversation.Partial()) noteCount(s, username, file);
  return loaded.read;
}

void loadSelected(App& s) {
  if (!s.users.empty()) (void)loadConversation(s, s.users[static_cast<size_t>(s.selectedUserIdx)]);
}

bool completeLoad(App& s, store::WholeLoad&& whole) {
  const size_t before = s.conversation.chatData.Messages.size();
  const store::Conversation::Loaded loaded = s.conversation.Complete(std::move(whole));
  if (!loaded.read) return false;
  if (loaded.checkWrittenForm) s.live.CheckSoon();
  if (!s.users.empty()) {
    const std::string& name = s.users[static_cast<size_t>(s.selectedUserIdx)];
    noteCount(s, name, store::ChatFilePath(name));
  }
  // The end read first is the end of the whole: a panel scrolled back in it shows the
  // same messages, now further from the start. With nothing decoded, the end.
  const size_t after = s.conversation.chatData.Messages.size();
  if (!s.scroll.following && after >= before && after > 0) {
    s.scroll.top += static_cast<int>(after - before);
  } else {
    s.scroll = ChatScroll{};
  }
  // The index was of the end alone: the search starts again over the whole.
  const std::string query = s.find.finder.Query();
  s.find.finder.Reset();
  if (s.find.open && !s.users.empty()) {
    s.find.finder.Sync(s.conversation.chatData.Messages, s.users[static_cast<size_t>(s.selectedUserIdx)]);
    s.find.finder.SetQuery(query);
  }
  return true;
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
