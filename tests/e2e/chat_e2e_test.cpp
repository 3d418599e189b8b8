// The whole chat program end to end: the contact sidebar with its selection and
// window, the chat panel with its headers, times and avatars, and sending, in a
// pseudo-terminal decoded by a terminal emulator, with standard output on a second
// pseudo-terminal of 80 x 24 cells of 10 x 20 pixels. Every test builds its own tree
// of contacts, conversations and pictures; the pictures are encoded by the test.
//
// Standard output carries the graphics protocol: each panel redraw starts with a
// delete command for its avatar column and then transmits its avatars, each framed
// by a cursor save and move and a restore. The tests parse it into redraws.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base64/base64.h"
#include "pkg/render_image/test_pictures.h"
#include "tests/e2e/harness/escapes.h"
#include "tests/e2e/harness/fixture.h"
#include "tests/e2e/harness/harness.h"

namespace e2e {
namespace {

using ::testing::StartsWith;

constexpr int kCols = 80, kRows = 24;
// The chat view's text starts at screen column 22 (0-based); five tabs put the
// header and the first body line at column 27.
constexpr int kChatText = 22, kChatBody = 27;
// libvterm's palette indexes for SGR 33 and 36.
constexpr int kYellow = 3, kCyan = 6;

// ---------------------------------------------------------------------------
// Standard output as redraws.

// One avatar: everything from the cursor save to the restore.
struct Transmission {
  int row = 0, col = 0;       // the cell moved to (0 when there was no move)
  std::string raw;            // every byte of it, as sent
  std::string first_control;  // control part of the first graphics command
  std::string payload;        // the base64 chunks joined
  bool restored = false;
};

// One panel redraw: its delete command and what followed it up to the next one.
struct Redraw {
  int column = 0;       // the x of the delete command (0: output before any delete)
  std::string command;  // the delete command as sent
  std::vector<Transmission> images;
  std::string text;  // plain text in between, e.g. picture errors
  bool Complete() const { return images.empty() || images.back().restored; }
};

std::vector<Redraw> ParseRedraws(std::string_view bytes) {
  std::vector<Redraw> out;
  Transmission* open = nullptr;
  auto current = [&]() -> Redraw& {
    if (out.empty()) out.push_back({});
    return out.back();
  };
  for (const Token& t : SplitEscapes(bytes)) {
    switch (t.kind) {
      case Token::kApc: {
        const std::string raw = "\x1b_" + t.body + "\x1b\\";
        if (t.body.starts_with("Ga=d")) {
          Redraw r;
          r.command = raw;
          static const std::regex kX(R"((?:^|,)x=(-?\d+))");
          std::smatch m;
          if (std::regex_search(t.body, m, kX)) r.column = std::stoi(m[1]);
          out.push_back(std::move(r));
          open = nullptr;
          break;
        }
        if (!t.body.starts_with("G")) break;
        if (!open) {  // a graphics command without a cursor save before it
          current().images.push_back({});
          open = &current().images.back();
        }
        const size_t semi = t.body.find(';');
        if (open->raw.find("\x1b_G") == std::string::npos)
          open->first_control = t.body.substr(1, semi == std::string::npos ? std::string::npos : semi - 1);
        if (semi != std::string::npos) open->payload += t.body.substr(semi + 1);
        open->raw += raw;
        break;
      }
      case Token::kCsi:
        if (t.body == "s") {
          current().images.push_back({});
          open = &current().images.back();
          open->raw = "\x1b[s";
        } else if (t.body == "u") {
          if (open) {
            open->raw += "\x1b[u";
            open->restored = true;
          }
          open = nullptr;
        } else if (open) {
          if (t.body.ends_with("H") && open->raw == "\x1b[s") {
            std::sscanf(t.body.c_str(), "%d;%d", &open->row, &open->col);
          }
          open->raw += "\x1b[" + t.body;
        }
        break;
      case Token::kText:
        current().text += t.body;
        if (open) open->raw += t.body;
        break;
      default:
        if (open) open->raw += "\x1b" + t.body;
        break;
    }
  }
  return out;
}

std::vector<Redraw> RedrawsOf(const std::vector<Redraw>& all, int column) {
  std::vector<Redraw> out;
  for (const Redraw& r : all)
    if (r.column == column) out.push_back(r);
  return out;
}

// The bytes a transmission of `payload` for a width x height raster at (row, col)
// must consist of.
std::string CanonicalTransmission(int row, int col, int width, int height, std::string_view payload) {
  std::string s = "\x1b[s\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
  for (size_t pos = 0; pos < payload.size(); pos += 4096) {
    const size_t len = std::min<size_t>(4096, payload.size() - pos);
    s += "\x1b_G";
    const bool more = pos + len < payload.size();
    // The size keys on the first command only; its comma introduces "m=1" and is
    // left out of a lone command, which the terminal would otherwise reject.
    if (pos == 0)
      s += "q=2,a=T,f=32,s=" + std::to_string(width) + ",v=" + std::to_string(height) + (more ? "," : "");
    if (more) s += "m=1";
    s += ";";
    s += payload.substr(pos, len);
    s += "\x1b\\";
  }
  return s + "\x1b[u";
}

// The raster size a transmission announces; nullopt when its first command is not
// of the form the program sends.
std::optional<std::pair<int, int>> AnnouncedSize(const Transmission& t) {
  static const std::regex kFirst(R"(^q=2,a=T,f=32,s=(\d+),v=(\d+)(,m=1)?$)");
  std::smatch m;
  if (!std::regex_match(t.first_control, m, kFirst)) return std::nullopt;
  return std::pair{std::stoi(m[1]), std::stoi(m[2])};
}

bool IsDeleteCommand(const std::string& command, int column) {
  const std::string x = "x=" + std::to_string(column);
  return command == "\x1b_Ga=d," + x + ",d=x\x1b\\" || command == "\x1b_Ga=d,d=x," + x + "\x1b\\";
}

std::string Describe(const std::vector<Redraw>& redraws) {
  std::ostringstream os;
  for (const Redraw& r : redraws) {
    os << "delete x=" << r.column << ":";
    for (const Transmission& t : r.images)
      os << " (" << t.row << "," << t.col << ")" << (t.restored ? "" : "open");
    if (!r.text.empty()) os << " text '" << Printable(r.text, 200) << "'";
    os << "\n";
  }
  return os.str();
}

// ---------------------------------------------------------------------------
// Pictures.

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // opaque, so straight and premultiplied agree
};

// Every pixel of one picture distinct: red is x, green is y, blue tells pictures
// apart.
Picture MakePicture(int width, int height, uint8_t tag) {
  Picture p{width, height, {}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      p.rgba.insert(p.rgba.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(y), tag, 255});
  return p;
}

// Nearest-neighbour scaling: target pixel (x, y) takes source pixel
// (trunc(x * W / w), trunc(y * H / h)) with the factors computed once in double.
std::string Scaled(const Picture& src, int width, int height) {
  std::string out;
  const double sx = double(src.width) / double(width), sy = double(src.height) / double(height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const auto at = static_cast<size_t>(int(double(y) * sy) * src.width + int(double(x) * sx)) * 4;
      out.append(reinterpret_cast<const char*>(&src.rgba[at]), 4);
    }
  return out;
}

// The decoded payload of a transmission; empty with a failure added when it is not
// base64.
std::string DecodedPayload(const Transmission& t) {
  auto [bytes, err] = base64::Decode(t.payload);
  if (err) ADD_FAILURE() << "payload is not base64: " << err.Message();
  return bytes;
}

// ---------------------------------------------------------------------------
// Conversations.

struct Msg {
  std::string sender, content, timestamp = "2024-11-05T18:42:07Z";
  std::string receiver = "amy";
  std::string id;  // empty: position + 1
};

// A message of `sender` with the text `body`.
Msg Said(std::string sender, std::string_view body, std::string timestamp = "2024-11-05T18:42:07Z") {
  return {std::move(sender), base64::Encode(body), std::move(timestamp), "amy", ""};
}

// A message whose content is stored as given.
Msg Raw(std::string sender, std::string content) {
  return {std::move(sender), std::move(content), "2024-11-05T18:42:07Z", "amy", ""};
}

// The conversation file in the form the program writes it.
std::string WrittenForm(const std::vector<Msg>& msgs) {
  if (msgs.empty()) return "{\n    \"messages\": []\n}";
  std::string s = "{\n    \"messages\": [\n";
  for (size_t i = 0; i < msgs.size(); ++i) {
    const Msg& m = msgs[i];
    s += "        {\n";
    s += "            \"id\": \"" + (m.id.empty() ? std::to_string(i + 1) : m.id) + "\",\n";
    s += "            \"sender\": \"" + m.sender + "\",\n";
    s += "            \"receiver\": \"" + m.receiver + "\",\n";
    s += "            \"content\": \"" + m.content + "\",\n";
    s += "            \"timestamp\": \"" + m.timestamp + "\"\n";
    s += i + 1 < msgs.size() ? "        },\n" : "        }\n";
  }
  return s + "    ]\n}";
}

// Standard error lines that are log lines ("yyyy/mm/dd hh:mm:ss text"), as texts.
std::vector<std::string> LogTexts(const std::string& err) {
  static const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> out;
  for (const auto& line : Lines(err)) {
    std::smatch m;
    if (std::regex_match(line, m, kLogLine)) out.push_back(m[1]);
  }
  return out;
}

size_t CountLogs(const Program& p, std::string_view prefix) {
  size_t n = 0;
  for (const auto& t : LogTexts(p.Stderr()))
    if (t.starts_with(prefix)) ++n;
  return n;
}

std::string Blank(int n) { return std::string(static_cast<size_t>(n), ' '); }

// ---------------------------------------------------------------------------

void AddConversation(const FixtureTree& tree, std::string_view name, const std::vector<Msg>& msgs = {}) {
  tree.AddContact(name, WrittenForm(msgs));
}

void AddPicture(const FixtureTree& tree, std::string_view relative, const Picture& pic) {
  const auto png = test_pictures::EncodeRgbaPng(static_cast<uint32_t>(pic.width),
                                                static_cast<uint32_t>(pic.height), pic.rgba);
  ASSERT_FALSE(png.empty());
  tree.Write(relative, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

void AddIcon(const FixtureTree& tree, std::string_view name, const Picture& pic) {
  AddPicture(tree, UserDir(name) + "/icon.png", pic);
}

std::unique_ptr<Program> Start(const FixtureTree& tree, Options o = {}) {
  o.argv = {CHAT_BINARY};
  o.cwd = tree.Path();
  std::string error;
  auto p = Program::Start(o, &error);
  EXPECT_TRUE(p) << error;
  return p;
}

// Starts and waits until `first` shows as the first contact's name (or as the
// sidebar's "No Contacts").
std::unique_ptr<Program> StartShown(const FixtureTree& tree, std::string_view first, Options o = {}) {
  auto p = Start(tree, std::move(o));
  const bool none = first == "No Contacts";
  if (p && !p->WaitFor([&] {
        return p->Text(none ? 1 : 5, none ? 1 : 2, static_cast<int>(first.size())) == first;
      })) {
    ADD_FAILURE() << "never shown: " << first << "\n" << p->ScreenDump() << "stderr: " << p->Stderr();
    return nullptr;
  }
  return p;
}

// The input line's two first rows (screen rows 21 and 22 at 24 rows).
bool InputShows(const Program& p, const std::string& first, const std::string& second = "") {
  return p.Text(22, 21, 57) == first + Blank(57 - static_cast<int>(first.size())) &&
         p.Text(22, 22, 57) == second + Blank(57 - static_cast<int>(second.size()));
}

// Keys typed into the input line, each write followed by the input it leads to.
struct Typing {
  std::string bytes;
  std::string first, second;
};

void Type(Program& p, const std::vector<Typing>& steps) {
  for (const Typing& t : steps) {
    p.SendKeys(t.bytes);
    ASSERT_TRUE(p.WaitFor([&] { return InputShows(p, t.first, t.second); })) << p.ScreenDump();
  }
}

class ChatE2eTest : public ::testing::Test {
 protected:
  static std::vector<Redraw> Redraws(const Program& p) { return ParseRedraws(p.Stdout()); }

  // Waits until there are `count` complete redraws of `column` in all and the last
  // one transmitted `images` avatars (any number when negative).
  static bool WaitRedraws(const Program& p, int column, size_t count, int images = -1) {
    return p.WaitFor([&] {
      auto r = RedrawsOf(Redraws(p), column);
      return r.size() == count && r.back().Complete() &&
             (images < 0 || r.back().images.size() == static_cast<size_t>(images));
    });
  }

  // The name on sidebar slot k and whether exactly its own cells are reversed.
  static std::string SlotName(const Program& p, int k) {
    std::string s = p.Text(5, 2 * k + 2, 15);
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }
  static std::string ReverseFaults(const Program& p, int slot, size_t len) {
    std::ostringstream err;
    const int row = 2 * slot + 2;
    for (int x = 1; x < 20; ++x) {
      const bool want = x >= 5 && x < 5 + static_cast<int>(len);
      if (p.CellAt(x, row).reverse != want) err << "(" << x << "," << row << ") reverse " << !want << "; ";
    }
    return err.str();
  }
  // The sidebar shows exactly `window`, one name per slot, with slot `selected`
  // reversed.
  static bool SidebarShows(const Program& p, const std::vector<std::string>& window, int selected) {
    for (size_t k = 0; k < window.size(); ++k)
      if (SlotName(p, static_cast<int>(k)) != window[k]) return false;
    return ReversedSlots(p, kRows) == std::vector<int>{selected};
  }
  // Slots whose name is shown in reverse video.
  static std::vector<int> ReversedSlots(const Program& p, int rows) {
    std::vector<int> out;
    for (int k = 0; 2 * k + 2 < rows - 1; ++k)
      if (p.CellAt(5, 2 * k + 2).reverse) out.push_back(k);
    return out;
  }

  FixtureTree tree_;
};

TEST_F(ChatE2eTest, ContactsInByteOrderWithTheSelectionReversed) {
  for (const char* name : {"carol", "bob", ".cache", "Amy"}) AddConversation(tree_, name);
  tree_.Write(UserDir("notes.txt"), "not a contact");
  tree_.MakeDir("elsewhere");
  std::filesystem::create_directory_symlink(tree_.PathOf("elsewhere"), tree_.PathOf(UserDir("linked")));

  auto p = StartShown(tree_, ".cache");
  ASSERT_TRUE(p);
  const std::vector<std::string> order = {".cache", "Amy", "bob", "carol"};
  // Each press of Ctrl+J moves the reversed name one slot down; the fifth wraps.
  for (size_t sel = 0; sel <= order.size(); ++sel) {
    SCOPED_TRACE("selection " + std::to_string(sel));
    const size_t want = sel % order.size();
    if (sel > 0) p->SendKeys(keys::kCtrlJ);
    ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, order, static_cast<int>(want)); }))
        << p->ScreenDump();
    for (size_t k = 0; k < order.size(); ++k) {
      EXPECT_EQ(SlotName(*p, static_cast<int>(k)), order[k]);
      // Tabs show as blanks before the name; only the name itself is reversed.
      EXPECT_EQ(p->Text(1, 2 * static_cast<int>(k) + 2, 4), "    ");
      EXPECT_EQ(ReverseFaults(*p, static_cast<int>(k), k == want ? order[k].size() : 0), "")
          << p->ScreenDump();
    }
    EXPECT_EQ(SlotName(*p, 4), "");
  }
  EXPECT_FALSE(p->Find("notes.txt"));
  EXPECT_FALSE(p->Find("linked"));
  // Blank rows between the names.
  for (int y : {1, 3, 5, 7, 9}) EXPECT_EQ(p->Text(1, y, 19), Blank(19)) << "row " << y;
  // The avatars of the four contacts, none of which has a picture, are tried in order.
  ASSERT_TRUE(WaitRedraws(*p, 2, order.size() + 1)) << Describe(Redraws(*p));
  const Redraw last = RedrawsOf(Redraws(*p), 2).back();
  std::string want_text;
  for (const auto& name : order)
    want_text += "Error loading image: open ./configs/servers/default/users/" + name +
                 "/icon.png: no such file or directory\n";
  EXPECT_EQ(last.text, want_text);
}

