#include "internal/tui/app.h"

#include <algorithm>

#include "internal/store/paths.h"

namespace tui {

namespace {

void noteCount(App& app, std::string_view username, const std::string& file) {
  if (app.conversation.chatDataFile == file) app.seenCount[std::string(username)] = app.conversation.chatData.Messages.size();
}

}  // namespace

bool loadConversation(App& app, std::string_view username) {
  const std::string file = store::ChatFilePath(username);
  const store::Conversation::Loaded loaded =
      app.conversation.Load(file, &app.live, app.wholeLoads.Running() ? kTailMessages : 0);
  if (loaded.partial) app.wholeLoads.Request(file, app.conversation.Generation());
  if (loaded.checkWrittenForm) app.live.CheckSoon();
  // The end alone is not the count: that comes with the whole decode.
  if (!app.conversation.Partial()) noteCount(app, username, file);
  return loaded.read;
}

void loadSelected(App& app) {
  if (!app.users.empty()) (void)loadConversation(app, app.users[static_cast<size_t>(app.selectedUserIdx)]);
}

bool completeLoad(App& app, store::WholeLoad&& whole) {
  const size_t before = app.conversation.chatData.Messages.size();
  const store::Conversation::Loaded loaded = app.conversation.Complete(std::move(whole));
  if (!loaded.read) return false;
  if (loaded.checkWrittenForm) app.live.CheckSoon();
  if (!app.users.empty()) {
    const std::string& name = app.users[static_cast<size_t>(app.selectedUserIdx)];
    noteCount(app, name, store::ChatFilePath(name));
  }
  // The end read first is the end of the whole: a panel scrolled back in it shows the
  // same messages, now further from the start. With nothing decoded, the end.
  const size_t after = app.conversation.chatData.Messages.size();
  if (!app.scroll.following && after >= before && after > 0) {
    app.scroll.top += static_cast<int>(after - before);
  } else {
    app.scroll = ChatScroll{};
  }
  // The index was of the end alone: the search starts again over the whole.
  const std::string query = app.find.finder.Query();
  app.find.finder.Reset();
  if (app.find.open && !app.users.empty()) {
    app.find.finder.Sync(app.conversation.chatData.Messages, app.users[static_cast<size_t>(app.selectedUserIdx)]);
    app.find.finder.SetQuery(query);
  }
  return true;
}

errors::Error storeMessage(App& app, std::string_view username, std::string_view content) {
  const std::string file = store::ChatFilePath(username);
  errors::Error err = app.conversation.Store(file, "You", username, content, &app.live);
  noteCount(app, username, file);
  return err;
}

void markRedraw(App& app, Panel panel) {
  if (std::find(app.redraw.panels.begin(), app.redraw.panels.end(), panel) == app.redraw.panels.end())
    app.redraw.panels.push_back(panel);
}

void checkWrittenForm(App& app) { app.conversation.CheckWrittenForm(&app.live); }

}  // namespace tui
