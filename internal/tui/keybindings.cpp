/*
 * One table of keys feeds the console's bindings, the keys part of the help text and that of the
 * manual page. keybindings() wraps each bound action in a handler that checks the screen size,
 * runs the action on the shared App and then renders. HelpKeys() and ManKeys() walk the same rows
 * for their texts, so a key's behaviour and its description are edited together. A row without
 * bindings only documents a key.
 */
#include "internal/tui/keybindings.h"

#include "internal/tui/chat.h"
#include "internal/tui/find_prompt.h"
#include "internal/tui/layout.h"
#include "internal/tui/profile.h"
#include "internal/tui/sidebar.h"

namespace tui {

// Quitting is a result, not a call that ends the process: the handler made in keybindings()
// returns this error after its render.
errors::Error quit(console::Gui& /*g*/, console::View* /*v*/) { return console::ErrQuit(); }

namespace {

// Row order is the order of both texts and of registration. The fourth string is roff, where a
// macro such as .B must start its line, hence the breaks around it. An empty second string keeps
// the row out of the help.
constexpr KeyRow kKeys[] = {
    {"Enter", "send the typed message to the selected contact", ".B Enter",
     "Send the typed message to the selected contact; a message of nothing but blanks\n"
     "(spaces, tabs, line breaks) is not sent and stays in the input line.\n"
     "In the find prompt, the next older match.",
     {{"input", console::KeyEnter, sendMessage}, {"find", console::KeyEnter, findOlder}}},
    {"Alt+Enter", "a line break inside the message", ".B Alt+Enter", "A line break inside the message.", {}},
    {"Ctrl+J, Ctrl+K", "select the next or the previous contact", ".BR Ctrl+J \", \" Ctrl+K",
     "Select the next or the previous contact, wrapping at both ends.",
     {{"", console::KeyCtrlJ, nextContact}, {"", console::KeyCtrlK, prevContact}}},
    {"Alt+A", "select the next contact with unread messages", ".B Alt+A",
     "Select the next contact whose conversation has unread messages, wrapping, as\n"
     "Ctrl+J would; with none, nothing happens.",
     {{"", 0, nextUnread, false, 'a', console::Modifier::Alt}}},
    {"PgUp, PgDn", "scroll the conversation back or forward", ".BR PgUp \", \" PgDn",
     "Scroll the conversation back or forward by the panel's height less one row.\n"
     "Scrolled back, the panel's title reads\n"
     ".B Chat (more below)\n"
     "and the panel keeps its place as messages arrive; sending, Ctrl+J and Ctrl+K\n"
     "return to the end.",
     {{"", console::KeyPgup, pageUp}, {"", console::KeyPgdn, pageDown}}},
    // The prompt's own binding first: the one that opens it makes it current, and
    // the key would then go on to the next binding of the prompt.
    {"Ctrl+F", "find in the conversation; again: the next older match", ".B Ctrl+F",
     "Find text in the selected conversation: a prompt titled\n"
     ".B Find:\n"
     "takes the place of the input line, whose draft is kept for afterwards. Each\n"
     "character typed searches from the newest message back, in the bodies and the\n"
     "senders' names, case folded with accents kept; the chat panel scrolls to the\n"
     "match, the current one in reverse video, the others in colour, and the title\n"
     "counts them from the newest (\"3 of 17\"). In the prompt, Ctrl+F and Enter go\n"
     "to the next older match; at the end the title says so.",
     {{"find", console::KeyCtrlF, findOlder}, {"input", console::KeyCtrlF, openFind}}},
    {"Ctrl+R", "in the find prompt: the next newer match", ".B Ctrl+R",
     "In the find prompt, the next newer match; at the end the title says so.",
     {{"find", console::KeyCtrlR, findNewer}}},
    {"Shift+Tab", "in the find prompt: the next newer match, as Ctrl+R", ".B Shift+Tab",
     "In the find prompt, the next newer match, as Ctrl+R.",
     {{"find", console::KeyBacktab, findNewer}}},
    {"Esc", "end the search, the conversation where it is", ".B Esc",
     "End the search: the input line and its draft come back, and the chat panel\n"
     "stays where the search left it.",
     {{"find", console::KeyEsc, endFind}}},
    {"Tab", "show or hide the profile panel", ".B Tab", "Show or hide the profile panel: the selected contact's avatar, name, message counts, first and latest times and conversation file size.",
     {{"", console::KeyTab, toggleProfileView}}},
    {"Ctrl+Q", "quit", ".B Ctrl+Q", "Quit.",
     {{"", console::KeyCtrlQ, [](console::Gui& g, console::View* v, App&) { return quit(g, v); }, true}}},
    {"Ctrl+Z", "suspend to the shell (fg resumes)", ".B Ctrl+Z",
     "Suspend to the shell, which gets the terminal as it was; fg resumes, drawing\n"
     "everything anew at the terminal's size then.\n"
     "Where the program was started with SIGTSTP ignored, or as the leader of its\n"
     "own session (no shell to resume it), Ctrl+Z does nothing.",
     {{"", console::KeyCtrlZ,
       [](console::Gui& g, console::View*, App&) {
         // This row sets always, so it also acts on a screen that is too small.
         g.Suspend();
         return errors::Error{};
       },
       true}}},
    {"Backspace, Delete, arrows, Insert", "", "Backspace, Delete, arrows, Insert",
     "Edit the input line; Insert switches overwrite mode.", {}},
    {"Home, End, Ctrl+A, Ctrl+E", "", ".BR Home \", \" End \", \" Ctrl+A \", \" Ctrl+E",
     "To the start or the end of the cursor's line.", {}},
    {"Ctrl+Left, Alt+B, Ctrl+Right, Alt+F", "", ".BR Ctrl+Left \", \" Alt+B \", \" Ctrl+Right \", \" Alt+F",
     "Back to the start of a word, or on to the end of one: a word is letters and\n"
     "digits, and each CJK ideograph is a word of its own.",
     {}},
    {"Alt+Backspace, Ctrl+W", "", ".BR Alt+Backspace \", \" Ctrl+W",
     "Delete back to the start of the word, or back to the blank before it.", {}},
    {"Ctrl+U", "", ".B Ctrl+U", "Delete from the start of the cursor's line to the cursor.", {}},
};

// The column where the --help texts of the keys start, after two blanks.
constexpr size_t kHelpKeysWidth = 17;

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const KeyRow> KeyTable() { return kKeys; }

// Stops at the first binding that fails and returns its error; those made before it are not
// undone. The callbacks hold app by reference, so it must outlive their use by g.
errors::Error keybindings(console::Gui& g, App& app) {
  // What the input panel's title told ends with the next key.
  g.SetKeyObserver([&app](console::Gui&) {
    app.inputNotice.clear();
    app.sendError.clear();
    // step() sets this when a search can go no further, and findTitle() appends it, as in "Find:
    // 17 of 17, no older match"; another press at the end sets it anew.
    app.find.end.clear();
  });
  // The window's focus, from the terminal's reports; kept also while too small.
  if (auto err = g.SetKeybinding("", console::KeyFocusIn, 0, console::Modifier::None,
                                 [&app](console::Gui&, console::View*) {
                                   // Bound directly, not through the handler below, so there is
                                   // neither a size check nor a renderEvent.
                                   app.notifier.Focus(true);
                                   return errors::Error{};
                                 }))
    return err;
  if (auto err = g.SetKeybinding("", console::KeyFocusOut, 0, console::Modifier::None,
                                 [&app](console::Gui&, console::View*) {
                                   app.notifier.Focus(false);
                                   return errors::Error{};
                                 }))
    return err;
  for (const KeyRow& row : kKeys) {
    for (const KeyBinding& b : row.bindings) {
      // Null means nothing to bind; the empty name is not null and does get bound.
      if (b.view == nullptr) continue;
      // Copied and captured by value, because the handler runs after this pass of the loop has
      // ended.
      const KeyAction action = b.action;
      const bool always = b.always;
      // While the screen is too small nothing shows what a key would change (a
      // message sent, a contact selected), so only Ctrl+Q acts.
      // The key changes the App; the render then draws what it asked for.
      auto handler = [&app, action, always](console::Gui& gui, console::View* v) {
        // Returns before both the action and the render, and reports no error.
        if (!always && app.tooSmall) return errors::Error{};
        errors::Error err = action(gui, v, app);
        // Renders even when the action returned an error, ErrQuit included; err is handed on
        // afterwards.
        renderEvent(gui, app);
        return err;
      };
      // Registering in table order is what the Ctrl+F row relies on: findOlder for the prompt goes
      // in before openFind for the input line.
      if (auto err = g.SetKeybinding(b.view, b.key, b.ch, b.mod, handler)) return err;
    }
  }
  return {};
}

std::string HelpKeys() {
  std::string out;
  for (const KeyRow& row : kKeys) {
    if (row.help.empty()) continue;
    std::string line = "  ";
    line += row.keys;
    // Pads short names, but would cut one longer than 17 characters. "Ctrl+J, Ctrl+K" has 14, so
    // three blanks follow it. The table's longer names have no help text and were skipped above.
    line.resize(2 + kHelpKeysWidth, ' ');
    line += row.help;
    out += line + "\n";
  }
  return out;
}

std::string ManKeys() {
  std::string out;
  for (const KeyRow& row : kKeys) {
    // The first .TP sets the indent and the later ones keep it; out is empty only at the first
    // row. Unlike HelpKeys(), no row is left out.
    out += out.empty() ? ".TP 16\n" : ".TP\n";
    out += row.manKeys;
    out += '\n';
    out += row.man;
    out += '\n';
  }
  return out;
}

}  // namespace tui