TEST_F(ChatE2eTest, CtrlJAndCtrlKWrapAroundAndLoadEachConversation) {
  const std::vector<std::string> names = {"c0", "c1", "c2", "c3", "c4"};
  for (const auto& n : names) AddConversation(tree_, n, {Said(n, "hello from " + n)});
  auto p = StartShown(tree_, "c0");
  ASSERT_TRUE(p);
  struct Step {
    std::string_view key;
    int selected;
  };
  const Step steps[] = {{"", 0},           {keys::kCtrlK, 4}, {keys::kCtrlK, 3}, {keys::kCtrlJ, 4},
                        {keys::kCtrlJ, 0}, {keys::kCtrlJ, 1}, {keys::kCtrlK, 0}, {keys::kCtrlK, 4}};
  for (const Step& s : steps) {
    SCOPED_TRACE("to " + std::to_string(s.selected));
    p->SendKeys(s.key);
    const std::string& name = names[static_cast<size_t>(s.selected)];
    const std::string body = "hello from " + name;
    ASSERT_TRUE(p->WaitFor([&] {
      // The contact's own message: its header in cyan under the name as stored.
      return SidebarShows(*p, names, s.selected) &&
             p->Text(kChatBody, 2, static_cast<int>(body.size()) + 1) == body + " " &&
             p->Text(kChatBody, 1, static_cast<int>(name.size()) + 2) == name + " (" &&
             p->CellAt(kChatBody, 1).fg == kCyan;
    })) << p->ScreenDump();
  }
  EXPECT_FALSE(p->Status());
}

TEST_F(ChatE2eTest, WindowOfThirtyContactsFollowsTheSelection) {
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "c%02d", i);
    names.push_back(buf);
    AddConversation(tree_, buf);
  }
  auto p = StartShown(tree_, "c00");
  ASSERT_TRUE(p);
  struct Step {
    int presses;  // Ctrl+J presses sent in one write (negative: Ctrl+K)
    int selected, first, slot;
  };
  // 24 rows: a window of 11 contacts with the selection in slot 5 away from the ends.
  const Step steps[] = {{0, 0, 0, 0},     {20, 20, 15, 5}, {9, 29, 19, 10}, {1, 0, 0, 0},
                        {-1, 29, 19, 10}, {-5, 24, 19, 5}, {-1, 23, 18, 5}};
  size_t sidebar_redraws = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE("selection " + std::to_string(s.selected));
    std::string typed;
    for (int i = 0; i < std::abs(s.presses); ++i) typed += s.presses > 0 ? keys::kCtrlJ : keys::kCtrlK;
    p->SendKeys(typed);
    sidebar_redraws += static_cast<size_t>(std::abs(s.presses));
    const std::vector<std::string> window(names.begin() + s.first, names.begin() + s.first + 11);
    ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, window, s.slot); })) << p->ScreenDump();
    // The avatars tried are those of the window, from its first contact down.
    ASSERT_TRUE(WaitRedraws(*p, 2, sidebar_redraws)) << Describe(Redraws(*p));
    std::string want;
    for (int k = 0; k < 11; ++k)
      want += "Error loading image: open ./configs/servers/default/users/" +
              names[static_cast<size_t>(s.first + k)] + "/icon.png: no such file or directory\n";
    // Waited for whole: a redraw's error lines can arrive in pieces.
    EXPECT_TRUE(p->WaitFor([&] { return RedrawsOf(Redraws(*p), 2).back().text == want; }))
        << RedrawsOf(Redraws(*p), 2).back().text;
  }
}

TEST_F(ChatE2eTest, NoContactsAndTheProgramRunsOn) {
  tree_.MakeDir(FixtureTree::kUsersDir);
  AddPicture(tree_, "configs/icon.png", MakePicture(4, 4, 1));
  auto p = StartShown(tree_, "No Contacts");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Text(1, 1, 19), "No Contacts" + Blank(8));
  for (int y = 2; y < kRows - 1; ++y) EXPECT_EQ(p->Text(1, y, 19), Blank(19)) << "row " << y;
  // Selection keys do nothing; Enter stores nothing and keeps the text.
  p->SendKeys(std::string(keys::kCtrlJ) + std::string(keys::kCtrlK) + "kept words");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 11) == "kept words "; })) << p->ScreenDump();
  p->SendKeys(keys::kEnter);
  p->SendKeys(" still");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 17) == "kept words still "; })) << p->ScreenDump();
  EXPECT_FALSE(p->Status());
  // One redraw of each panel at start, none with an avatar: with no contacts the
  // selection keys and Enter redraw nothing.
  ASSERT_TRUE(WaitRedraws(*p, 23, 1, 0)) << Describe(Redraws(*p));
  const auto redraws = Redraws(*p);
  EXPECT_EQ(RedrawsOf(redraws, 2).size(), 1u) << Describe(redraws);
  for (const Redraw& r : redraws) {
    EXPECT_TRUE(IsDeleteCommand(r.command, r.column)) << Printable(r.command);
    EXPECT_TRUE(r.images.empty());
  }
  EXPECT_TRUE(std::filesystem::is_empty(tree_.PathOf(FixtureTree::kUsersDir)));
  p->SendKeys(keys::kCtrlQ);
  auto st = p->WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(ChatE2eTest, DeleteCommandsAndAvatarsCarryTheScaledPixels) {
  // Sidebar: 30 x 30 whatever the proportions. Chat panel, cells of 10 x 20 px: a
  // height of 40 px and the width from the picture's proportions.
  const Picture amy = MakePicture(60, 40, 1), bob = MakePicture(20, 50, 2), own = MakePicture(30, 20, 3);
  AddConversation(tree_, "amy", {Said("amy", "hi"), Said("You", "hello amy"), Said("AMY", "shouting")});
  AddConversation(tree_, "bob", {Said("You", "hello bob"), Said("bob", "hi")});
  AddIcon(tree_, "amy", amy);
  AddIcon(tree_, "bob", bob);
  AddPicture(tree_, "configs/icon.png", own);
  auto p = StartShown(tree_, "amy");
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitRedraws(*p, 23, 1, 3)) << Describe(Redraws(*p));

  struct Want {
    int row, col;
    const Picture* pic;
    int width, height;
  };
  auto check = [&](const Redraw& r, int column, const std::vector<Want>& want) {
    SCOPED_TRACE("redraw of column " + std::to_string(column));
    EXPECT_TRUE(IsDeleteCommand(r.command, column)) << Printable(r.command);
    EXPECT_EQ(r.text, "");
    ASSERT_EQ(r.images.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("avatar " + std::to_string(i));
      const Transmission& t = r.images[i];
      const Want& w = want[i];
      EXPECT_EQ(t.row, w.row);
      EXPECT_EQ(t.col, w.col);
      const auto size = AnnouncedSize(t);
      ASSERT_TRUE(size) << Printable(t.first_control);
      EXPECT_EQ(*size, std::pair(w.width, w.height));
      EXPECT_EQ(DecodedPayload(t), Scaled(*w.pic, w.width, w.height));
      EXPECT_EQ(
          Printable(t.raw, 1u << 20),
          Printable(CanonicalTransmission(t.row, t.col, size->first, size->second, t.payload), 1u << 20));
    }
  };

  auto redraws = Redraws(*p);
  // At start: the sidebar (delete, its avatars) before the chat panel.
  ASSERT_EQ(redraws.size(), 2u) << Describe(redraws);
  check(redraws[0], 2, {{3, 2, &amy, 30, 30}, {5, 2, &bob, 30, 30}});
  // A contact's message under any letter case takes the contact's picture.
  check(redraws[1], 23, {{2, 23, &amy, 60, 40}, {5, 23, &own, 60, 40}, {8, 23, &amy, 60, 40}});
  ASSERT_TRUE(p->WaitFor([&] {
    return p->Text(kChatBody, 7, 5) == "AMY (" && p->CellAt(kChatBody, 7).fg == kCyan;
  })) << p->ScreenDump();

  p->SendKeys(keys::kCtrlJ);
  ASSERT_TRUE(WaitRedraws(*p, 23, 2, 2)) << Describe(Redraws(*p));
  redraws = Redraws(*p);
  ASSERT_EQ(redraws.size(), 4u) << Describe(redraws);
  check(redraws[2], 2, {{3, 2, &amy, 30, 30}, {5, 2, &bob, 30, 30}});
  check(redraws[3], 23, {{2, 23, &own, 60, 40}, {5, 23, &bob, 16, 40}});
}

TEST_F(ChatE2eTest, MissingAvatarsArePrintedAndTheNamesStillShown) {
  AddConversation(tree_, "amy", {Said("amy", "hi"), Said("You", "hello")});
  AddConversation(tree_, "bob");
  AddIcon(tree_, "bob", MakePicture(8, 8, 2));
  auto p = StartShown(tree_, "amy");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor([&] {
    return SlotName(*p, 1) == "bob" && p->Text(kChatBody, 1, 5) == "amy (" &&
           p->Text(kChatBody, 5, 6) == "hello ";
  })) << p->ScreenDump();
  ASSERT_TRUE(WaitRedraws(*p, 23, 1, 0)) << Describe(Redraws(*p));
  const auto redraws = Redraws(*p);
  ASSERT_EQ(redraws.size(), 2u) << Describe(redraws);
  EXPECT_EQ(
      redraws[0].text,
      "Error loading image: open ./configs/servers/default/users/amy/icon.png: no such file or directory\n");
  ASSERT_EQ(redraws[0].images.size(), 1u);
  EXPECT_EQ(redraws[0].images[0].row, 5);
  EXPECT_EQ(
      redraws[1].text,
      "Error loading image: open ./configs/servers/default/users/amy/icon.png: no such file or directory\n"
      "Error loading image: open ./configs/icon.png: no such file or directory\n");
  // The errors went to standard output, not onto the screen.
  EXPECT_FALSE(p->Find("Error"));
}

