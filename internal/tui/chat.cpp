#include "internal/tui/chat.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/tui/avatars.h"
#include "internal/tui/colors.h"
#include "internal/tui/geometry.h"
#include "internal/tui/profile.h"
#include "internal/store/paths.h"
#include "internal/tui/sidebar.h"
#include "pkg/base64/base64.h"
#include "pkg/cell_size/cell_size.h"
#include "pkg/line_break/line_break.h"
#include "pkg/logging/logging.h"
#include "pkg/time_text/time_text.h"
#include "pkg/unicode/unicode.h"

namespace tui {
namespace {

// The avatar's column: the cells the layout leaves blank before every header and
// every row of a body.
constexpr int kGapCells = 5;

// The body's lines, each broken between words into rows of a panel `width` cells
// wide, every row after the avatar's column: the whole body stands under its first
// character.
void wrapBody(Piece& p, int width) {
  const int column = std::max(1, width - kGapCells);
  std::string_view body = p.body;
  size_t offset = 0;
  while (true) {
    const size_t end = body.find('\n');
    const std::string_view line = body.substr(0, end);
    line_break::Wrap(line, column, 0,
                     [&](const line_break::Row& r) { p.bodyRows.emplace_back(offset + r.begin, offset + r.end); });
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
    offset += end + 1;
  }
}

// Rows an avatar covers: 2 x cell height when the height is given; otherwise the
// width is given and the avatars are taken as square.
int avatarRows(const Piece& p) {
  const int px = p.avatarH > 0 ? p.avatarH : p.avatarW;
  if (p.cellHeightPx <= 0) return 1;
  return std::max(1, (px + p.cellHeightPx - 1) / p.cellHeightPx);
}

// Columns an avatar covers at most: 3 cells when the width is given; a height in
// cells of 2 rows, taken as square, covers at most 2 x 2.5 cells of a 1:2.5 cell.
int avatarCols(const Piece& p) { return p.avatarH > 0 ? 5 : 3; }

const store::ChatData kNoConversation;

// The messages of chatData as pieces, made on first use and kept in app.chatLayout, for
// a panel `width` cells wide. The cell size is probed once.
class Pieces {
 public:
  // With no contact selected (none listed) no conversation shows, whatever was loaded
  // for the contact that went.
  Pieces(App& app, int width)
      : app_(app), data_(app.users.empty() ? kNoConversation : app.conversation.chatData), width_(width) {
    auto [w, h, err] = cell_size::GetTerminalCellSizePixels();
    widthPx_ = w;
    heightPx_ = h;
    probeErr_ = err;
    ChatLayout& kept = app.chatLayout;
    const std::string contact = app.users.empty() ? std::string() : app.users[static_cast<size_t>(app.selectedUserIdx)];
    const uint64_t reads = app.conversation.Reads();
    // Messages only appended since keep their pieces; anything else lays out anew.
    const bool same = kept.data == &data_ && kept.reads == reads && kept.count <= data_.Messages.size() &&
                      kept.contact == contact && kept.width == width && kept.widthPx == w && kept.heightPx == h &&
                      kept.probeFailed == static_cast<bool>(err);
    if (!same) {
      kept.made.clear();
      kept.data = &data_;
      kept.reads = reads;
      kept.contact = contact;
      kept.width = width;
      kept.widthPx = w;
      kept.heightPx = h;
      kept.probeFailed = static_cast<bool>(err);
    }
    kept.count = data_.Messages.size();
  }

  int count() const { return static_cast<int>(data_.Messages.size()); }
  const store::ChatMessage& message(int i) const { return data_.Messages[static_cast<size_t>(i)]; }

  const Piece& at(int i) {
    auto [it, fresh] = app_.chatLayout.made.try_emplace(i);
    if (fresh) make(data_.Messages[static_cast<size_t>(i)], it->second);
    return it->second;
  }

  MessageRows rows() {
    return [this](int i) { return at(i).rows; };
  }

