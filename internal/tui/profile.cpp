#include "internal/tui/profile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "internal/store/paths.h"
#include "internal/tui/avatars.h"
#include "internal/tui/chat.h"  // formatTime
#include "internal/tui/layout.h"
#include "pkg/render_image/render_image.h"
#include "pkg/time_text/time_text.h"
#include "pkg/unicode/unicode.h"

namespace tui {

namespace {

constexpr int kMaxAvatarCols = 12;
constexpr int kMaxAvatarRows = 6;

std::string sizeText(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  size_t u = 0;
  while (v >= 1024.0 && u + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
  return buf;
}

std::string selectedContact(const App& app) {
  return app.users.empty() ? std::string() : app.users[static_cast<size_t>(app.selectedUserIdx)];
}

}  // namespace

errors::Error toggleProfileView(console::Gui& g, console::View* /*v*/, App& app) {
  // The avatar placed stays noted: the render takes it away.
  const int placed = app.profile.avatarColumn;
  if (auto [profile, err] = g.GetView("profile"); !err) {
    app.profile = {};
    app.profile.avatarColumn = placed;
    (void)g.DeleteView("profile");
    // What the panel hid shows again.
    redrawChat(app);
    return {};
  }
  // At widths up to 24 the panel has no valid rectangle; Tab then changes nothing.
  if (layoutProfile(g, app.prevWidth, app.prevHeight)) return {};
  app.profile = {};
  app.profile.avatarColumn = placed;
  // The chat avatars under the panel go; the panel itself is drawn after them.
  redrawChat(app);
  return {};
}

std::optional<Rect> profileRect(const console::Gui& g) {
  auto [v, err] = g.GetView("profile");
  if (err || v == nullptr) return std::nullopt;
  return Rect{v->X0(), v->Y0(), v->X1(), v->Y1()};
}

ProfileFacts profileFacts(const store::ChatData& data, std::string_view contact) {
  ProfileFacts f;
  f.messages = data.Messages.size();
  for (const store::ChatMessage& m : data.Messages) {
    // The chat panel's rule: what is not from the contact is the user's.
    if (!unicode::EqualFold(m.Sender, contact)) ++f.own;
  }
  if (!data.Messages.empty()) {
    f.first = data.Messages.front().Timestamp;
    f.latest = data.Messages.back().Timestamp;
  }
  return f;
}

std::string localTime(std::string_view t) {
  const std::optional<time_text::Rfc3339> parsed = time_text::ParseRfc3339(t);
  if (!parsed) return formatTime(t);  // not RFC 3339: as the headers show it
  const std::optional<time_text::Fields> local = time_text::Local(parsed->At());
  if (!local) return formatTime(t);
  return time_text::Format(*local, "%-Y-%m-%d %H:%M");
}

std::string profileText(std::string_view contact, const ProfileFacts& f, std::optional<int64_t> fileSize) {
  std::string out = unicode::ShowControls(contact, unicode::Shown::kLine);
  out += "\n\nMessages: " + std::to_string(f.messages) + " (" + std::to_string(f.own) + " yours)\n";
  if (f.messages > 0) {
    out += "First: " + localTime(f.first) + "\n";
    out += "Latest: " + localTime(f.latest) + "\n";
  }
  out += "File: " + (fileSize ? sizeText(*fileSize) : std::string("none")) + "\n";
  return out;
}

ProfileAvatarCells profileAvatarCells(int width, int height) {
  int cols = std::min(kMaxAvatarCols, width);
  int rows = std::min({kMaxAvatarRows, (cols + 1) / 2, height});
  cols = std::min(cols, 2 * rows);
  if (cols <= 0 || rows <= 0) return {};
  return {cols, rows};
}

void lookAtProfileFile(const console::Gui& g, App& app) {
  app.profile.fileSize.reset();
  if (auto [v, err] = g.GetView("profile"); err || v == nullptr) return;
  const std::string contact = selectedContact(app);
  if (contact.empty()) return;
  struct stat st {};
  if (::stat(store::ChatFilePath(contact).c_str(), &st) == 0) app.profile.fileSize = st.st_size;
}

void removeGoneProfileAvatar(console::Gui& g, App& app) {
  if (app.profile.avatarColumn == 0 || g.GetView("profile").first != nullptr) return;
  clearAvatars(g, app, app.profile.avatarColumn);
  app.profile.avatarColumn = 0;
}

void updateProfileView(console::Gui& g, App& app) {
  auto [v, err] = g.GetView("profile");
  if (err || v == nullptr) return;
  const Rect r{v->X0(), v->Y0(), v->X1(), v->Y1()};
  const std::string contact = selectedContact(app);
  const std::optional<int64_t> fileSize = app.profile.fileSize;
  const uint64_t reads = app.conversation.Reads();
  const size_t count = app.users.empty() ? 0 : app.conversation.chatData.Messages.size();
  const auto [maxX, maxY] = g.Size();
  // Everything the panel's cells and avatar depend on.
  std::string key = contact;
  key += '\0';
  for (long n : {static_cast<long>(reads), static_cast<long>(count), static_cast<long>(fileSize.value_or(-1)),
                 static_cast<long>(r.x0), static_cast<long>(r.x1), static_cast<long>(r.y1),
                 static_cast<long>(maxX), static_cast<long>(maxY)}) {
    key += std::to_string(n);
    key += ',';
  }
  if (key == app.profile.drawn) return;
  app.profile.drawn = key;

  const int placed = app.profile.avatarColumn;
  app.profile.avatarColumn = 0;
  if (placed != 0) clearAvatars(g, app, placed);
  v->Clear();
  (void)v->SetOrigin(0, 0);
  if (contact.empty()) return;

  const ProfileAvatarCells cells = profileAvatarCells(r.InnerWidth(), r.InnerHeight());
  // The avatar only where the screen shows all of it: the panel keeps its corners
  // through a resize, and a picture past the screen's edge would scroll it.
  const int col = r.TextColumn(), row = r.TextRow(0);
  const Rect chat = chatRect(maxX, maxY);
  const bool fits = cells.cols > 0 && col + cells.cols - 1 <= std::min(maxX, r.x1) &&
                    row + cells.rows - 1 <= std::min(chat.y1, r.y1);
  if (fits) {
    // Like each panel's, the avatar column is cleared before its avatar is placed.
    if (placed != col) clearAvatars(g, app, col);
    const std::vector<render_image::Request> avatar{
        {store::ContactAvatarPath(contact), row, col, cells.cols, cells.rows, true}};
    drawAvatars(g, app, avatar);
    app.profile.avatarColumn = col;
  }
  // The text starts below the avatar's rows, shown or not, so it stays in place.
  v->Write(std::string(static_cast<size_t>(cells.rows), '\n'));
  if (cells.rows > 0) v->Write("\n");
  if (app.profile.counted.contact != contact || app.profile.counted.reads != reads || app.profile.counted.count != count) {
    app.profile.counted = {contact, reads, count, profileFacts(app.conversation.chatData, contact)};
  }
  v->Write(profileText(contact, app.profile.counted.facts, fileSize));
}

}  // namespace tui