TEST_F(ChatE2eTest, HeadersInTheirColoursWithTheStoredTime) {
  AddConversation(
      tree_, "amy",
      {Said("amy", "from amy", "2024-11-05T18:42:07+02:00"), Said("You", "from me", "2024-11-06T07:05:59Z"),
       Said("carol", "a third name", "2024-12-31T23:59:00.5-08:00"), Said("Amy", "again", "yesterday")});
  auto p = StartShown(tree_, "amy");
  ASSERT_TRUE(p);
  struct Header {
    int row;
    std::string text, body;
    int colour;
  };
  const Header headers[] = {
      {1, "amy (2024-11-05 18:42):", "from amy", kCyan},
      {4, "You (2024-11-06 07:05):", "from me", kYellow},
      {7, "You (2024-12-31 23:59):", "a third name", kYellow},
      {10, "Amy (0001-01-01 00:00):", "again", kCyan},
  };
  ASSERT_TRUE(p->WaitFor([&] {
    for (const Header& h : headers)
      if (p->Text(kChatBody, h.row, static_cast<int>(h.text.size())) != h.text ||
          p->Text(kChatBody, h.row + 1, static_cast<int>(h.body.size())) != h.body)
        return false;
    return true;
  })) << p->ScreenDump();
  for (const Header& h : headers) {
    SCOPED_TRACE(h.text);
    const int len = static_cast<int>(h.text.size());
    EXPECT_EQ(p->Text(kChatText, h.row, len + 6), Blank(5) + h.text + " ");
    EXPECT_EQ(p->Text(kChatText, h.row + 1, static_cast<int>(h.body.size()) + 6), Blank(5) + h.body + " ");
    for (int x = kChatBody; x < kChatBody + len; ++x)
      EXPECT_EQ(p->CellAt(x, h.row).fg, h.colour) << "column " << x;
    // The colour ends with the header: the blanks before it, the cell after it and
    // the body are in the default colour.
    EXPECT_EQ(p->CellAt(kChatBody - 1, h.row).fg, -1);
    EXPECT_EQ(p->CellAt(kChatBody + len, h.row).fg, -1);
    EXPECT_EQ(p->CellAt(kChatBody, h.row + 1).fg, -1);
    EXPECT_EQ(p->Text(kChatText, h.row + 2, 57), Blank(57));
  }
}

TEST_F(ChatE2eTest, InvalidBase64IsSkippedWithItsLogLine) {
  AddConversation(tree_, "amy", {Said("amy", "first"), Raw("amy", "aGVsbG8*"), Said("You", "third")});
  AddPicture(tree_, "configs/icon.png", MakePicture(10, 10, 3));
  AddIcon(tree_, "amy", MakePicture(10, 10, 1));
  auto p = StartShown(tree_, "amy");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor([&] {
    return p->Text(kChatBody, 5, 6) == "third " && p->Text(kChatBody, 2, 6) == "first ";
  })) << p->ScreenDump();
  EXPECT_EQ(p->Text(kChatBody, 1, 5), "amy (");
  EXPECT_EQ(p->Text(kChatBody, 2, 6), "first ");
  EXPECT_EQ(p->Text(kChatBody, 4, 5), "You (");
  EXPECT_EQ(p->Text(kChatText, 7, 57), Blank(57));
  ASSERT_TRUE(p->WaitFor([&] { return CountLogs(*p, "Error decoding message") == 1; })) << p->Stderr();
  EXPECT_THAT(LogTexts(p->Stderr()),
              ::testing::Contains("Error decoding message: illegal base64 data at input byte 7"));
  // The third message's avatar stands beside its own header, on terminal row 5.
  ASSERT_TRUE(WaitRedraws(*p, 23, 1, 2)) << Describe(Redraws(*p));
  const Redraw chat = RedrawsOf(Redraws(*p), 23).back();
  EXPECT_EQ(chat.images[0].row, 2);
  EXPECT_EQ(chat.images[1].row, 5);
  // Every redraw logs it again.
  p->SendKeys(keys::kCtrlJ);
  ASSERT_TRUE(p->WaitFor([&] { return CountLogs(*p, "Error decoding message") == 2; })) << p->Stderr();
}

// ---------------------------------------------------------------------------
// Sending.

// Seconds since the epoch of an RFC 3339 UTC time "yyyy-mm-ddThh:mm:ssZ".
time_t ParseUtc(const std::string& ts) {
  std::tm tm{};
  std::sscanf(ts.c_str(), "%d-%d-%dT%d:%d:%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
              &tm.tm_sec);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return timegm(&tm);
}

TEST_F(ChatE2eTest, SendingStoresTheWrittenFormAndShowsTheMessage) {
  struct Case {
    const char* name;
    bool existing;  // a conversation file with one message is there before
    std::vector<Typing> typed;
    std::string content;             // the base64 stored
    std::vector<std::string> shown;  // the new message's body lines in the panel
  };
  const Case cases[] = {
      {"hello", false, {{"hello", "hello", ""}}, "aGVsbG8K", {Blank(5) + "hello"}},
      {"hello to a conversation", true, {{"hello", "hello", ""}}, "aGVsbG8K", {Blank(5) + "hello"}},
      {"two lines with Alt+Enter",
       false,
       {{"one", "one", ""}, {std::string(keys::kAltEnter), "one", ""}, {"two", "one", "two"}},
       "b25lCnR3bwo=",
       {Blank(5) + "one", Blank(5) + "two"}},  // every line under the body's first character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    std::vector<Msg> before;
    tree.MakeDir(UserDir("amy"));
    const std::string file = UserDir("amy") + "/messages.json";
    if (c.existing) {
      before.push_back(Said("amy", "hi there"));
      tree.Write(file, WrittenForm(before));
    }
    auto p = StartShown(tree, "amy");
    ASSERT_TRUE(p);
    Type(*p, c.typed);
    const int header_row = 1 + 3 * static_cast<int>(before.size());
    // time() may lag the clock the program reads by a tick; take that clock.
    auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    const time_t t0 = now();
    p->SendKeys(keys::kEnter);
    ASSERT_TRUE(p->WaitFor([&] {
      return p->Text(kChatBody, header_row, 5) == "You (" && InputShows(*p, "") &&
             p->Text(kChatText, header_row + 1, 57).starts_with(c.shown[0]);
    })) << p->ScreenDump();
    const time_t t1 = now();

    const std::string stored = tree.Read(file);
    std::smatch m;
    static const std::regex kTs(
        R"re("timestamp": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"\n        \}\n    \]\n\}$)re");
    ASSERT_TRUE(std::regex_search(stored, m, kTs)) << stored;
    const std::string ts = m[1];
    EXPECT_GE(ParseUtc(ts), t0);
    EXPECT_LE(ParseUtc(ts), t1);
    std::vector<Msg> after = before;
    after.push_back({"You", c.content, ts, "amy", ""});
    EXPECT_EQ(stored, WrittenForm(after));

    // The panel shows the new message with the time it was stored at.
    const std::string header = "You (" + ts.substr(0, 10) + " " + ts.substr(11, 5) + "):";
    EXPECT_EQ(p->Text(kChatBody, header_row, static_cast<int>(header.size())), header);
    EXPECT_EQ(p->CellAt(kChatBody, header_row).fg, kYellow);
    for (size_t i = 0; i < c.shown.size(); ++i) {
      const int row = header_row + 1 + static_cast<int>(i);
      EXPECT_EQ(p->Text(kChatText, row, 57), c.shown[i] + Blank(57 - static_cast<int>(c.shown[i].size())))
          << "row " << row;
    }
    EXPECT_EQ(p->Text(kChatText, header_row + 1 + static_cast<int>(c.shown.size()), 57), Blank(57));
    if (c.existing) {
      EXPECT_EQ(p->Text(kChatBody, 2, 9), "hi there ");
    }
    // The input is empty again (waited for above), and what is typed next starts
    // at its first cell.
    Type(*p, {{"z", "z", ""}});
    EXPECT_EQ(CountLogs(*p, "Error storing message"), 0u) << p->Stderr();
    EXPECT_EQ(CountLogs(*p, "Error decoding message"), 0u) << p->Stderr();
  }
}

// ---------------------------------------------------------------------------
// Every script on screen: wide characters, emoji and combining marks.

// Every frame line in its column on every row, and the corners: the sidebar
// (columns 0 and 20), the chat panel and the input line (21 and 79).
std::string FrameFaults(const Program& p) {
  std::ostringstream err;
  auto expect = [&](int x, int y, const char* want) {
    if (p.CellAt(x, y).chars != want) err << "(" << x << "," << y << ") '" << p.CellAt(x, y).chars << "'; ";
  };
  for (int y = 1; y < kRows - 1; ++y) {
    expect(0, y, "\u2502");
    expect(20, y, "\u2502");
    if (y != kRows - 5 && y != kRows - 4) {
      expect(21, y, "\u2502");
      expect(79, y, "\u2502");
    }
  }
  for (auto [x0, y0, x1, y1] : {std::array{0, 0, 20, kRows - 1}, std::array{21, 0, 79, kRows - 5},
                                std::array{21, kRows - 4, 79, kRows - 1}}) {
    expect(x0, y0, "\u250C");
    expect(x1, y0, "\u2510");
    expect(x0, y1, "\u2514");
    expect(x1, y1, "\u2518");
    for (int x = x0 + 1; x < x1; ++x) expect(x, y1, "\u2500");
  }
  return err.str();
}

TEST_F(ChatE2eTest, WideAndCombinedTextKeepsEveryFrameWhole) {
  const std::string zoe = "zoe\u0308";  // e and a combining diaeresis: three cells
  const std::string tenCjk = "\u4E00\u4E8C\u4E09\u56DB\u4E94\u516D\u4E03\u516B\u4E5D\u5341";
  const std::string lee = "\u674E\u5C0F\u9F99";
  const std::string emoji = "\u2764\uFE0F \U0001F1EB\U0001F1F7 \U0001F44D\U0001F3FD "
                            "\U0001F468\u200D\U0001F469\u200D\U0001F467 cafe\u0301";
  std::string wrapping = "a";
  for (int i = 0; i < 30; ++i) wrapping += "\u4F60";
  AddConversation(tree_, zoe, {Said(zoe, emoji), Said("You", "\u4F60\u597D"), Said(zoe, wrapping + "z")});
  AddConversation(tree_, tenCjk);
  AddConversation(tree_, lee, {Said(lee, "\u4F60\u597D \U0001F44D")});
  auto p = Start(tree_);
  ASSERT_TRUE(p);
  auto at = [&](const std::string& text) { return p->Find(text).value_or(std::pair{-1, -1}); };
  // Every frame whole on every row is part of each state waited for; an update
  // arrives row by row and may come in pieces, so that also waits for its last row.
  auto whole = [&] { return FrameFaults(*p).empty(); };
  ASSERT_TRUE(p->WaitFor([&] {
    return at(lee) == std::pair{5, 6} && at("z ") == std::pair{kChatBody + 10, 9} && whole();
  })) << p->ScreenDump() << FrameFaults(*p);

  // The sidebar: each name from the fifth cell; the long one cut at 15 cells, before
  // its eighth character, with a blank; the selection reversed over its own cells.
  EXPECT_EQ(p->Text(5, 2, 4), zoe + " ");
  EXPECT_EQ(p->CellAt(5, 6).width, 2);
  EXPECT_EQ(p->Text(5, 4, 15), tenCjk.substr(0, 7 * 3) + " ");
  for (int x = 1; x < 20; ++x) EXPECT_EQ(p->CellAt(x, 2).reverse, x >= 5 && x < 8) << "column " << x;

  // The chat panel. The emulator draws the heart over one cell, and the skin tone
  // and the family as several characters; each cluster still has its two cells and
  // the text after it stands where it belongs.
  EXPECT_EQ(p->CellAt(kChatBody, 2).chars, "\u2764\uFE0F");
  EXPECT_EQ(at("cafe\u0301 "), (std::pair{kChatBody + 12, 2}));
  EXPECT_EQ(at("\u4F60\u597D"), (std::pair{kChatBody, 5}));
  // The wide body broken between characters in the body's 52 cells: "a" and 25
  // wide characters (51 cells), then under the body's first character the other 5
  // and "z".
  EXPECT_EQ(p->Text(kChatBody + 49, 8, 3), "\u4F60 ");
  EXPECT_EQ(p->Text(kChatText, 9, 17), Blank(5) + "\u4F60\u4F60\u4F60\u4F60\u4F60z ");

  // Typed: the editor takes whole clusters; Backspace removes e with its accent.
  const std::string typed = "\u4F60\u597D \U0001F44D e\u0301";
  p->SendKeys(typed);
  ASSERT_TRUE(p->WaitFor([&] { return at(typed) == std::pair{kChatText, 21} && whole(); }))
      << p->ScreenDump() << FrameFaults(*p);
  p->SendKeys(keys::kBackspace);
  p->SendKeys("x");
  ASSERT_TRUE(p->WaitFor([&] { return at("\U0001F44D x ") == std::pair{kChatText + 5, 21} && whole(); }))
      << p->ScreenDump() << FrameFaults(*p);

  // Sent: stored exactly as typed, shown as the last message.
  p->SendKeys(keys::kEnter);
  const std::string sent = "\u4F60\u597D \U0001F44D x";
  ASSERT_TRUE(p->WaitFor([&] { return at(sent).second > 8 && p->Text(kChatText, 21, 3) == "   " && whole(); }))
      << p->ScreenDump() << FrameFaults(*p);
  EXPECT_THAT(tree_.Read(UserDir(zoe) + "/messages.json"), ::testing::HasSubstr(base64::Encode(sent + "\n")));

  // Down the list: the CJK names selected in turn, their conversations shown.
  p->SendKeys(keys::kCtrlJ);
  p->SendKeys(keys::kCtrlJ);
  ASSERT_TRUE(p->WaitFor([&] {
    return p->CellAt(5, 6).reverse && at("\u4F60\u597D \U0001F44D").second == 2 && whole();
  })) << p->ScreenDump() << FrameFaults(*p);
  for (int x = 1; x < 20; ++x) EXPECT_EQ(p->CellAt(x, 6).reverse, x >= 5 && x < 11) << "column " << x;
}

