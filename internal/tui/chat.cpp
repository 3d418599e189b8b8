#include "internal/tui/chat.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "internal/tui/avatars.h"
#include "internal/tui/colors.h"
#include "internal/tui/geometry.h"
#include "internal/tui/messages.h"
#include "internal/tui/sidebar.h"
#include "pkg/base64/base64.h"
#include "pkg/cell_size/cell_size.h"
#include "pkg/logging/logging.h"
#include "pkg/unicode/unicode.h"

namespace tui {
namespace {

// Parses n decimal digits at s[pos]; -1 when they are not all digits.
int digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// A pending avatar: drawn once the whole text is written and its rows are known.
struct Avatar {
  int line;  // the header's line of the view's text
  std::string path;
  AvatarSize size;
  int cellHeightPx;
};

// Rows an avatar covers: 2 x cell height when the height is given; otherwise the
// width is given and the avatars are taken as square.
int avatarRows(const Avatar& a) {
  const int px = a.size.h > 0 ? a.size.h : a.size.w;
  if (a.cellHeightPx <= 0) return 1;
  return std::max(1, (px + a.cellHeightPx - 1) / a.cellHeightPx);
}

}  // namespace

std::string formatTime(std::string_view t) {
  // yyyy-mm-ddThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)
  const int year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  const int hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  bool ok = t.size() >= 20 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' &&
            t[16] == ':' && year >= 0 && month >= 1 && month <= 12 && day >= 1 && hour >= 0 &&
            hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
  if (ok) ok = day <= daysIn(year, month);
  size_t pos = 19;
  if (ok && pos < t.size() && t[pos] == '.') {
    size_t end = pos + 1;
    while (end < t.size() && std::isdigit(static_cast<unsigned char>(t[end]))) ++end;
    ok = end > pos + 1;
    pos = end;
  }
  if (ok) {
    const std::string_view zone = t.substr(pos);
    if (zone == "Z") {
      ok = true;
    } else {
      const int zh = digits(zone, 1, 2), zm = digits(zone, 4, 2);
      ok = zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && zh >= 0 &&
           zh <= 23 && zm >= 0 && zm <= 59;
    }
  }
  if (!ok) return "0001-01-01 00:00";
  std::string out(t.substr(0, 10));
  out += ' ';
  out += t.substr(11, 5);
  return out;
}

AvatarSize avatarSize(int widthPx, int heightPx) {
  if (heightPx > widthPx) return {0, 2 * heightPx};
  return {3 * widthPx - widthPx / 10, 0};
}

void updateChatView(console::Gui& g, console::View* v, Session& s) {
  v->Clear();
  // The whole conversation is drawn anew from its first line; the scroll to the end
  // is the console's, at the next draw.
  (void)v->SetOrigin(0, 0);
  clearAvatars(g, s, kChatAvatarColumn);

  std::vector<Avatar> avatars;
  for (const ChatMessage& msg : chatData.Messages) {
    auto [decoded, decodeErr] = base64::Decode(msg.Content);
    if (decodeErr) {
      logging::Log("Error decoding message: " + decodeErr.Message());
      continue;
    }
    if (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
    const std::string formattedTime = formatTime(msg.Timestamp);

    auto [widthPx, heightPx, probeErr] = cell_size::GetTerminalCellSizePixels();
    if (probeErr) {
      logging::Log("Error getting terminal cell size: " + probeErr.Message());
      continue;
    }
    const AvatarSize size = avatarSize(widthPx, heightPx);

    const bool fromContact =
        !users.empty() &&
        unicode::EqualFold(msg.Sender, users[static_cast<size_t>(selectedUserIdx)]);
    std::string text = "\t\t\t\t\t";
    text += Colors.Text(fromContact ? Colors.Base05 : Colors.Base02);
    text += fromContact ? msg.Sender + " (" : std::string("You (");
    text += formattedTime;
    text += "):";
    text += Colors.Reset;
    text += "\n\t\t\t\t\t";
    text += decoded;
    text += "\n\n";

    const int headerLine = v->LineCount() == 0 ? 0 : v->LineCount() - 1;
    v->Write(text);
    avatars.push_back({headerLine,
                       fromContact ? "./configs/servers/default/users/" +
                                         users[static_cast<size_t>(selectedUserIdx)] + "/icon.png"
                                   : std::string("./configs/icon.png"),
                       size, heightPx});
  }

  // Each avatar goes beside its own header as the panel will show it, and only when
  // it fits inside the text area: a picture below the last row would scroll the
  // terminal. The area comes from this pass's size, since a resize redraws before
  // the views get their new corners.
  const auto [maxX, maxY] = g.Size();
  const Rect area = chatRect(maxX, maxY);
  std::vector<render_image::Request> shown;
  for (const Avatar& a : avatars) {
    const int row = v->RowOfLine(a.line, area.InnerWidth(), area.InnerHeight());
    if (row < 0 || row + avatarRows(a) > area.InnerHeight()) continue;
    shown.push_back({a.path, area.TextRow(row), area.TextColumn(), a.size.w, a.size.h, false});
  }
  drawAvatars(g, s, shown);
}

errors::Error sendMessage(console::Gui& g, console::View* v, Session& s) {
  const std::string input = v->Buffer();
  v->Clear();
  (void)v->SetCursor(0, 0);  // refused when the view has no inner cell
  (void)v->SetOrigin(0, 0);
  if (users.empty()) return {};

  const std::string& name = users[static_cast<size_t>(selectedUserIdx)];
  if (auto err = WriteMessage(name, "You", name, input)) {
    // The text is not lost: it goes back into the input line.
    logging::Log("Error storing message: " + err.Message());
    std::string_view back = input;
    if (!back.empty() && back.back() == '\n') back.remove_suffix(1);
    v->Write(back);
    v->MoveCursorToEnd();
  }
  LoadMessages(name);
  if (auto views = g.Views(); views.size() > 1) updateChatView(g, views[1], s);
  return {};
}

}  // namespace tui