 private:
  void make(const store::ChatMessage& msg, Piece& p) {
    auto [decoded, decodeErr] = base64::Decode(msg.Content);
    if (decodeErr) {
      p.log = "Error decoding message: " + decodeErr.Message();
      return;
    }
    if (probeErr_) {
      p.log = "Error getting terminal cell size: " + probeErr_.Message();
      return;
    }
    if (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
    const bool fromContact =
        !app_.users.empty() &&
        unicode::EqualFold(msg.Sender, app_.users[static_cast<size_t>(app_.selectedUserIdx)]);
    std::string& head = p.head;
    p.colour = fromContact ? Colors.Base05 : Colors.Base02;
    // What a contact wrote is shown, never obeyed: no control in it can move the
    // text, colour it or forge a header.
    head = fromContact ? unicode::ShowControls(msg.Sender, unicode::Shown::kLine) + " (" : std::string("You (");
    head += formatTime(msg.Timestamp);
    head += "):";
    // Taken over when it holds no control: the body is then never held twice.
    p.body = unicode::ShowControls(std::move(decoded), unicode::Shown::kBody);
    std::string().swap(decoded);
    wrapBody(p, width_);
    p.shown = true;
    p.headRows = console::View::WrappedRows(head + "\n", width_, kGapCells).front();
    p.rows = p.headRows + static_cast<int>(p.bodyRows.size()) + 1;
    p.avatar = fromContact ? store::ContactAvatarPath(app_.users[static_cast<size_t>(app_.selectedUserIdx)])
                           : std::string(store::kOwnAvatarPath);
    const AvatarSize size = avatarSize(widthPx_, heightPx_);
    p.avatarW = size.w;
    p.avatarH = size.h;
    p.cellHeightPx = heightPx_;
  }

  App& app_;  // whose selected contact the messages are with, and who keeps the pieces
  const store::ChatData& data_;
  int width_;
  int widthPx_ = 0, heightPx_ = 0;
  errors::Error probeErr_;
};

// The chat panel for this pass's screen size; a resize redraws before the views get
// their new corners.
Rect chatArea(const console::Gui& g) {
  const auto [maxX, maxY] = g.Size();
  return chatRect(maxX, maxY);
}

}  // namespace

std::string formatTime(std::string_view t) {
  const std::optional<time_text::Rfc3339> parsed = time_text::ParseRfc3339(t);
  return time_text::Format(parsed ? parsed->fields : time_text::Fields{1, 1, 1, 0, 0, 0}, "%Y-%m-%d %H:%M");
}

AvatarSize avatarSize(int widthPx, int heightPx) {
  if (heightPx > widthPx) return {0, 2 * heightPx};
  return {3 * widthPx - widthPx / 10, 0};
}

ChatScroll normalScroll(const ChatScroll& sc, int n, int h, const MessageRows& rows) {
  if (sc.following) return ChatScroll{};
  ChatScroll out = sc;
  if (out.top < 0) out = {false, 0, 0};
  if (out.topRow < 0) out.topRow = 0;
  while (out.top < n && out.topRow >= rows(out.top)) out.topRow -= rows(out.top++);
  if (out.top >= n) return ChatScroll{};
  // Following when the rest, with the last empty row, fits the panel.
  int rest = 1 - out.topRow;
  for (int i = out.top; i < n && rest <= h; ++i) rest += rows(i);
  if (rest <= h) return ChatScroll{};
  return out;
}

ChatWindow chatWindow(const ChatScroll& sc, int n, int h, const MessageRows& rows) {
  if (sc.following) {
    // From the end back until the text, with its last empty row, fills the panel.
    int first = n, sum = 0;
    while (first > 0 && (sum > 0 ? sum + 1 : 0) < h) sum += rows(--first);
    return {first, n, true, 0};
  }
  int last = sc.top, sum = 0;
  while (last < n && sum - sc.topRow < h) sum += rows(last++);
  return {sc.top, last, false, sc.topRow};
}

namespace {

int pageStep(int h) { return std::max(1, h - 1); }

// The place `back` rows above the message `top`, row `topRow`; the start when there
// are fewer.
ChatScroll above(int top, int topRow, int back, const MessageRows& rows) {
  if (topRow >= back) return {false, top, topRow - back};
  int need = back - topRow, acc = 0, i = top;
  while (i > 0 && acc < need) acc += rows(--i);
  if (acc < need) return {false, 0, 0};
  return {false, i, acc - need};
}

}  // namespace

ChatScroll scrollBack(const ChatScroll& sc, int n, int h, const MessageRows& rows) {
  ChatScroll out;
  if (sc.following) {
    // The panel shows the last h rows; one page above their first.
    int total = 0;
    for (int i = n; i > 0 && total <= h + pageStep(h);) total += rows(--i);
    if (total == 0) return sc;
    ++total;  // the last empty row
    if (total <= h) return sc;  // all of it is shown: already at the start
    out = above(n, 1, h + pageStep(h), rows);
  } else {
    out = above(sc.top, sc.topRow, pageStep(h), rows);
  }
  return normalScroll(out, n, h, rows);
}

ChatScroll scrollForward(const ChatScroll& sc, int n, int h, const MessageRows& rows) {
  if (sc.following) return sc;
  return normalScroll({false, sc.top, sc.topRow + pageStep(h)}, n, h, rows);
}

namespace {

// Writes the chat view anew from pieces made for area's width, where app.scroll says.
// A match as bytes [begin, end) of one text the panel writes: the head or a row.
struct Mark {
  size_t begin = 0, end = 0;
  bool current = false;
};

// The matches of a message's piece: those of the head, and those of each body row
// (a match that runs over a row's end marked on each of its rows), in text order.
struct PieceMarks {
  std::vector<Mark> head;
  std::vector<std::vector<Mark>> rows;  // one per body row; empty when none
  int currentRow = -1;                  // the row of the piece the current match starts on
};

PieceMarks marksOf(const Piece& p, const std::vector<find::Hit>& hits) {
  PieceMarks out;
  for (const find::Hit& h : hits) {
    if (h.field == find::Field::kSender) {
      out.head.push_back({h.begin, std::min(h.end, p.head.size()), h.current});
      if (h.current) out.currentRow = 0;
      continue;
    }
    for (size_t r = 0; r < p.bodyRows.size(); ++r) {
      const auto [rowBegin, rowEnd] = p.bodyRows[r];
      const size_t from = std::max(h.begin, rowBegin), to = std::min(h.end, rowEnd);
      if (from >= to) continue;
      if (out.rows.size() <= r) out.rows.resize(r + 1);
      out.rows[r].push_back({from - rowBegin, to - rowBegin, h.current});
      if (h.current && out.currentRow < 0) out.currentRow = p.headRows + static_cast<int>(r);
    }
  }
  auto byStart = [](const Mark& a, const Mark& b) { return a.begin < b.begin; };
  std::sort(out.head.begin(), out.head.end(), byStart);
  for (auto& row : out.rows) std::sort(row.begin(), row.end(), byStart);
  return out;
}

// Writes text with [colourFrom, colourTo) in colour and the marks over it as cell
// colours: the current match in reverse video, the others in magenta. Leaves the
// colours at their defaults.
void writeMarked(console::View* v, std::string_view text, size_t colourFrom, size_t colourTo, int8_t colour,
                 const std::vector<Mark>& marks) {
  std::vector<size_t> cuts = {0, colourFrom, colourTo, text.size()};
  for (const Mark& m : marks) {
    cuts.push_back(m.begin);
    cuts.push_back(m.end);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (size_t c = 0; c + 1 < cuts.size(); ++c) {
    const size_t a = cuts[c], b = std::min(cuts[c + 1], text.size());
    if (a >= b) continue;
    const Mark* in = nullptr;
    for (const Mark& m : marks) {
      if (m.begin <= a && a < m.end) in = &m;
    }
    v->ResetColours();
    if (in != nullptr && in->current) {
      v->SetReverse(true);
    } else if (in != nullptr) {
      v->SetForeground(Colors.Base04.fg);
    } else if (a >= colourFrom && a < colourTo) {
      v->SetForeground(colour);
    }
    v->Write(text.substr(a, b - a));
  }
  v->ResetColours();
}

// The view line the next write starts on.
int nextLine(const console::View* v) { return v->LineCount() == 0 ? 0 : v->LineCount() - 1; }

// The chat view as written: the avatars that go beside its headers, and the panel
// row of the find prompt's current match when it is written.
struct WrittenChat {
  std::vector<render_image::Request> avatars;
  std::optional<int> currentRow;
};

// Writes the chat view anew from pieces made for area's width, where app.scroll says
// (the place made normal for them first). While the find prompt is open its matches
// are marked.
WrittenChat writeChat(console::Gui& g, console::View* v, App& app, const Rect& area, Pieces& pieces) {
  const bool finding = app.find.open && app.find.finder.Count() > 0;
  std::optional<int> currentLine;  // the view line the current match starts on
  v->Clear();
  // The text is written anew from its first line; where it is shown from is set below.
  (void)v->SetOrigin(0, 0);
  // The profile panel covers the avatars from its left frame column on.
  const std::optional<Rect> profile = profileRect(g);
  const int avatarsUpTo = profile ? profile->x0 : std::numeric_limits<int>::max();

  const int areaHeight = area.InnerHeight();
  const int n = pieces.count();
  app.scroll = normalScroll(app.scroll, n, areaHeight, pieces.rows());
  const ChatWindow w = chatWindow(app.scroll, n, areaHeight, pieces.rows());
  v->title = w.following ? " Chat " : " Chat (more below) ";
  v->autoscroll = w.following;

  // Only the rows that can show are written: those from a panel's height before the
  // first shown row on (the view takes its place from the end when following), up to
  // a panel's height after the last; a long message costs what its shown rows cost.
  int total = 0;
  for (int i = w.first; i < w.last; ++i) total += pieces.at(i).rows;
  const int firstShown = w.following ? total - areaHeight : w.origin;
  const int from = std::max(0, firstShown - areaHeight);
  const int to = std::max(0, firstShown) + 2 * areaHeight;
  int at = 0;       // the row of the text the next line starts on
  int skipped = 0;  // rows before `from`, left out
  std::string rowText;
  std::vector<std::pair<int, const Piece*>> avatars;  // header line of the view, piece
  for (int i = w.first; i < w.last && at < to; ++i) {
    const Piece& p = pieces.at(i);
    if (!p.shown) {
      logging::Log(p.log);
      continue;
    }
    PieceMarks marks;
    if (finding) {
      const store::ChatMessage& msg = pieces.message(i);
      marks = marksOf(p, app.find.finder.HitsIn(static_cast<size_t>(i), {msg.Sender, msg.Content}));
    }
    if (at + p.headRows <= from) {
      skipped += p.headRows;
    } else {
      avatars.emplace_back(nextLine(v), &p);
      if (marks.currentRow == 0) currentLine = nextLine(v);
      v->Leave(kGapCells);
      if (finding) {
        writeMarked(v, p.head, 0, p.head.size(), p.colour.fg, marks.head);
      } else {
        v->SetForeground(p.colour.fg);
        v->Write(p.head);
        v->ResetColours();
      }
      v->Write("\n");
    }
    at += p.headRows;
    // Rows of the body before `from` are passed over without a look.
    size_t r = 0;
    if (at < from) {
      r = std::min(p.bodyRows.size(), static_cast<size_t>(from - at));
      skipped += static_cast<int>(r);
      at += static_cast<int>(r);
    }
    for (; r < p.bodyRows.size() && at < to; ++r, ++at) {
      const auto [begin, end] = p.bodyRows[r];
      rowText.assign(p.body, begin, end - begin);
      rowText += '\n';
      v->Leave(kGapCells);
      if (r < marks.rows.size() && !marks.rows[r].empty()) {
        if (marks.currentRow == p.headRows + static_cast<int>(r)) currentLine = nextLine(v);
        writeMarked(v, rowText, 0, 0, console::kDefaultColor, marks.rows[r]);
      } else {
        v->Write(rowText);
      }
    }
    if (at < to) {
      if (at < from) {
        ++skipped;
      } else {
        v->Write("\n");
      }
      ++at;
    }
  }
  if (!w.following) (void)v->SetOrigin(0, w.origin - skipped);

  // Each avatar goes beside its own header as the panel will show it, and only when
  // it fits inside the text area: a picture below the last row would scroll the
  // terminal.
  WrittenChat out;
  std::vector<render_image::Request>& shown = out.avatars;
  for (const auto& [line, p] : avatars) {
    const int row = v->RowOfLine(line, area.InnerWidth(), areaHeight);
    if (row < 0 || row + avatarRows(*p) > areaHeight) continue;
    if (area.TextColumn() - 1 + avatarCols(*p) > avatarsUpTo) continue;
    shown.push_back({p->avatar, area.TextRow(row), area.TextColumn(), p->avatarW, p->avatarH, false});
  }
  if (currentLine) out.currentRow = v->RowOfLine(*currentLine, area.InnerWidth(), areaHeight);
  return out;
}

}  // namespace

void syncFinder(App& app) {
  const store::ChatData& data = app.users.empty() ? kNoConversation : app.conversation.chatData;
  const std::string_view contact =
      app.users.empty() ? std::string_view() : std::string_view(app.users[static_cast<size_t>(app.selectedUserIdx)]);
  app.find.finder.Sync(data.Messages, contact);
}

void updateChatView(console::Gui& g, console::View* v, App& app) {
  const Rect area = chatArea(g);
  const int areaHeight = area.InnerHeight();
  Pieces pieces(app, area.InnerWidth());
  WrittenChat written = writeChat(g, v, app, area, pieces);
  const std::optional<find::Place> place = app.find.finder.Current();
  const std::optional<int> row = written.currentRow;
  if (app.redraw.revealMatch && place && !(row && *row >= 0 && *row < areaHeight)) {
    // The match's row a little above the panel's middle, or as near it as the
    // conversation's ends allow.
    const int m = static_cast<int>(place->message);
    const Piece& p = pieces.at(m);
    int matchRow = 0;
    if (p.shown) {
      const store::ChatMessage& msg = pieces.message(m);
      matchRow = std::max(0, marksOf(p, app.find.finder.HitsIn(place->message, {msg.Sender, msg.Content})).currentRow);
    }
    const int n = pieces.count();
    app.scroll = normalScroll(above(m, matchRow, (areaHeight - 1) / 2, pieces.rows()), n, areaHeight, pieces.rows());
    written = writeChat(g, v, app, area, pieces);  // the pieces already made serve again
  }
  clearAvatars(g, app, kChatAvatarColumn);
  // That removal takes the profile panel's avatar with it when its column is the
  // chat avatars' or crosses them: the panel places its own again at the end of the
  // render.
  if (app.profile.avatarColumn != 0 && app.profile.avatarColumn <= kChatAvatarColumn) app.profile.drawn.clear();
  drawAvatars(g, app, written.avatars);
}

console::View* chatView(const console::Gui& g) { return g.GetView("chat").first; }

namespace {

// The page keys' new place, for the panel as the latest pass laid it out; the
// render draws it.
errors::Error scrollChat(console::Gui& g, App& app, bool back) {
  if (chatView(g) == nullptr) return {};
  const Rect area = chatArea(g);
  const int areaHeight = area.InnerHeight();
  Pieces pieces(app, area.InnerWidth());
  const int n = pieces.count();
  const ChatScroll now = normalScroll(app.scroll, n, areaHeight, pieces.rows());
  const ChatScroll next = back ? scrollBack(now, n, areaHeight, pieces.rows())
                               : scrollForward(now, n, areaHeight, pieces.rows());
  if (next == now) return {};
  app.scroll = next;
  redrawChat(app);
  return {};
}

}  // namespace

void redrawChat(App& app) {
  if (app.find.open) syncFinder(app);
  markRedraw(app, Panel::kChat);
}

void revealFindMatch(App& app) {
  syncFinder(app);
  markRedraw(app, Panel::kChat);
  app.redraw.revealMatch = true;
}

errors::Error pageUp(console::Gui& g, console::View* /*v*/, App& app) { return scrollChat(g, app, true); }
errors::Error pageDown(console::Gui& g, console::View* /*v*/, App& app) { return scrollChat(g, app, false); }

errors::Error sendMessage(console::Gui& /*g*/, console::View* v, App& app) {
  std::string input = v->Buffer();
  // A draft of nothing but blanks is no message: it stays as it is.
  if (unicode::IsBlank(input)) return {};
  // With no contact there is nobody to send to: the draft stays too.
  if (app.users.empty()) return {};
  v->Clear();
  (void)v->SetCursor(0, 0);  // refused when the view has no inner cell
  (void)v->SetOrigin(0, 0);

  const std::string& name = app.users[static_cast<size_t>(app.selectedUserIdx)];
  if (auto err = storeMessage(app, name, input)) {
    // The text is not lost: it goes back into the input line.
    logging::Log("Error storing message: " + err.Message());
    app.sendError = unicode::ShowControls(err.Message(), unicode::Shown::kLine);
    std::string_view back = input;
    if (!back.empty() && back.back() == '\n') back.remove_suffix(1);
    v->Write(back);
    v->MoveCursorToEnd();
  }
  // Stored, or back in the input line: the text is not held through the reload.
  std::string().swap(input);
  (void)loadConversation(app, name);
  app.scroll = ChatScroll{};  // a send returns to the end
  redrawChat(app);
  return {};
}

}  // namespace tui