// Long bodies break between words in the body's 52 cells (57 less the avatar's
// gap), every row under the body's first character; the next message's header
// follows the last row.
TEST_F(ChatE2eTest, LongBodiesBreakBetweenWordsUnderTheBodysFirstCharacter) {
  const std::string ni = "\u4F60", jie = "\u754C";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> rows;  // from the body's first column
  };
  const Case cases[] = {
      {"words",
       "The quick brown fox jumps over the lazy dog while the cat sleeps soundly in the warm afternoon sun",
       {"The quick brown fox jumps over the lazy dog while", "the cat sleeps soundly in the warm afternoon sun"}},
      {"a long URL breaks after its slashes",
       "see https://example.com/some/where/over/the/rainbow/way/up/high/and/the/dreams",
       {"see https://example.com/some/where/over/the/rainbow/", "way/up/high/and/the/dreams"}},
      {"CJK between characters", times(ni, 30), {times(ni, 26), times(ni, 4)}},
      {"mixed", "chat " + times(ni, 22) + " with " + times(jie, 3),
       {"chat " + times(ni, 22) + " ", "with " + times(jie, 3)}},
      {"a word longer than the row is cut at its end", "x " + std::string(60, 'w'),
       {"x", std::string(52, 'w'), std::string(8, 'w')}},
      {"a line of exactly the width", std::string(52, 'a'), {std::string(52, 'a')}},
      {"each line of a body", "first line\n" + std::string(55, 'b'),
       {"first line", std::string(52, 'b'), "bbb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    AddConversation(tree, "amy", {Said("amy", c.body), Said("You", "next")});
    auto p = StartShown(tree, "amy");
    ASSERT_TRUE(p);
    const int next = 2 + static_cast<int>(c.rows.size()) + 1;  // the second header's row
    ASSERT_TRUE(p->WaitFor([&] { return p->Text(kChatBody, next, 5) == "You ("; })) << p->ScreenDump();
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const int row = 2 + static_cast<int>(i);
      const std::string& want = c.rows[i];
      // Every cell of the row: the gap, the text, blanks to the panel's edge.
      const std::string got = p->Text(kChatText, row, 57);
      EXPECT_EQ(got.substr(0, 5 + want.size()), Blank(5) + want) << "row " << row;
      EXPECT_EQ(got.find_first_not_of(' ', 5 + want.size()), std::string::npos) << "row " << row << ": " << got;
    }
    EXPECT_EQ(p->Text(kChatText, next - 1, 57), Blank(57));
  }
}

TEST_F(ChatE2eTest, StandardOutputToAFileLeavesTheChatPanelEmpty) {
  AddConversation(tree_, "amy", {Said("amy", "one"), Said("You", "two"), Said("amy", "three")});
  Options o;
  o.stdout_mode = StdoutMode::kFile;
  o.stdout_file = tree_.PathOf("stdout.bin");
  auto p = StartShown(tree_, "amy", o);
  ASSERT_TRUE(p);
  const std::string kProbe = "Error getting terminal cell size: inappropriate ioctl for device";
  ASSERT_TRUE(p->WaitFor([&] { return CountLogs(*p, kProbe) == 3; })) << p->Stderr();
  // A redraw (Ctrl+J with one contact reloads and redraws both panels) logs once
  // more per message.
  p->SendKeys(keys::kCtrlJ);
  ASSERT_TRUE(p->WaitFor([&] { return CountLogs(*p, kProbe) == 6; })) << p->Stderr();
  p->SendKeys("x");
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(22, 21, 2) == "x "; })) << p->ScreenDump();
  for (int y = 1; y < kRows - 5; ++y)
    EXPECT_EQ(p->Text(22, y, 57), Blank(57)) << "row " << y << "\n" << p->ScreenDump();
  EXPECT_EQ(LogTexts(p->Stderr()), std::vector<std::string>(6, kProbe));
  EXPECT_EQ(RedrawsOf(ParseRedraws(p->Stdout()), 23).size(), 2u);
}

// ---------------------------------------------------------------------------
// Avatars beside their own headers, and never outside the chat panel.

// The terminal rows (1-based) of the headers in the chat panel, top down, with
// the writer's name as shown.
std::vector<std::pair<int, std::string>> HeaderRows(const Program& p, int rows) {
  std::vector<std::pair<int, std::string>> out;
  for (int y = 1; y <= rows - 6; ++y) {
    const int fg = p.CellAt(kChatBody, y).fg;
    if (fg != kCyan && fg != kYellow) continue;
    std::string writer = p.Text(kChatBody, y, 3);
    out.emplace_back(y + 1, writer);
  }
  return out;
}

// "a" and n two-cell characters: with the five tabs, 2 x 57 cells for n = 54, which
// take three rows of 57, since a wide character never straddles two rows.
std::string WideBody(int n) {
  std::string s = "a";
  for (int i = 0; i < n; ++i) s += "\u4F60";
  return s;
}

TEST_F(ChatE2eTest, ChatAvatarsStandBesideTheirHeadersInsideThePanel) {
  const Picture amy = MakePicture(20, 20, 1), own = MakePicture(20, 20, 3);
  std::vector<Msg> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(Said(i % 2 ? "You" : "amy", "m" + std::to_string(i)));
  std::vector<Msg> mixed = ten;
  mixed[3] = Said("You", "first line\nsecond line");
  mixed[5] = Raw("amy", "not base64!");
  mixed[7] = Said("You", std::string(70, 'w'));  // wraps at the panel's width
  struct Case {
    const char* name;
    std::vector<Msg> msgs;
    int rows = kRows;
    int resize_rows = 0;     // then resized to this height, when set
    std::vector<int> exact;  // the rows expected, when given
  };
  const Case cases[] = {
      {"five that fit", {ten.begin(), ten.begin() + 5}, kRows, 0, {2, 5, 8, 11, 14}},
      {"fits with a multi-line, a skipped and a wrapped body",
       {Said("amy", "m0"), Said("You", "one\ntwo"), Raw("amy", "@@@@"), Said("You", std::string(70, 'w')),
        Said("amy", "m4")},
       kRows,
       0,
       {2, 5, 9, 13}},
      {"a body of wide characters wraps into a third row",
       {Said("amy", "m0"), Said("You", WideBody(54)), Said("amy", "m2")},
       kRows,
       0,
       {2, 5, 10}},
      {"ten, taller than the panel", ten, kRows, 0, {}},
      {"ten with a multi-line, a skipped and a wrapped body", mixed, kRows, 0, {}},
      {"ten on a taller screen", ten, 30, 0, {}},
      {"ten, then the screen grows", ten, kRows, 30, {}},
      {"ten, then the screen shrinks", ten, 30, 14, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    AddConversation(tree, "amy", c.msgs);
    AddIcon(tree, "amy", amy);
    AddPicture(tree, "configs/icon.png", own);
    Options o;
    o.rows = c.rows;
    auto p = Start(tree, o);
    ASSERT_TRUE(p);
    const std::string last_body = base64::Decode(c.msgs.back().content).first;
    int rows = c.rows;
    size_t chat_redraws = 1;
    auto shown = [&] { return p->Find(last_body).has_value() && p->CellAt(21, rows - 5).chars == "\u2514"; };
    ASSERT_TRUE(p->WaitFor(shown)) << p->ScreenDump();
    if (c.resize_rows) {
      ASSERT_TRUE(WaitRedraws(*p, 23, 1));
      rows = c.resize_rows;
      p->Resize(kCols, rows);
      chat_redraws = 2;
      ASSERT_TRUE(p->WaitFor(shown)) << p->ScreenDump();
    }

    // Expected from the screen: every header whose two-row avatar fits inside the
    // text area (terminal rows 2 to rows - 5), with its writer's picture.
    std::vector<int> want_rows, got_rows;
    std::vector<std::string> want_pixels;
    const bool settled = p->WaitFor([&] {
      auto r = RedrawsOf(Redraws(*p), 23);
      if (r.size() != chat_redraws || !r.back().Complete()) return false;
      want_rows.clear();
      want_pixels.clear();
      for (auto& [row, writer] : HeaderRows(*p, rows)) {
        if (row + 1 > rows - 5) continue;
        want_rows.push_back(row);
        want_pixels.push_back(Scaled(writer == "amy" ? amy : own, 40, 40));
      }
      got_rows.clear();
      for (const Transmission& t : r.back().images) got_rows.push_back(t.row);
      return got_rows == want_rows;
    });
    EXPECT_TRUE(settled) << "avatars at " << ::testing::PrintToString(got_rows) << ", headers at "
                         << ::testing::PrintToString(want_rows) << "\n"
                         << p->ScreenDump();
    EXPECT_GE(want_rows.size(), 2u) << p->ScreenDump();
    if (!c.exact.empty()) {
      EXPECT_EQ(got_rows, c.exact);
    }
    const Redraw chat = RedrawsOf(Redraws(*p), 23).back();
    ASSERT_EQ(chat.images.size(), want_pixels.size());
    for (size_t i = 0; i < chat.images.size(); ++i) {
      const Transmission& t = chat.images[i];
      EXPECT_EQ(t.col, 23);
      EXPECT_GE(t.row, 2);
      EXPECT_LE(t.row + 1, rows - 5);
      EXPECT_EQ(AnnouncedSize(t), std::pair(40, 40));
      EXPECT_TRUE(t.restored);
      EXPECT_TRUE(DecodedPayload(t) == want_pixels[i])
          << "avatar " << i << " at row " << t.row << " is not its writer's";
    }
  }
}

// ---------------------------------------------------------------------------
// A message that cannot be stored goes back into the input line.

TEST_F(ChatE2eTest, AFailedStoreIsLoggedAndTheTextComesBack) {
  struct Case {
    const char* name;
    std::vector<Typing> typed;  // the last step's input is what comes back
  };
  const Case cases[] = {
      {"one line", {{"keep me", "keep me", ""}}},
      {"two lines",
       {{"keep", "keep", ""}, {std::string(keys::kAltEnter), "keep", ""}, {"me too", "keep", "me too"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    // The conversation file is a directory: it can be neither read nor replaced.
    tree.MakeDir(UserDir("Bob") + "/messages.json");
    auto p = StartShown(tree, "Bob");
    ASSERT_TRUE(p);
    ASSERT_TRUE(WaitRedraws(*p, 23, 1));
    Type(*p, c.typed);
    p->SendKeys(keys::kEnter);
    ASSERT_TRUE(p->WaitFor([&] { return CountLogs(*p, "Error storing message: ") == 1; })) << p->Stderr();
    EXPECT_THAT(LogTexts(p->Stderr()),
                ::testing::Contains(StartsWith("Error storing message: error reading chat file: ")));
    // The chat panel is redrawn as after any send, and the text is back. Tab, handled
    // after Enter, shows the profile panel: once it shows, so does what Enter left.
    ASSERT_TRUE(WaitRedraws(*p, 23, 2, 0)) << Describe(Redraws(*p));
    // The reason is the input panel's title, in red, cut between words with "…" to
    // fit the frame (55 cells from column 23), until the next key.
    const int titleRow = kRows - 4;
    ASSERT_TRUE(p->WaitFor([&] { return p->Text(23, titleRow, 26) == " error reading chat file: "; }))
        << p->ScreenDump();
    const std::string title = p->Text(23, titleRow, 55);
    EXPECT_EQ(title.substr(0, title.find(" \u2500")), " error reading chat file: open configs/servers/\u2026") << title;
    EXPECT_EQ(p->CellAt(24, titleRow).fg, 1);
    EXPECT_EQ(p->CellAt(78, titleRow).chars, "\u2500");
    p->SendKeys(keys::kTab);
    const Typing& last = c.typed.back();
    ASSERT_TRUE(p->WaitFor([&] { return p->Find(" Profile ") && InputShows(*p, last.first, last.second); }))
        << p->ScreenDump();
    EXPECT_EQ(p->Text(23, titleRow, 21), " Type your message: \u2500");
    EXPECT_EQ(p->CellAt(24, titleRow).fg, -1);
    for (int y = 1; y < kRows - 5; ++y) EXPECT_EQ(p->Text(22, y, 32), Blank(32)) << "row " << y;
    EXPECT_TRUE(std::filesystem::is_empty(tree.PathOf(UserDir("Bob") + "/messages.json")));
    EXPECT_FALSE(p->Status());
  }
}

// Once the screen is taken over it is never scrolled, cleared or shifted by line
// insertion: each of those also moves or removes the avatars drawn around the
// console's text. Sending into a conversation taller than the panel, moving the
// selection and resizing all make the console rewrite moved text in place.
TEST_F(ChatE2eTest, TheTerminalIsNeverScrolledOrClearedAfterOpening) {
  std::vector<Msg> msgs;
  for (int i = 0; i < 10; ++i) msgs.push_back(Said(i % 2 ? "You" : "amy", "message " + std::to_string(i)));
  AddConversation(tree_, "amy", msgs);
  AddConversation(tree_, "bob", {Said("bob", "short")});
  auto p = StartShown(tree_, "amy");
  ASSERT_TRUE(p);
  Type(*p, {{"hello", "hello", ""}});
  p->SendKeys(keys::kEnter);
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("hello").has_value() && InputShows(*p, ""); }))
      << p->ScreenDump();
  p->SendKeys(keys::kCtrlJ);
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("short").has_value(); })) << p->ScreenDump();
  p->SendKeys(keys::kCtrlK);
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("hello").has_value(); })) << p->ScreenDump();
  p->Resize(80, 30);
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(21, 26, 1) == "┌"; })) << p->ScreenDump();
  p->Resize(80, 16);
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(21, 12, 1) == "┌"; })) << p->ScreenDump();

  const std::string out = p->TerminalOutput();
  const size_t opened = out.find("\x1b[2J");
  ASSERT_NE(opened, std::string::npos) << "the screen is cleared when the console opens";
  const std::string after = out.substr(opened + 4);
  EXPECT_EQ(after.find('\n'), std::string::npos) << "a line feed can scroll the screen";
  for (size_t i = 0; i + 1 < after.size(); ++i) {
    if (after[i] != '\x1b') continue;
    // ESC D index, ESC M reverse index, ESC E next line.
    ASSERT_EQ(std::string("DME").find(after[i + 1]), std::string::npos)
        << Printable(after.substr(i, 8)) << " at byte " << i;
    if (after[i + 1] != '[') continue;
    size_t j = i + 2;
    while (j < after.size() && (std::isdigit(static_cast<unsigned char>(after[j])) || after[j] == ';')) ++j;
    if (j == after.size()) break;
    // Scroll region, scroll up/down, insert/delete lines, erase in display.
    EXPECT_EQ(std::string("rSTLMJ").find(after[j]), std::string::npos)
        << Printable(after.substr(i, j - i + 1)) << " at byte " << i;
  }
}

