/*
 * Checks the conversation search from the outside: tests build small conversations, hand them to a
 * Finder with Sync, set a query, and compare counts, places and highlights with what the panel
 * should mark. Most of the matching rules sit in one table of cases whose results are gathered by
 * walk, which steps from the newest match to the oldest. Other tests cover stepping, queries typed
 * bit by bit, and conversations that grow or change under a standing query. The last two check the
 * shown texts and the folding, the latter against utf8proc run over the whole text.
 */
#include "internal/find/find.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "pkg/base64/base64.h"

namespace find {
namespace {

// The fields are named Sender and Content because the Sync template reads those members from
// whatever container it is given.
struct Message {
  std::string Sender, Content;
};

// The body here is plain text; conversation turns it into stored base64.
struct Line {
  std::string sender, body;
};

std::vector<Message> conversation(const std::vector<Line>& lines) {
  std::vector<Message> out;
  // The added line feed is the one ShownBody drops, so the shown body is l.body again (controls
  // aside) and expected offsets can be counted in the literal.
  for (const Line& l : lines) out.push_back({l.sender, base64::Encode(l.body + "\n")});
  return out;
}

// One match as the panel would mark it: message, field, bytes of the shown text.
struct Seen {
  size_t message;
  Field field;
  size_t begin, end;
  bool operator==(const Seen&) const = default;
};

// GoogleTest prints a failed comparison of Seen values through this operator instead of dumping
// their bytes.
std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << "{" << s.message << (s.field == Field::kSender ? " sender " : " body ") << s.begin
           << ".." << s.end << "}";
}

// Every match from the newest to the oldest, walking with Older: the current one's
// highlight at each step.
std::vector<Seen> walk(Finder& f, const std::vector<Message>& messages) {
  std::vector<Seen> out;
  if (f.Count() == 0) return out;
  // The walk only moves older, so it has to start on the newest match; call it right after
  // SetQuery.
  EXPECT_EQ(f.Position(), 1u);
  // The match is recorded before the first move, so a lone match is seen too; Older returning
  // false at the oldest ends the loop.
  do {
    const auto place = f.Current();
    if (!place) {
      ADD_FAILURE() << "no current match at " << f.Position();
      break;
    }
    const Message& m = messages[place->message];
    int current = 0;
    // HitsIn returns the message's other matches as well: for "hello, HELLO" two hits, one of them
    // marked. Exactly one marked hit per step ties the highlight to Current.
    for (const Hit& h : f.HitsIn(place->message, {m.Sender, m.Content})) {
      if (!h.current) continue;
      ++current;
      out.push_back({place->message, h.field, h.begin, h.end});
    }
    EXPECT_EQ(current, 1) << "at " << f.Position();
    // Numbers count from the newest, 1, so after the nth match is recorded the position has to be
    // n.
    EXPECT_EQ(f.Position(), out.size());
  } while (f.Older());
  EXPECT_EQ(out.size(), f.Count());
  return out;
}

TEST(Find, MatchesTheShownTextsFoldedWithAccentsKept) {
  // The two spellings differ in length, 4 bytes against 5, so the same query must give the ranges
  // 0..4 and 0..5: hits are measured in the shown text, not in its folded form.
  const std::string zoeComposed = "Zo\u00EB", zoeDecomposed = "Zoe\u0308";
  struct Case {
    const char* name;
    std::vector<Line> lines;  // in the conversation with "kestrel"
    std::string query;
    // Within one message the later match comes first, and a match in the body comes before one in
    // the sender name.
    std::vector<Seen> newestFirst;
  };
  const std::vector<Case> cases = {
      {"ASCII, case folded, newest first, later in a body first",
       {{"kestrel", "Hello there"}, {"You", "hello, HELLO"}},
       "hello",
       {{1, Field::kBody, 7, 12}, {1, Field::kBody, 0, 5}, {0, Field::kBody, 0, 5}}},
      {"accents kept, both sides NFC",
       {{"kestrel", zoeComposed + " est l\u00E0"}, {"kestrel", zoeDecomposed + " aussi"},
        {"kestrel", "Zoe sans accent"}},
       "ZO\u00CB",
       {{1, Field::kBody, 0, 5}, {0, Field::kBody, 0, 4}}},
      {"no accent finds no accented letter",
       {{"kestrel", zoeComposed}, {"kestrel", zoeDecomposed}, {"kestrel", "zoe"}},
       "zoe",
       {{2, Field::kBody, 0, 3}}},
      {"a decomposed query", {{"kestrel", zoeComposed}}, "zoe\u0308", {{0, Field::kBody, 0, 4}}},
      {"the user's messages by the name shown; a third name shows as You",
       {{"You", "one"}, {"kestrel", "two"}, {"mallory", "three"}},
       "you",
       {{2, Field::kSender, 0, 3}, {0, Field::kSender, 0, 3}}},
      {"the contact's name as stored, in any case",
       {{"KESTREL", "hi"}, {"You", "kestrel?"}},
       "Kestrel",
       {{1, Field::kBody, 0, 7}, {0, Field::kSender, 0, 7}}},
      {"CJK", {{"kestrel", "我的猫很可爱"}, {"You", "猫"}}, "猫",
       {{1, Field::kBody, 0, 3}, {0, Field::kBody, 6, 9}}},
      {"emoji: a skin tone or a joined emoji is another character",
       {{"kestrel", "\U0001F44D ok"}, {"kestrel", "\U0001F44D\U0001F3FD"},
        {"kestrel", "\U0001F469\u200D\U0001F4BB"}, {"kestrel", "\U0001F4BB"}},
       "\U0001F44D",
       {{0, Field::kBody, 0, 4}}},
      {"the second emoji of a joined one", {{"kestrel", "\U0001F469\u200D\U0001F4BB"}},
       "\U0001F4BB", {}},
      {"flags pair from the first indicator",
       {{"kestrel", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA"}},
       "\U0001F1F7\U0001F1E9",
       {}},
      {"a letter with a mark that has no composed form", {{"kestrel", "q\u0308 q"}}, "q",
       {{0, Field::kBody, 4, 5}}},
      {"full case folding: ss finds sharp s, the highlight on whole letters",
       {{"kestrel", "Stra\u00DFe"}},
       "STRASSE",
       {{0, Field::kBody, 0, 7}}},
      {"the Kelvin sign", {{"You", "300 \u212A"}}, "k", {{0, Field::kBody, 4, 7}}},
      {"an invalid byte reads as U+FFFD", {{"kestrel", "a\xFF" "b"}}, "a\uFFFD" "b",
       {{0, Field::kBody, 0, 3}}},
      {"controls in the text as the panel shows them", {{"ke\x1bstrel", "a\x1b" "b\tc"}, {"kestrel", "\u241B"}},
       "\u241B",
       {{1, Field::kBody, 0, 3}, {0, Field::kBody, 1, 4}}},
      {"controls in the query are dropped", {{"kestrel", "ab"}}, "a\tb\n", {{0, Field::kBody, 0, 2}}},
      {"matches do not overlap", {{"kestrel", "aaaa"}}, "aa",
       {{0, Field::kBody, 2, 4}, {0, Field::kBody, 0, 2}}},
      {"no match across a line break or from name to body", {{"kestrel", "lo\nve"}}, "kestrello",
       {}},
      {"an empty query", {{"kestrel", "x"}}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto messages = conversation(c.lines);
    Finder f;
    f.Sync(messages, "kestrel");
    f.SetQuery(c.query);
    EXPECT_EQ(walk(f, messages), c.newestFirst);
  }
}

TEST(Find, SkipsMessagesThePanelDoesNotShow) {
  std::vector<Message> messages = conversation({{"You", "found"}});
  // The sender would match "you", but content that does not decode leaves the message out of the
  // panel, so its name must not count either.
  messages.push_back({"You", "not base64!"});
  Finder f;
  f.Sync(messages, "kestrel");
  f.SetQuery("you");
  EXPECT_EQ(walk(f, messages), (std::vector<Seen>{{0, Field::kSender, 0, 3}}));
  EXPECT_TRUE(f.HitsIn(1, {messages[1].Sender, messages[1].Content}).empty());
}

TEST(Find, OlderAndNewerStopAtTheEnds) {
  // Three matches: one in message 0 and two in message 2, whose later "x" is occurrence 1. The
  // newest is therefore {2, 1}.
  const auto messages = conversation({{"kestrel", "x"}, {"kestrel", "y"}, {"kestrel", "x x"}});
  Finder f;
  f.Sync(messages, "kestrel");
  f.SetQuery("x");
  ASSERT_EQ(f.Count(), 3u);
  // A refused move must leave the current match untouched, which the position and place checked
  // next confirm.
  EXPECT_FALSE(f.Newer());
  EXPECT_EQ(f.Position(), 1u);
  EXPECT_EQ(f.Current(), (Place{2, 1}));
  EXPECT_TRUE(f.Older());
  EXPECT_EQ(f.Current(), (Place{2, 0}));
  EXPECT_TRUE(f.Older());
  EXPECT_EQ(f.Current(), (Place{0, 0}));
  EXPECT_EQ(f.Position(), 3u);
  EXPECT_FALSE(f.Older());
  EXPECT_EQ(f.Current(), (Place{0, 0}));
  EXPECT_TRUE(f.Newer());
  EXPECT_TRUE(f.Newer());
  EXPECT_FALSE(f.Newer());
  EXPECT_EQ(f.Current(), (Place{2, 1}));

  f.SetQuery("nothing");
  EXPECT_EQ(f.Count(), 0u);
  EXPECT_EQ(f.Position(), 0u);
  EXPECT_FALSE(f.Current());
  EXPECT_FALSE(f.Older());
  EXPECT_FALSE(f.Newer());
}

// Each query typed one character at a time, and back again, gives what a search of
// its own gives.
TEST(Find, TypingAQueryFindsWhatASearchOfItsOwnFinds) {
  const auto messages = conversation({{"kestrel", "the cat sat"}, {"You", "a cathedral"},
                                      {"kestrel", "Zoe\u0308 et le chat"}, {"You", "CAT"},
                                      {"kestrel", "q\u0308 q"}});
  // This Finder lives through all the steps, so a query may be answered from the candidates of the
  // one before; the fresh one below has no earlier query to narrow from.
  Finder typed;
  typed.Sync(messages, "kestrel");
  std::vector<std::string> steps;
  for (const std::string& word : {std::string("cathedral"), std::string("zoe\u0308"),
                                  std::string("q\u0308")}) {
    for (size_t n = 1; n <= word.size(); ++n) steps.push_back(word.substr(0, n));
    // The test runs before the decrement takes effect in the body, so lengths go from size - 1
    // down to 1: the full word is not repeated and the empty prefix is not reached.
    for (size_t n = word.size(); n-- > 1;) steps.push_back(word.substr(0, n));
  }
  for (const std::string& q : steps) {
    SCOPED_TRACE(q);
    typed.SetQuery(q);
    Finder fresh;
    fresh.Sync(messages, "kestrel");
    fresh.SetQuery(q);
    EXPECT_EQ(walk(typed, messages), walk(fresh, messages));
  }
}

TEST(Find, NewMessagesCountAtOnceAndThePlaceStays) {
  auto messages = conversation({{"kestrel", "ping"}, {"You", "pong"}, {"kestrel", "ping"}});
  Finder f;
  f.Sync(messages, "kestrel");
  f.SetQuery("ping");
  ASSERT_TRUE(f.Older());
  EXPECT_EQ(f.Current(), (Place{0, 0}));
  EXPECT_EQ(f.Position(), 2u);

  // Message 3 brings two matches and message 4 none, so the count goes from 2 to 4 and the current
  // match's number from 2 to 4, while its place stays {0, 0}.
  for (const auto& m : conversation({{"kestrel", "ping ping"}, {"You", "no"}})) messages.push_back(m);
  f.Sync(messages, "kestrel");
  EXPECT_EQ(f.Count(), 4u);
  EXPECT_EQ(f.Current(), (Place{0, 0}));
  EXPECT_EQ(f.Position(), 4u);
  EXPECT_FALSE(f.Older());
  EXPECT_TRUE(f.Newer());
  EXPECT_EQ(f.Current(), (Place{2, 0}));

  // A search that had nothing gets the newest of what arrives.
  f.SetQuery("later");
  EXPECT_EQ(f.Count(), 0u);
  for (const auto& m : conversation({{"kestrel", "later"}})) messages.push_back(m);
  f.Sync(messages, "kestrel");
  EXPECT_EQ(f.Count(), 1u);
  // Three messages, then two, then this one: its index is 5.
  EXPECT_EQ(f.Current(), (Place{5, 0}));
}

TEST(Find, ARewrittenOrOtherConversationIsIndexedAnew) {
  auto messages = conversation({{"kestrel", "apple"}, {"kestrel", "apple pie"}, {"You", "pear"}});
  Finder f;
  f.Sync(messages, "kestrel");
  f.SetQuery("apple");
  ASSERT_TRUE(f.Older());
  EXPECT_EQ(f.Current(), (Place{0, 0}));

  // The last message indexed changed: the same place where it still matches.
  messages[2] = conversation({{"You", "apple"}})[0];
  // The count of messages is unchanged here, so only the comparison with the last indexed sender
  // and content reveals the rewrite.
  f.Sync(messages, "kestrel");
  EXPECT_EQ(f.Count(), 3u);
  EXPECT_EQ(f.Current(), (Place{0, 0}));
  EXPECT_EQ(f.Position(), 3u);

  // Fewer messages: the place is gone, the newest older one is taken.
  messages.erase(messages.begin());
  f.Sync(messages, "kestrel");
  EXPECT_EQ(f.Count(), 2u);
  // A place is an index, not an identity: {0, 0} now names "apple pie", which was message 1 before
  // the erase.
  EXPECT_EQ(f.Current(), (Place{0, 0}));
  EXPECT_EQ(f.Position(), 2u);

  // Another contact: the names the panel shows change with it.
  f.SetQuery("you");
  EXPECT_EQ(f.Count(), 1u);
  f.Sync(messages, "someone else");
  // With "someone else" as contact the sender "kestrel" is shown as "You" too, so both names
  // match.
  EXPECT_EQ(f.Count(), 2u);

  // Changed in place with the last message the same: only Reset tells.
  messages[0] = conversation({{"kestrel", "not you"}})[0];
  f.Sync(messages, "someone else");
  // Contact, number of messages and last message are all as indexed, so Sync keeps the old index
  // and the new body is not seen.
  EXPECT_EQ(f.Count(), 2u);
  f.Reset();
  f.Sync(messages, "someone else");
  // Message 0 now matches twice, in its shown name and in "not you", and message 1 once in its
  // name.
  EXPECT_EQ(f.Count(), 3u);
}

TEST(Find, TheShownTextsAndTheirFold) {
  EXPECT_EQ(Fold("ZOE\u0308"), "zo\u00EB");
  EXPECT_EQ(Fold("Stra\u00DFe"), "strasse");
  EXPECT_EQ(Fold("\u212A"), "k");
  EXPECT_EQ(Fold("\xFF"), "\uFFFD");
  EXPECT_EQ(Fold("\uD55C\uAE00 \u1112\u1161\u11AB"), "\uD55C\uAE00 \uD55C");  // Hangul jamo compose
  // The characters @ [ ` { sit right next to the ASCII letter ranges, so a range check off by one
  // would alter them; the final part has the folding pass from ASCII to an accented letter and
  // back.
  EXPECT_EQ(Fold("ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{\u00C0abc"), "abcdefghijklmnopqrstuvwxyz@[`{\u00E0abc");
  EXPECT_EQ(ShownSender("KESTREL", "kestrel"), "KESTREL");
  EXPECT_EQ(ShownSender("mallory", "kestrel"), "You");
  // Names are compared as stored, and controls are made visible only in the result.
  EXPECT_EQ(ShownSender("kes\ttrel", "KES\tTREL"), "kes\u2409trel");
  // One line feed of the two is dropped; the other stays a line feed, unlike the escape and the
  // tab.
  EXPECT_EQ(ShownBody(base64::Encode("a\x1b\tb\n\n")), "a\u241B\tb\n");
  EXPECT_EQ(ShownBody("not base64!"), std::nullopt);
}

// Folding a cluster at a time, with its shortcuts for ASCII and for code points it
// leaves alone, gives what folding the whole text at once gives.
TEST(Find, FoldingByClustersIsFoldingTheWhole) {
  const std::vector<std::string> pieces = {
      "a", "Z", " ", "\r", "\n", "\t", "e\u0301", "\u0301", "\u0308", "\u0323", "\u00C9",
      "\u00DF", "\u212A", "\u0130", "\u03A3", "\u1E9E", "\uFB03", "\u4E2D", "\u6587", "\uF900",
      "\u304B", "\u3099", "\u30AB", "\u1100", "\u1161", "\u11A8", "\uAC00", "\uD55C", "\U0001F44D",
      "\U0001F3FD", "\u200D", "\U0001F4BB", "\uFE0F", "\U0001F1EB", "\U0001F1F7", "\u0915",
      "\u093C", "\u0958", "\u0BC6", "\u0BBE", "\u0600", "\uFF21", "\U0001D15E", "\u00AD",
      "\u00E9", "\u00EB", "\u1EBF", "\u0344", "\u0345", "\u0399", "\u036F", "\u2126",
      "\U0001F1E9", "\u2764", "\uFE0F", "\u0300", "E", "I", "\u0307", "\u4E00\u9FA5"};
  // The fixed seed makes a failing text come up again on the next run.
  std::mt19937 rng(21);
  // The last rounds fold one long text of short words, whose repeats meet what the
  // folder remembered of the first.
  std::string words;
  for (int round = 0; round < 3001; ++round) {
    std::string text;
    // Zero to eleven pieces, so the empty text is tried too.
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    if (round < 3000) {
      words += text;
      words += " ,x\n"[rng() % 4];
    } else {
      // Round 3000, the last, replaces its random text with the words collected from all rounds
      // before it.
      text = words;
    }
    utf8proc_uint8_t* whole = nullptr;
    // utf8proc allocates the result and leaves it to the caller to free; a negative length reports
    // an error, so it is checked before the buffer is read.
    const auto len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                  static_cast<utf8proc_ssize_t>(text.size()), &whole,
                                  static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                                 UTF8PROC_CASEFOLD));
    ASSERT_GE(len, 0);
    const std::string expected(reinterpret_cast<const char*>(whole), static_cast<size_t>(len));
    // Freed before the comparison, because a failing ASSERT_EQ returns from the test at once and
    // would leak the buffer.
    std::free(whole);
    ASSERT_EQ(Fold(text), expected) << text;
  }
}

}  // namespace
}  // namespace find