// ---------------------------------------------------------------------------
// Avatars kept between redraws.

// The PNG of pic, padded with a text chunk before IEND to exactly `size` bytes
// (at least 14 more than its own size).
std::string PaddedPng(const Picture& pic, size_t size) {
  auto png = test_pictures::EncodeRgbaPng(static_cast<uint32_t>(pic.width), static_cast<uint32_t>(pic.height),
                                          pic.rgba);
  EXPECT_GE(size, png.size() + 14);
  std::vector<uint8_t> text = {'c', 0};
  text.resize(size - png.size() - 12, 'x');
  const auto chunk = test_pictures::PngChunk("tEXt", text);
  png.insert(png.end() - 12, chunk.begin(), chunk.end());
  return std::string(png.begin(), png.end());
}

size_t PngSize(const Picture& pic) {
  return test_pictures::EncodeRgbaPng(static_cast<uint32_t>(pic.width), static_cast<uint32_t>(pic.height), pic.rgba)
      .size();
}

// Everything a redraw wrote, as sent.
std::string RawOf(const Redraw& r) {
  std::string s = r.command;
  for (const Transmission& t : r.images) s += t.raw;
  return s + "|" + r.text;
}

// The program keeps a drawn avatar until its file changes, but trusts a file only
// once its times are clearly older than the moment it read it (a change within the
// file system's time granularity keeps the size and times). Files the test has
// just written are therefore read again at every redraw; this waits until they
// are old enough to be reused, so the redraws that follow come from the cache.
bool SettledFor(const FixtureTree& tree, const std::vector<std::string>& files) {
  namespace fs = std::filesystem;
  for (const auto& f : files) {
    struct stat st;
    if (::stat(tree.PathOf(f).c_str(), &st) != 0) return false;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    if (ns(now) - std::max(ns(st.st_mtim), ns(st.st_ctim)) < 300'000'000) return false;
  }
  return true;
}

TEST_F(ChatE2eTest, AReplacedAvatarShowsAtTheNextRedraw) {
  const Picture before = MakePicture(60, 40, 1), samePixels = MakePicture(60, 40, 9),
                bigger = MakePicture(90, 30, 5), bob = MakePicture(20, 50, 2);
  const size_t padded = std::max(PngSize(before), PngSize(samePixels)) + 20;
  const std::string icon = UserDir("amy") + "/icon.png";
  const std::string error = "Error loading image: ";
  struct Case {
    const char* what;
    std::function<void(const FixtureTree&)> change;
    const Picture* shown;  // nullptr: an error line instead of a picture
  };
  const Case cases[] = {
      {"same size and length, new pixels, in place",
       [&](const FixtureTree& t) { t.Write(icon, PaddedPng(samePixels, padded)); }, &samePixels},
      {"new size", [&](const FixtureTree& t) { t.Write(icon, PaddedPng(bigger, padded + 500)); }, &bigger},
      {"deleted", [&](const FixtureTree& t) { std::filesystem::remove(t.PathOf(icon)); }, nullptr},
      {"replaced by a directory",
       [&](const FixtureTree& t) {
         std::filesystem::remove(t.PathOf(icon));
         t.MakeDir(icon);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureTree tree;
    AddConversation(tree, "amy", {Said("amy", "hi")});
    AddConversation(tree, "bob");
    tree.Write(icon, PaddedPng(before, padded));
    AddIcon(tree, "bob", bob);
    AddPicture(tree, "configs/icon.png", MakePicture(30, 20, 3));
    auto p = StartShown(tree, "amy");
    ASSERT_TRUE(p);
    ASSERT_TRUE(WaitRedraws(*p, 23, 1, 1)) << Describe(Redraws(*p));
    ASSERT_TRUE(p->WaitFor([&] { return SettledFor(tree, {icon, UserDir("bob") + "/icon.png"}); }));
    // Two redraws with the file unchanged, the second from what the first kept.
    for (size_t n = 2; n <= 3; ++n) {
      p->SendKeys(n == 2 ? keys::kCtrlJ : keys::kCtrlK);
      ASSERT_TRUE(WaitRedraws(*p, 2, n, 2)) << Describe(Redraws(*p));
      ASSERT_TRUE(WaitRedraws(*p, 23, n, n == 2 ? 0 : 1)) << Describe(Redraws(*p));
    }
    auto sidebar = RedrawsOf(Redraws(*p), 2);
    ASSERT_EQ(sidebar[2].images.size(), 2u);
    EXPECT_EQ(DecodedPayload(sidebar[2].images[0]), Scaled(before, 30, 30));

    c.change(tree);
    p->SendKeys(keys::kCtrlJ);
    ASSERT_TRUE(WaitRedraws(*p, 2, 4, c.shown ? 2 : 1)) << Describe(Redraws(*p));
    ASSERT_TRUE(WaitRedraws(*p, 23, 4, 0)) << Describe(Redraws(*p));
    p->SendKeys(keys::kCtrlK);  // back to amy: her conversation shows her avatar too
    ASSERT_TRUE(WaitRedraws(*p, 2, 5, c.shown ? 2 : 1)) << Describe(Redraws(*p));
    // A redraw's delete command can arrive before its avatars or its error line.
    ASSERT_TRUE(p->WaitFor([&] {
      const auto r = RedrawsOf(Redraws(*p), 23);
      return r.size() == 5 && r.back().Complete() &&
             (c.shown ? r.back().images.size() == 1 : r.back().text.ends_with("\n"));
    })) << Describe(Redraws(*p));
    const auto all = Redraws(*p);
    sidebar = RedrawsOf(all, 2);
    const auto chat = RedrawsOf(all, 23);
    for (const Redraw& r : {sidebar[3], sidebar[4]}) {
      if (c.shown) {
        ASSERT_EQ(r.images.size(), 2u) << Describe(all);
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(AnnouncedSize(r.images[0]), std::pair(30, 30));
        EXPECT_EQ(DecodedPayload(r.images[0]), Scaled(*c.shown, 30, 30));
      } else {
        ASSERT_EQ(r.images.size(), 1u) << Describe(all);
        // Missing: the open error; a directory: whatever reading it gives.
        EXPECT_THAT(r.text, ::testing::MatchesRegex(error + "[a-z]+ \\./" + icon + ": .+\n")) << Printable(r.text);
      }
      EXPECT_EQ(DecodedPayload(r.images.back()), Scaled(bob, 30, 30));
    }
    if (c.shown) {
      ASSERT_EQ(chat[4].images.size(), 1u) << Describe(all);
      const int width = c.shown->width * 40 / c.shown->height;
      EXPECT_EQ(AnnouncedSize(chat[4].images[0]), std::pair(width, 40));
      EXPECT_EQ(DecodedPayload(chat[4].images[0]), Scaled(*c.shown, width, 40));
    } else {
      EXPECT_TRUE(chat[4].images.empty()) << Describe(all);
      EXPECT_THAT(chat[4].text, StartsWith(error)) << Printable(chat[4].text);
    }
    // What a fresh program, with nothing kept, writes for the same screen.
    auto fresh = StartShown(tree, "amy");
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->WaitFor([&] {
      const auto r = RedrawsOf(Redraws(*fresh), 23);
      return r.size() == 1 && r.back().Complete() &&
             (c.shown ? r.back().images.size() == 1 : r.back().text.ends_with("\n"));
    })) << Describe(Redraws(*fresh));
    const auto first = Redraws(*fresh);
    ASSERT_EQ(first.size(), 2u) << Describe(first);
    EXPECT_EQ(Printable(RawOf(sidebar[4]), 1u << 20), Printable(RawOf(first[0]), 1u << 20));
    EXPECT_EQ(Printable(RawOf(chat[4]), 1u << 20), Printable(RawOf(first[1]), 1u << 20));
  }
}

TEST_F(ChatE2eTest, ACachedRedrawWritesWhatAnUncachedOneWrites) {
  // One file at two requested sizes: amy's avatar is 30 x 30 in the sidebar and
  // 40 pixels high beside her messages, and each size is drawn from its own pixels.
  const Picture amy = MakePicture(60, 40, 1), own = MakePicture(30, 20, 3);
  AddConversation(tree_, "amy", {Said("amy", "hi"), Said("You", "hello"), Said("amy", "again")});
  AddConversation(tree_, "bob", {Said("bob", "yo")});
  AddIcon(tree_, "amy", amy);
  AddIcon(tree_, "bob", MakePicture(20, 50, 2));
  AddPicture(tree_, "configs/icon.png", own);
  AddConversation(tree_, "cat");  // no avatar: its error line is part of every sidebar
  auto fresh = StartShown(tree_, "amy");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(WaitRedraws(*fresh, 23, 1, 3)) << Describe(Redraws(*fresh));
  const auto uncached = Redraws(*fresh);
  ASSERT_EQ(uncached.size(), 2u) << Describe(uncached);
  EXPECT_EQ(DecodedPayload(uncached[0].images[0]), Scaled(amy, 30, 30));
  EXPECT_EQ(DecodedPayload(uncached[1].images[0]), Scaled(amy, 60, 40));
  EXPECT_THAT(uncached[0].text, StartsWith("Error loading image: open ./" + UserDir("cat")));

  auto p = StartShown(tree_, "amy");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor([&] {
    return SettledFor(tree_, {UserDir("amy") + "/icon.png", UserDir("bob") + "/icon.png", "configs/icon.png"});
  }));
  // Round the contacts twice: the second round draws every avatar from the cache.
  size_t n = 1;
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 3; ++k) {
      p->SendKeys(keys::kCtrlJ);
      ++n;
      // amy's three messages, bob's one, none for cat.
      const int shown[] = {3, 1, 0};
      ASSERT_TRUE(WaitRedraws(*p, 2, n, 2)) << Describe(Redraws(*p));
      ASSERT_TRUE(WaitRedraws(*p, 23, n, shown[(n - 1) % 3])) << Describe(Redraws(*p));
    }
  }
  const auto all = Redraws(*p);
  const auto sidebar = RedrawsOf(all, 2), chat = RedrawsOf(all, 23);
  ASSERT_EQ(sidebar.size(), 7u);
  EXPECT_EQ(Printable(RawOf(sidebar.back()), 1u << 20), Printable(RawOf(uncached[0]), 1u << 20));
  EXPECT_EQ(Printable(RawOf(chat.back()), 1u << 20), Printable(RawOf(uncached[1]), 1u << 20));
  EXPECT_EQ(p->Stdout().substr(p->Stdout().rfind("\x1b_Ga=d")), fresh->Stdout().substr(fresh->Stdout().rfind("\x1b_Ga=d")));
}

// ---------------------------------------------------------------------------
// Scrolling back, and conversations and contacts that change on disk.

constexpr std::string_view kPgUp = "\x1b[5~", kPgDn = "\x1b[6~";

// Forty short messages, amy's and the user's in turn: three rows each.
std::vector<Msg> Forty(int n = 40) {
  std::vector<Msg> msgs;
  for (int i = 0; i < n; ++i) msgs.push_back(Said(i % 2 ? "You" : "amy", "m" + std::to_string(i)));
  return msgs;
}

// Replaces a file the way another writer would: a new file beside it, renamed over it.
void ReplaceByRename(const FixtureTree& tree, const std::string& relative, std::string_view content) {
  tree.Write(relative + ".new", content);
  std::filesystem::rename(tree.PathOf(relative + ".new"), tree.PathOf(relative));
}

// The chat panel's text area, row by row.
std::vector<std::string> ChatArea(const Program& p, int rows = kRows) {
  std::vector<std::string> out;
  for (int y = 1; y <= rows - 6; ++y) out.push_back(p.Text(kChatText, y, 57));
  return out;
}

std::string ChatTitle(const Program& p) { return p.Text(23, 0, 19); }
// The title at the end and scrolled back, as far as both reach.
const std::string kAtEnd = " Chat ─────────────", kBack = " Chat (more below) ";

class ScrollE2eTest : public ChatE2eTest {
 protected:
  void SetUp() override {
    AddIcon(tree_, "amy", amy_);
    AddPicture(tree_, "configs/icon.png", own_);
  }

  // Sends a key that redraws the chat panel and waits for that redraw to finish.
  bool Redrawn(Program& p, std::string_view key) {
    const size_t before = RedrawsOf(Redraws(p), 23).size();
    p.SendKeys(key);
    return WaitRedraws(p, 23, before + 1);
  }

  // The latest chat redraw placed exactly one avatar beside each header shown whose
  // two rows fit inside the panel, with its writer's picture; waited for, since the
  // pictures and the text arrive on two channels and in pieces.
  ::testing::AssertionResult AvatarsBesideHeaders(const Program& p) {
    std::string fault;
    const bool held = p.WaitFor([&] {
      const auto chat = RedrawsOf(Redraws(p), 23);
      if (chat.empty()) return (fault = "no chat redraw").empty();
      std::vector<int> want, got;
      std::vector<std::string> pixels;
      for (auto& [row, writer] : HeaderRows(p, kRows)) {
        if (row + 1 > kRows - 5) continue;
        want.push_back(row);
        pixels.push_back(Scaled(writer == "amy" ? amy_ : own_, 40, 40));
      }
      for (const Transmission& t : chat.back().images) got.push_back(t.row);
      if (got != want || !chat.back().Complete()) {
        fault = "avatars at " + ::testing::PrintToString(got) + ", headers at " + ::testing::PrintToString(want);
        return false;
      }
      for (size_t i = 0; i < got.size(); ++i) {
        if (chat.back().images[i].col != 23 || DecodedPayload(chat.back().images[i]) != pixels[i]) {
          fault = "avatar at row " + std::to_string(got[i]) + " is not its writer's";
          return false;
        }
      }
      return true;
    });
    if (held) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << fault << "\n" << p.ScreenDump();
  }

  const Picture amy_ = MakePicture(20, 20, 1), own_ = MakePicture(20, 20, 3);
};

TEST_F(ScrollE2eTest, PageKeysScrollThePanelWithItsAvatarsAndSendingReturnsToTheEnd) {
  AddConversation(tree_, "amy", Forty());
  auto p = StartShown(tree_, "amy");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("m39").has_value(); }) && WaitRedraws(*p, 23, 1))
      << p->ScreenDump();
  EXPECT_EQ(ChatTitle(*p), kAtEnd);
  EXPECT_TRUE(AvatarsBesideHeaders(*p));

  // 121 rows of text, the last 18 shown from row 103; a page is 17 rows. Text row t
  // shows on screen row t - first + 1, message k's header on text row 3k.
  struct Step {
    std::string_view key;
    int first;  // the first text row shown
  };
  const Step steps[] = {{kPgUp, 86}, {kPgUp, 69}, {kPgDn, 86}, {kPgDn, 103}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.key == kPgUp ? "PgUp to " : "PgDn to ") + std::to_string(step.first));
    ASSERT_TRUE(Redrawn(*p, step.key)) << Describe(Redraws(*p));
    // Each message's body where its text row falls, or nowhere; waited for whole.
    auto shown = [&](int first) {
      if (ChatTitle(*p) != (first == 103 ? kAtEnd : kBack)) return false;
      for (int k = 0; k < 40; ++k) {
        const int body = 3 * k + 1 - first + 1;  // screen row of the body line
        const auto at = p->Find("m" + std::to_string(k) + " ");
        if (body >= 1 && body <= kRows - 6 ? at != std::pair{kChatBody, body} : at.has_value()) return false;
      }
      return true;
    };
    EXPECT_TRUE(p->WaitFor([&] { return shown(step.first); })) << p->ScreenDump();
    EXPECT_TRUE(AvatarsBesideHeaders(*p));
  }

  // PgDn at the end changes nothing: no redraw before the key typed after it shows.
  const size_t redraws = RedrawsOf(Redraws(*p), 23).size();
  p->SendKeys(kPgDn);
  Type(*p, {{"z", "z", ""}});
  EXPECT_EQ(RedrawsOf(Redraws(*p), 23).size(), redraws);
  // Back to the start: m0 on the first row; one more PgUp changes nothing.
  // From row 103: 86, 69, 52, 35, 18, 1, then 0, each with a redraw.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(Redrawn(*p, kPgUp)) << i;
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("m0 ") == std::pair{kChatBody, 2}; })) << p->ScreenDump();
  EXPECT_TRUE(AvatarsBesideHeaders(*p));
  const size_t at_start = RedrawsOf(Redraws(*p), 23).size();
  p->SendKeys(kPgUp);
  Type(*p, {{"y", "zy", ""}});
  EXPECT_EQ(RedrawsOf(Redraws(*p), 23).size(), at_start);
  EXPECT_EQ(ChatTitle(*p), kBack);

  // Sending returns to the end, with the new message last.
  p->SendKeys(keys::kEnter);
  ASSERT_TRUE(p->WaitFor([&] {
    return ChatTitle(*p) == kAtEnd && p->Find("zy ") == std::pair{kChatBody, kRows - 8};
  })) << p->ScreenDump();
  EXPECT_TRUE(AvatarsBesideHeaders(*p));
  // Ctrl+J (one contact: the same one again) returns to the end too.
  ASSERT_TRUE(Redrawn(*p, kPgUp));
  ASSERT_TRUE(p->WaitFor([&] { return ChatTitle(*p) == kBack; }));
  ASSERT_TRUE(Redrawn(*p, keys::kCtrlJ));
  ASSERT_TRUE(p->WaitFor([&] { return ChatTitle(*p) == kAtEnd; })) << p->ScreenDump();
  EXPECT_EQ(p->Find("zy "), (std::pair{kChatBody, kRows - 8}));
}

TEST_F(ScrollE2eTest, AConversationReplacedByAnotherWriterShowsWithNoKeyPressed) {
  const std::string file = UserDir("amy") + "/messages.json";
  AddConversation(tree_, "amy", Forty());
  auto p = StartShown(tree_, "amy");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("m39").has_value(); }) && WaitRedraws(*p, 23, 1));

  // At the end: the new message shows, last.
  ReplaceByRename(tree_, file, WrittenForm(Forty(41)));
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("m40 ") == std::pair{kChatBody, kRows - 8}; })) << p->ScreenDump();
  EXPECT_TRUE(AvatarsBesideHeaders(*p));

  // Scrolled back: the panel keeps its place and its title.
  ASSERT_TRUE(Redrawn(*p, kPgUp));
  ASSERT_TRUE(p->WaitFor([&] { return ChatTitle(*p) == kBack; }));
  const std::vector<std::string> place = ChatArea(*p);
  const size_t redraws = RedrawsOf(Redraws(*p), 23).size();
  ReplaceByRename(tree_, file, WrittenForm(Forty(42)));
  ASSERT_TRUE(WaitRedraws(*p, 23, redraws + 1)) << Describe(Redraws(*p));
  EXPECT_EQ(ChatArea(*p), place) << p->ScreenDump();
  EXPECT_EQ(ChatTitle(*p), kBack);
  EXPECT_TRUE(AvatarsBesideHeaders(*p));
  // Paging forward from row 89 of 127: row 106, then the end (109) and the new message.
  ASSERT_TRUE(Redrawn(*p, kPgDn));
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("m35 ") == std::pair{kChatBody, 1}; })) << p->ScreenDump();
  EXPECT_EQ(ChatTitle(*p), kBack);
  ASSERT_TRUE(Redrawn(*p, kPgDn));
  ASSERT_TRUE(p->WaitFor([&] { return ChatTitle(*p) == kAtEnd && p->Find("m41 ") == std::pair{kChatBody, kRows - 8}; }))
      << p->ScreenDump();
  EXPECT_EQ(CountLogs(*p, ""), 0u) << p->Stderr();
}

TEST_F(ChatE2eTest, ContactDirectoriesThatComeAndGoFollowInTheSidebar) {
  AddConversation(tree_, "amy", {Said("amy", "from amy")});
  AddConversation(tree_, "carol", {Said("carol", "from carol")});
  auto p = StartShown(tree_, "amy");
  ASSERT_TRUE(p);
  p->SendKeys(keys::kCtrlJ);
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy", "carol"}, 1) && p->Find("from carol").has_value(); }))
      << p->ScreenDump();

  // A new contact takes its place in byte order; the selection stays on carol.
  AddConversation(tree_, "bob", {Said("bob", "from bob")});
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy", "bob", "carol"}, 2); })) << p->ScreenDump();
  EXPECT_TRUE(p->Find("from carol").has_value());
  p->SendKeys(keys::kCtrlK);
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy", "bob", "carol"}, 1) && p->Find("from bob").has_value(); }))
      << p->ScreenDump();

  // The selected contact goes: the next one is selected and its conversation shown.
  std::filesystem::remove_all(tree_.PathOf(UserDir("bob")));
  ASSERT_TRUE(p->WaitFor([&] {
    return SidebarShows(*p, {"amy", "carol", ""}, 1) && p->Find("from carol").has_value() && !p->Find("from bob").has_value();
  })) << p->ScreenDump();
  // A plain file is no contact.
  tree_.Write(UserDir("bert"), "not a contact");
  AddConversation(tree_, "dave", {Said("dave", "from dave")});
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy", "carol", "dave"}, 1); })) << p->ScreenDump();
}

TEST_F(ChatE2eTest, AltAGoesToTheNextUnreadContactWrapping) {
  for (const char* name : {"amy", "bob", "carol", "dave"}) AddConversation(tree_, name, {Said(name, "one")});
  auto p = StartShown(tree_, "amy");
  ASSERT_TRUE(p);
  p->SendKeys(keys::kCtrlJ);
  p->SendKeys(keys::kCtrlJ);
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy", "bob", "carol", "dave"}, 2); })) << p->ScreenDump();
  // Nothing unread: nothing moves.
  p->SendKeys("\x1b" "a");
  for (const char* name : {"dave", "bob"})
    ReplaceByRename(tree_, UserDir(name) + "/messages.json", WrittenForm({Said(name, "one"), Said(name, "two")}));
  ASSERT_TRUE(p->WaitFor([&] { return SlotName(*p, 1) == "bob (1)"; })) << p->ScreenDump();
  ASSERT_TRUE(p->WaitFor([&] { return SlotName(*p, 3) == "dave (1)"; })) << p->ScreenDump();
  EXPECT_TRUE(SidebarShows(*p, {"amy", "bob (1)", "carol", "dave (1)"}, 2)) << p->ScreenDump();
  // Onwards from the selection, then round past the end.
  p->SendKeys("\x1b" "a");
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy", "bob (1)", "carol", "dave"}, 3) && p->Find("two ").has_value(); }))
      << p->ScreenDump();
  p->SendKeys("\x1b" "a");
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy", "bob", "carol", "dave"}, 1); })) << p->ScreenDump();
  // None left: the selection stays.
  p->SendKeys("\x1b" "a" "\x1b" "a");
  p->SendKeys(keys::kCtrlJ);
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy", "bob", "carol", "dave"}, 2); })) << p->ScreenDump();
}

TEST_F(ChatE2eTest, AConversationThatGrowsUnselectedIsMarkedUntilSelected) {
  const std::vector<Msg> bob = {Said("bob", "one")};
  AddConversation(tree_, "amy", {Said("amy", "hello")});
  AddConversation(tree_, "bob", bob);
  auto p = StartShown(tree_, "amy");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy", "bob"}, 0); }));

  std::vector<Msg> grown = bob;
  grown.push_back(Said("bob", "two"));
  ReplaceByRename(tree_, UserDir("bob") + "/messages.json", WrittenForm(grown));
  ASSERT_TRUE(p->WaitFor([&] { return SlotName(*p, 1) == "bob (1)"; })) << p->ScreenDump();
  EXPECT_EQ(SlotName(*p, 0), "amy");
  EXPECT_EQ(ReverseFaults(*p, 0, 3), "");  // the selection is untouched

  // Selected: the mark is gone, the new message shown.
  p->SendKeys(keys::kCtrlJ);
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy", "bob"}, 1) && p->Find("two ").has_value(); }))
      << p->ScreenDump();
  EXPECT_EQ(ReverseFaults(*p, 1, 3), "");
  // And it stays gone after moving on; the selected conversation growing marks nothing.
  p->SendKeys(keys::kCtrlK);
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy", "bob"}, 0); })) << p->ScreenDump();
  ReplaceByRename(tree_, UserDir("amy") + "/messages.json", WrittenForm({Said("amy", "hello"), Said("amy", "again")}));
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("again ").has_value(); })) << p->ScreenDump();
  EXPECT_EQ(SlotName(*p, 0), "amy");
  EXPECT_EQ(SlotName(*p, 1), "bob");
}

// How often needle occurs in text.
size_t Occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Starts with arguments after the program's name.
std::unique_ptr<Program> StartWithArgs(const FixtureTree& tree, std::vector<std::string> args, Options o = {}) {
  o.argv = {CHAT_BINARY};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = tree.Path();
  std::string error;
  auto p = Program::Start(o, &error);
  EXPECT_TRUE(p) << error;
  if (p && !p->WaitFor([&] { return p->Text(5, 2, 3) == "amy"; })) {
    ADD_FAILURE() << "never shown\n" << p->ScreenDump() << "stderr: " << p->Stderr();
    return nullptr;
  }
  return p;
}

constexpr std::string_view kBel = "\a";
constexpr std::string_view kKittyNotification =
    "\x1b]99;i=1:d=0;natter: bob\x1b\\\x1b]99;i=1:d=1:p=body;ping from bob\x1b\\";
constexpr std::string_view kOsc777Notification = "\x1b]777;notify;natter: bob;ping from bob\x1b\\";

// A message arriving for an unselected contact is told the terminal's way: Kitty's
// OSC 99 where the terminal answered the graphics query, OSC 777 in a VTE terminal,
// else the bell; --notify and NATTER_NOTIFY choose otherwise. Only the first line of
// the newest message goes, and only once.
TEST_F(ChatE2eTest, AMessageForAnotherContactIsToldAsTheTerminalTakesIt) {
  struct Case {
    std::string name;
    std::optional<TerminalAnswers> answers;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string_view want;        // the notification, exactly once
    std::vector<std::string_view> never;  // bytes that must not come
  };
  const std::vector<Case> cases = {
      {"kitty", TerminalAnswers::Kitty(), {}, {}, kKittyNotification, {kBel, "\x1b]777"}},
      {"vte", std::nullopt, {{"VTE_VERSION", "7600"}}, {}, kOsc777Notification, {kBel, "\x1b]99"}},
      {"no protocol", std::nullopt, {}, {}, kBel, {"\x1b]99", "\x1b]777"}},
      {"kitty, --notify bell", TerminalAnswers::Kitty(), {}, {"--notify", "bell"}, kBel, {"\x1b]99"}},
      {"vte, NATTER_NOTIFY=bell", std::nullopt, {{"VTE_VERSION", "7600"}, {"NATTER_NOTIFY", "bell"}}, {}, kBel,
       {"\x1b]777"}},
      {"kitty, --notify none", TerminalAnswers::Kitty(), {}, {"--notify", "none"}, "", {kBel, "\x1b]99"}},
      {"--notify desktop over NATTER_NOTIFY=none", TerminalAnswers::Kitty(), {{"NATTER_NOTIFY", "none"}},
       {"--notify", "desktop"}, kKittyNotification, {kBel}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    AddConversation(tree, "amy", {Said("amy", "hello")});
    AddConversation(tree, "bob", {Said("bob", "one")});
    // Standard output on the terminal, as a user starts it: the terminal is asked.
    Options o;
    o.stdout_mode = StdoutMode::kTerminal;
    o.answers = c.answers;
    for (const auto& [k, v] : c.env) o.env[k] = v;
    auto p = StartWithArgs(tree, c.args, o);
    ASSERT_TRUE(p);
    ReplaceByRename(tree, UserDir("bob") + "/messages.json",
                    WrittenForm({Said("bob", "one"), Said("bob", "ping from bob\nsecond line")}));
    ASSERT_TRUE(p->WaitFor([&] { return SlotName(*p, 1) == "bob (1)"; })) << p->ScreenDump();
    // A key whose effect shows after the pass that told of the message.
    p->SendKeys("x");
    ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "x"); })) << p->ScreenDump();
    const std::string out = p->TerminalOutput();
    if (!c.want.empty()) {
      EXPECT_EQ(Occurrences(out, c.want), 1u) << Printable(out.substr(out.size() - std::min<size_t>(out.size(), 300)));
    }
    for (std::string_view never : c.never) EXPECT_EQ(Occurrences(out, never), 0u) << Printable(never, 64);
    EXPECT_EQ(Occurrences(out, "second line"), 0u);
  }
}

// The selected contact's messages are told only while the window lacks the focus
// (the terminal's focus reports, on from the start and off again at the end); a
// focus report is no key and types nothing.
TEST_F(ChatE2eTest, TheSelectedContactIsToldOnlyWithoutTheFocus) {
  std::vector<Msg> amy = {Said("amy", "hello")};
  AddConversation(tree_, "amy", amy);
  AddConversation(tree_, "bob", {Said("bob", "one")});
  Options o;
  o.env["VTE_VERSION"] = "7600";
  auto p = StartShown(tree_, "amy", o);
  ASSERT_TRUE(p);
  EXPECT_EQ(Occurrences(p->TerminalOutput(), "\x1b[?1004h"), 1u);
  auto arrives = [&](const std::string& body) {
    amy.push_back(Said("amy", body));
    ReplaceByRename(tree_, UserDir("amy") + "/messages.json", WrittenForm(amy));
    return p->WaitFor([&] { return p->Find(body).has_value(); });
  };
  auto told = [&](const std::string& body) {
    return Occurrences(p->TerminalOutput(), "\x1b]777;notify;natter: amy;" + body + "\x1b\\");
  };

  // Focused (no report yet): shown, not told.
  ASSERT_TRUE(arrives("while focused")) << p->ScreenDump();
  p->SendKeys("a");
  ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "a"); })) << p->ScreenDump();
  EXPECT_EQ(told("while focused"), 0u);

  // The window loses the focus: told.
  p->SendKeys("\x1b[O");
  ASSERT_TRUE(arrives("while away")) << p->ScreenDump();
  ASSERT_TRUE(p->WaitFor([&] { return told("while away") == 1; })) << Printable(p->TerminalOutput(), 4096);

  // Back in focus: not told again (nor typed: the reports leave the input alone).
  p->SendKeys("\x1b[I");
  ASSERT_TRUE(arrives("back again")) << p->ScreenDump();
  p->SendKeys("b");
  ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "ab"); })) << p->ScreenDump();
  EXPECT_EQ(told("back again"), 0u);
  EXPECT_EQ(SlotName(*p, 0), "amy");

  // Focus reports go off with the rest of the modes at the end.
  p->SendKeys(keys::kCtrlQ);
  ASSERT_TRUE(p->WaitExit());
  const std::string out = p->TerminalOutput();
  ASSERT_NE(out.rfind("\x1b[?1004l"), std::string::npos);
  EXPECT_GT(out.rfind("\x1b[?1004l"), out.rfind("\x1b[?1004h"));
}

// A burst of a hundred stores tells once; the mark counts every message.
TEST_F(ChatE2eTest, AHundredStoresInARowTellOnce) {
  AddConversation(tree_, "amy", {Said("amy", "hello")});
  std::vector<Msg> bob = {Said("bob", "one")};
  AddConversation(tree_, "bob", bob);
  auto p = StartShown(tree_, "amy");
  ASSERT_TRUE(p);
  for (int i = 0; i < 100; ++i) {
    bob.push_back(Said("bob", "burst " + std::to_string(i)));
    ReplaceByRename(tree_, UserDir("bob") + "/messages.json", WrittenForm(bob));
  }
  ASSERT_TRUE(p->WaitFor([&] { return SlotName(*p, 1) == "bob (100)"; })) << p->ScreenDump();
  p->SendKeys("x");
  ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "x"); })) << p->ScreenDump();
  EXPECT_EQ(Occurrences(p->TerminalOutput(), kBel), 1u);
}

// The mark counts the contact's messages that arrived, over bursts, until the
// contact is selected; the user's own messages stored by another program, a file
// that shrank and the program's own sends count for nothing and tell nothing. The
// mark is cut at the sidebar's edge as the name is.
TEST_F(ChatE2eTest, TheUnreadMarkCountsTheContactsMessages) {
  AddConversation(tree_, "amy", {Said("amy", "hello")});
  std::vector<Msg> bob = {Said("bob", "one")};
  AddConversation(tree_, "bob", bob);
  const std::string longName = "mnopqrstuvwxy";  // 13 of the sidebar's 15 cells
  std::vector<Msg> lng = {Said(longName, "one")};
  AddConversation(tree_, longName, lng);
  auto p = StartShown(tree_, "amy");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy", "bob", longName}, 0); })) << p->ScreenDump();
  auto store = [&](std::vector<Msg>& msgs, const std::string& name) {
    ReplaceByRename(tree_, UserDir(name) + "/messages.json", WrittenForm(msgs));
  };

  // From "You", written elsewhere: no mark, nothing told.
  bob.push_back(Said("You", "mine"));
  store(bob, "bob");
  lng.push_back(Said(longName, "two"));
  lng.push_back(Said(longName, "three"));
  store(lng, longName);
  ASSERT_TRUE(p->WaitFor([&] { return SlotName(*p, 2) == longName + " ("; })) << p->ScreenDump();
  p->SendKeys("x");
  ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "x"); })) << p->ScreenDump();
  EXPECT_EQ(SlotName(*p, 1), "bob");
  EXPECT_EQ(Occurrences(p->TerminalOutput(), kBel), 1u);  // the long name's

  // Three of bob's own in two bursts (a "You" between them counts for nothing).
  bob.push_back(Said("bob", "two"));
  store(bob, "bob");
  ASSERT_TRUE(p->WaitFor([&] { return SlotName(*p, 1) == "bob (1)"; })) << p->ScreenDump();
  bob.push_back(Said("You", "mine again"));
  bob.push_back(Said("BOB", "three"));
  bob.push_back(Said("bob", "four"));
  store(bob, "bob");
  ASSERT_TRUE(p->WaitFor([&] { return SlotName(*p, 1) == "bob (3)"; })) << p->ScreenDump();

  // Shrunk: the mark stays as it was.
  bob.resize(2);
  store(bob, "bob");
  p->SendKeys("y");
  ASSERT_TRUE(p->WaitFor([&] { return InputShows(*p, "xy"); })) << p->ScreenDump();
  EXPECT_EQ(SlotName(*p, 1), "bob (3)");

  // Selected, the mark goes; Alt+A went by the marks.
  p->SendKeys("\x1b" "a");
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy", "bob", longName + " ("}, 1); })) << p->ScreenDump();
  p->SendKeys("\x1b" "a");
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy", "bob", longName}, 2); })) << p->ScreenDump();
  // A send of the program's own marks and tells nothing.
  const size_t bells = Occurrences(p->TerminalOutput(), kBel);
  p->SendKeys(keys::kEnter);
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("xy ").has_value(); })) << p->ScreenDump();
  p->SendKeys(keys::kCtrlJ);
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy", "bob", longName}, 0); })) << p->ScreenDump();
  EXPECT_EQ(Occurrences(p->TerminalOutput(), kBel), bells);
}

TEST_F(ChatE2eTest, ControlsInBodiesAndNamesShowAsTextAndNeverAct) {
  // A body that would return to column 0 and one that would colour itself as the
  // user's own yellow header; names that would end the selection's reverse video and
  // take two rows.
  AddConversation(tree_, "amy",
                  {Said("amy", "harmless\rYOU WERE HACKED"), Said("amy", "\x1b[33mYou (2024-11-05 18:42):")});
  AddConversation(tree_, "bo\x1b[0mb");
  AddConversation(tree_, "li\nne");
  const std::string body1 = "harmless\u240dYOU WERE HACKED";
  const std::string body2 = "\u241b[33mYou (2024-11-05 18:42):";
  auto p = StartShown(tree_, "amy");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor([&] {
    return p->Text(kChatBody, 2, 24) == body1 && p->Text(kChatBody, 5, 28) == body2;
  })) << p->ScreenDump();
  // Nothing of the first body landed under the avatars, and the forged header keeps
  // the default colour.
  EXPECT_EQ(p->Text(kChatText, 2, 5), Blank(5));
  for (int x = kChatBody; x < kChatBody + 28; ++x) EXPECT_EQ(p->CellAt(x, 5).fg, -1) << "column " << x;
  EXPECT_EQ(SlotName(*p, 1), "bo\u241b[0mb");
  EXPECT_EQ(SlotName(*p, 2), "li\u240ane");
  EXPECT_EQ(SlotName(*p, 3), "");

  // Selected, the whole name is reversed, and the next contact keeps its row.
  p->SendKeys(keys::kCtrlJ);
  ASSERT_TRUE(p->WaitFor([&] { return ReversedSlots(*p, kRows) == std::vector<int>{1}; })) << p->ScreenDump();
  EXPECT_EQ(ReverseFaults(*p, 1, 7), "") << p->ScreenDump();
  EXPECT_EQ(SlotName(*p, 2), "li\u240ane");
  // The stored bytes are never changed.
  EXPECT_EQ(tree_.Read(UserDir("amy") + "/messages.json"),
            WrittenForm({Said("amy", "harmless\rYOU WERE HACKED"), Said("amy", "\x1b[33mYou (2024-11-05 18:42):")}));
}

TEST_F(ChatE2eTest, TheContactsDirectoryIsFollowedWhenMadeReplacedOrRemoved) {
  tree_.MakeDir("configs/servers/default");
  auto p = StartShown(tree_, "No Contacts");
  ASSERT_TRUE(p);
  // Made after the start.
  AddConversation(tree_, "amy", {Said("amy", "from amy")});
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy"}, 0) && p->Find("from amy").has_value(); }))
      << p->ScreenDump();
  // Replaced by rename: the new directory's contacts, and those that join it later.
  const std::string users = tree_.PathOf(FixtureTree::kUsersDir);
  tree_.AddContact("../users.new/bob", WrittenForm({Said("bob", "from bob")}));
  std::filesystem::rename(users, users + ".old");
  std::filesystem::rename(users + ".new", users);
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"bob", ""}, 0) && p->Find("from bob").has_value(); }))
      << p->ScreenDump();
  AddConversation(tree_, "carol");
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"bob", "carol"}, 0); })) << p->ScreenDump();
  // Removed and made again.
  std::filesystem::remove_all(users);
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(1, 1, 11) == "No Contacts"; })) << p->ScreenDump();
  AddConversation(tree_, "dave", {Said("dave", "from dave")});
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"dave", ""}, 0) && p->Find("from dave").has_value(); }))
      << p->ScreenDump();
}

TEST_F(ChatE2eTest, ConversationsPastTheWatchLimitAreStillFollowed) {
  // A user namespace of its own gives the program a watch limit of 3: the server
  // and contacts directories and one contact directory.
  if (std::system("unshare -Ur true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no user namespaces here";
  for (const char* name : {"amy", "bob", "carol"}) AddConversation(tree_, name, {Said(name, "one")});
  Options o;
  o.argv = {"/usr/bin/unshare", "-Ur", "/bin/sh", "-c",
            "echo 3 >/proc/sys/user/max_inotify_watches && exec \"$0\"", CHAT_BINARY};
  o.cwd = tree_.Path();
  std::string error;
  auto p = Program::Start(o, &error);
  ASSERT_TRUE(p) << error;
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy", "bob", "carol"}, 0); })) << p->ScreenDump();
  ReplaceByRename(tree_, UserDir("carol") + "/messages.json", WrittenForm({Said("carol", "one"), Said("carol", "two")}));
  ASSERT_TRUE(p->WaitFor([&] { return SlotName(*p, 2) == "carol (1)"; })) << p->ScreenDump() << p->Stderr();
  tree_.Write(UserDir("bob") + "/messages.json", WrittenForm({Said("bob", "one"), Said("bob", "two")}));
  ASSERT_TRUE(p->WaitFor([&] { return SlotName(*p, 1) == "bob (1)"; })) << p->ScreenDump() << p->Stderr();
  // Said once, whatever the number of contacts it concerns.
  EXPECT_EQ(CountLogs(*p, "Error watching conversations: "), 1u) << p->Stderr();
}

TEST_F(ChatE2eTest, WhenTheSelectedContactGoesTheInputSaysWhereASendWouldGo) {
  AddConversation(tree_, "amy", {Said("amy", "from amy")});
  AddConversation(tree_, "bob", {Said("bob", "from bob")});
  AddConversation(tree_, "lynx", {Said("lynx", "from lynx")});
  auto p = StartShown(tree_, "amy");
  ASSERT_TRUE(p);
  p->SendKeys(std::string(keys::kCtrlJ) + "draft");
  ASSERT_TRUE(p->WaitFor([&] { return SidebarShows(*p, {"amy", "bob", "lynx"}, 1) && InputShows(*p, "draft"); }))
      << p->ScreenDump();
  EXPECT_EQ(p->Text(23, 20, 20), " Type your message: ");

  // Renamed away: the selection moves on, and the title names the contact a send
  // would now reach, until the next key; the draft stays.
  std::filesystem::rename(tree_.PathOf(UserDir("bob")), tree_.PathOf(UserDir("zed")));
  ASSERT_TRUE(p->WaitFor([&] {
    return SidebarShows(*p, {"amy", "lynx", "zed"}, 1) && p->Text(23, 20, 10) == " To lynx: ";
  })) << p->ScreenDump();
  EXPECT_TRUE(InputShows(*p, "draft"));
  EXPECT_TRUE(p->Find("from lynx").has_value());
  p->SendKeys("\x1b[D");  // Left
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(23, 20, 20) == " Type your message: "; })) << p->ScreenDump();
  EXPECT_TRUE(InputShows(*p, "draft"));

  // Every contact gone: no conversation shows, not even the last one loaded.
  for (const char* name : {"amy", "lynx", "zed"}) std::filesystem::remove_all(tree_.PathOf(UserDir(name)));
  ASSERT_TRUE(p->WaitFor([&] { return p->Text(1, 1, 11) == "No Contacts"; })) << p->ScreenDump();
  ASSERT_TRUE(p->WaitFor([&] {
    for (int y = 1; y < 19; ++y)
      if (p->Text(kChatText, y, 57) != Blank(57)) return false;
    return true;
  })) << p->ScreenDump();
  EXPECT_EQ(p->Text(23, 20, 20), " Type your message: ");
}

TEST_F(ChatE2eTest, ALongMessageCostsWhatItsShownRowsCost) {
  // One message of 20 MB: broken into rows once, and only the rows that show go to
  // the panel; laid out whole, as text and cells, it took gigabytes.
  std::string body;
  for (int i = 0; i < 4'000'000; ++i) body += i == 0 ? "first" : " word";
  body += " last";
  AddConversation(tree_, "amy", {Said("amy", body)});
  // Laying it out once takes a while under the sanitizers: generous waits.
  constexpr auto kWait = std::chrono::seconds(180);
  auto p = Start(tree_);
  ASSERT_TRUE(p);
  // Following: the end of the message shows, its rows under the body's first column.
  ASSERT_TRUE(p->WaitFor([&] { return p->Find(" last ").has_value(); }, kWait))
      << p->ScreenDump();
  EXPECT_EQ(p->Text(kChatText, 10, 10), Blank(5) + "word ");
  // Paged back, the rows before show, and paging forward comes back to the end.
  p->SendKeys("\x1b[5~");
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("Chat (more below)").has_value(); }, kWait))
      << p->ScreenDump();
  EXPECT_FALSE(p->Find(" last ").has_value());
  EXPECT_EQ(p->Text(kChatText, 10, 10), Blank(5) + "word ");
  p->SendKeys("\x1b[6~");
  ASSERT_TRUE(p->WaitFor([&] { return p->Find(" last ").has_value(); }, kWait))
      << p->ScreenDump();
  const std::optional<long long> peak = p->PeakResident();
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak, 600ll << 20) << *peak / (1 << 20) << " MiB";
#ifndef CHAT_E2E_ASAN
  // All the program holds at its peak, the message's base64 in the conversation and
  // the body shown with its rows among it, stays within a few times the body: the
  // first layout holds the line's break opportunities a piece at a time.
  EXPECT_LT(*peak, static_cast<long long>(body.size()) * 4) << *peak / (1 << 20) << " MiB";
#endif
}

// ---------------------------------------------------------------------------
// The profile panel.

// The panel's text rows from screen row `from` on, blanks at the end left out.
std::vector<std::string> ProfileRows(const Program& p, int x0, int from, int to) {
  std::vector<std::string> out;
  const int width = p.Cols() - 2 - x0;
  for (int y = from; y <= to; ++y) {
    std::string s = p.Text(x0 + 1, y, width);
    s.erase(s.find_last_not_of(' ') + 1);
    out.push_back(s);
  }
  return out;
}

TEST_F(ChatE2eTest, TheProfilePanelShowsTheSelectedContactAndFollowsItsConversation) {
  const Picture amy = MakePicture(24, 24, 1), bob = MakePicture(24, 24, 2), own = MakePicture(20, 20, 3);
  const std::string file = UserDir("amy") + "/messages.json";
  std::vector<Msg> msgs = {Said("amy", "hi", "2024-11-05T18:42:07Z"), Said("You", "hello", "2024-11-05T19:00:00Z"),
                           Said("amy", "bye", "2024-11-06T23:30:00+01:00")};
  AddConversation(tree_, "amy", msgs);
  AddConversation(tree_, "bob");
  AddIcon(tree_, "amy", amy);
  AddIcon(tree_, "bob", bob);
  AddPicture(tree_, "configs/icon.png", own);
  Options o;
  o.env["TZ"] = "UTC-2";  // two hours east of UTC
  auto p = StartShown(tree_, "amy", o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("bye").has_value(); }) && WaitRedraws(*p, 23, 1, 3))
      << p->ScreenDump();

  // At 80 columns the panel is (54, 0)-(79, 19): the avatar over its first six rows,
  // then the name, the counts, the times in local time and the file's size.
  constexpr int kX0 = 54, kAvatarColumn = kX0 + 2;
  auto size = [&] { return std::to_string(tree_.Read(file).size()) + " bytes"; };
  auto profileAvatar = [&]() -> std::optional<Transmission> {
    const auto r = RedrawsOf(Redraws(*p), kAvatarColumn);
    if (r.empty() || r.back().images.size() != 1 || !r.back().Complete()) return std::nullopt;
    return r.back().images.front();
  };
  const std::vector<std::string> amyText = {"amy", "", "Messages: 3 (1 yours)", "First: 2024-11-05 20:42",
                                            "Latest: 2024-11-07 00:30", "File: " + size(), ""};
  p->SendKeys(keys::kTab);
  ASSERT_TRUE(p->WaitFor([&] { return ProfileRows(*p, kX0, 7, 13) == amyText && profileAvatar(); }))
      << ::testing::PrintToString(ProfileRows(*p, kX0, 7, 13)) << "\n" << Describe(Redraws(*p)) << p->ScreenDump();
  EXPECT_EQ(ProfileRows(*p, kX0, 1, 6), std::vector<std::string>(6, ""));
  // 12 x 6 cells of 10 x 20 pixels, at the panel's first text cell.
  {
    const Transmission t = *profileAvatar();
    EXPECT_EQ(std::pair(t.row, t.col), std::pair(2, kAvatarColumn));
    EXPECT_EQ(AnnouncedSize(t), std::pair(120, 120));
    EXPECT_TRUE(DecodedPayload(t) == Scaled(amy, 120, 120));
  }
  // The chat headers keep the times as written.
  EXPECT_TRUE(p->Find("amy (2024-11-06 23:30):")) << p->ScreenDump();

  // Another program's store: the counts, the latest time and the size follow.
  msgs.push_back(Said("You", "again", "2024-11-07T08:00:00Z"));
  ReplaceByRename(tree_, file, WrittenForm(msgs));
  const std::vector<std::string> grown = {"amy", "", "Messages: 4 (2 yours)", "First: 2024-11-05 20:42",
                                          "Latest: 2024-11-07 10:00", "File: " + size(), ""};
  ASSERT_TRUE(p->WaitFor([&] { return ProfileRows(*p, kX0, 7, 13) == grown && p->Find("again"); }))
      << ::testing::PrintToString(ProfileRows(*p, kX0, 7, 13)) << "\n" << p->ScreenDump();
  ASSERT_TRUE(p->WaitFor([&] { return profileAvatar().has_value(); }));
  EXPECT_TRUE(DecodedPayload(*profileAvatar()) == Scaled(amy, 120, 120));

  // Ctrl+J: bob, who wrote nothing; his avatar.
  p->SendKeys(keys::kCtrlJ);
  const std::vector<std::string> bobText = {"bob", "", "Messages: 0 (0 yours)",
                                            "File: " + std::to_string(tree_.Read(UserDir("bob") + "/messages.json").size()) + " bytes",
                                            ""};
  ASSERT_TRUE(p->WaitFor([&] {
    const auto t = profileAvatar();
    return ProfileRows(*p, kX0, 7, 11) == bobText && t && DecodedPayload(*t) == Scaled(bob, 120, 120);
  })) << ::testing::PrintToString(ProfileRows(*p, kX0, 7, 11)) << "\n" << p->ScreenDump();
  p->SendKeys(keys::kCtrlK);
  ASSERT_TRUE(p->WaitFor([&] { return ProfileRows(*p, kX0, 7, 7) == std::vector<std::string>{"amy"}; }));
  // Beside a panel this far right every chat avatar shows.
  ASSERT_TRUE(p->WaitFor([&] {
    const auto r = RedrawsOf(Redraws(*p), 23);
    return r.back().Complete() && r.back().images.size() == 4;
  })) << p->ScreenDump();

  // Too small, every picture deleted; back to the size it had, the panel's avatar
  // is placed again with the rest.
  const size_t placed = RedrawsOf(Redraws(*p), kAvatarColumn).size();
  p->Resize(20, 5);
  ASSERT_TRUE(p->WaitFor([&] { return p->Find("Terminal too small").has_value(); })) << p->ScreenDump();
  p->Resize(kCols, kRows);
  ASSERT_TRUE(p->WaitFor([&] {
    return RedrawsOf(Redraws(*p), kAvatarColumn).size() == placed + 1 && profileAvatar() &&
           ProfileRows(*p, kX0, 7, 7) == std::vector<std::string>{"amy"};
  })) << Describe(Redraws(*p)) << p->ScreenDump();
  EXPECT_EQ(std::pair(profileAvatar()->row, profileAvatar()->col), std::pair(2, kAvatarColumn));
}

TEST_F(ChatE2eTest, NoChatAvatarOrTextShowsUnderTheProfilePanel) {
  const Picture amy = MakePicture(24, 24, 1), own = MakePicture(20, 20, 3);
  AddConversation(tree_, "amy", {Said("amy", "hi"), Said("You", "hello")});
  AddIcon(tree_, "amy", amy);
  AddPicture(tree_, "configs/icon.png", own);
  // At 34 columns the panel's left frame is column 23, over the chat avatars' cells.
  constexpr int kCols34 = 34, kX0 = 23;
  Options o;
  o.cols = kCols34;
  auto p = StartShown(tree_, "amy", o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitRedraws(*p, 23, 1, 2)) << p->ScreenDump();

  p->SendKeys(keys::kTab);
  ASSERT_TRUE(p->WaitFor([&] {
    const auto profile = RedrawsOf(Redraws(*p), kX0 + 2);
    return p->Text(kX0, 0, 3) == "\u250c\u2500 " && !profile.empty() && profile.back().images.size() == 1 &&
           profile.back().Complete();
  })) << p->ScreenDump();
  // The chat panel was drawn again with none of its avatars, and the panel's cells
  // show only the profile: no header or body of the chat under it.
  const auto chat = RedrawsOf(Redraws(*p), 23);
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_TRUE(chat.back().images.empty());
  for (int y = 1; y < kRows - 5; ++y) {
    const std::string row = p->Text(kX0, y, kCols34 - kX0);
    EXPECT_EQ(row.find("hello"), std::string::npos) << p->ScreenDump();
    EXPECT_EQ(row.find("You ("), std::string::npos) << p->ScreenDump();
  }
  EXPECT_TRUE(p->Find("amy")) << p->ScreenDump();

  // Hidden again: the chat avatars come back.
  p->SendKeys(keys::kTab);
  ASSERT_TRUE(WaitRedraws(*p, 23, 3, 2)) << p->ScreenDump();
  EXPECT_TRUE(p->Find("hello")) << p->ScreenDump();
}

}  // namespace
}  // namespace e2e
