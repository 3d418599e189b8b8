/*
 * Pins down how the store's JSON codec reads and writes a conversation, mostly through tables of
 * cases run by a loop. The decode cases each start from a filled record, so they show whether a
 * text replaces the messages, empties them or leaves them alone, and which exact error a rejected
 * text gives. The encode cases compare whole output texts and then decode and encode again to show
 * that the result settles. The remaining tests cover what a table can't show: spare buffer
 * capacity, room kept for appended messages, a very long array, and output handed out in parts
 * around the last content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/codec.h"

namespace store {
namespace {

// Arguments left out become empty strings, which is also what the decoder must leave for a missing
// key or a null field, so an expected message names only the fields its text sets.
ChatMessage msg(std::string id, std::string sender = "", std::string receiver = "",
                std::string content = "", std::string timestamp = "") {
  // The initialisation is positional: the order here has to stay that of the fields in
  // ChatMessage, or expected values would land in the wrong ones.
  return ChatMessage{std::move(id), std::move(sender), std::move(receiver), std::move(content),
                     std::move(timestamp)};
}

// The record each decode case starts from. It is not empty and its id "9" occurs in no expected
// list, so a list kept, a list emptied and a leftover old message all look different.
const ChatData kPrevious{{msg("9", "old", "older", "b2xk", "2020-01-01T00:00:00Z")}};

// The one text for every fault of structure, whichever the parser names.
constexpr const char* kStructure =
    "not one well-formed JSON value: a comma, colon, brace or bracket is missing, out of place "
    "or left over";

// One text with its expected outcome. The error and the state of the record are given separately
// because success can also leave the record as it was, as a top-level null does.
struct DecodeCase {
  const char* name;
  // Owned rather than a pointer, since some rows build their text by concatenation and the
  // temporary would be gone before the loop runs.
  std::string text;
  const char* wantError;  // exact text; nullptr for success
  // When true, `want` is not looked at, so those rows leave it empty.
  bool unchanged;         // the record keeps kPrevious
  std::vector<ChatMessage> want;
};

TEST(DecodeConversation, Rules) {
  // Literals are split after some bytes, as in "\xC5\xBF" "ages", because a hex escape takes in
  // every hex digit that follows and would swallow the "a". The two nesting rows bracket the depth
  // limit: 2000 arrays inside the outer object must pass, 10001 must fail.
  const DecodeCase cases[] = {
      {"top-level null changes nothing", "null", nullptr, true, {}},
      {"blanks around null", " \n\tnull \r\n", nullptr, true, {}},
      {"messages missing keeps the list", R"({"other": [1, 2]})", nullptr, true, {}},
      {"messages null empties the list", R"({"messages": null})", nullptr, false, {}},
      {"empty array empties the list", R"({"messages": []})", nullptr, false, {}},
      {"all five fields",
       R"({"messages":[{"id":"1","sender":"a","receiver":"b","content":"Yw==","timestamp":"t"}]})",
       nullptr, false, {msg("1", "a", "b", "Yw==", "t")}},
      {"keys in any order, missing keys empty",
       R"({"messages":[{"timestamp":"t","id":"3"},{}]})", nullptr, false,
       {msg("3", "", "", "", "t"), msg("")}},
      {"keys match without regard to case",
       R"({"MESSAGES":[{"Id":"1","SENDER":"a","reCeiver":"b","Content":"c","TimeStamp":"t"}]})",
       nullptr, false, {msg("1", "a", "b", "c", "t")}},
      {"case folding beyond ASCII: Kelvin sign and long s",
       "{\"mes\xC5\xBF" "ages\":[{\"id\":\"1\",\"\xE2\x84\xAA" "ey\":\"x\"}]}", nullptr, false,
       {msg("1")}},
      {"later duplicate wins, exact or folded", R"({"messages":[{"id":"1","ID":"2","sender":"a","sender":"b"}]})",
       nullptr, false, {msg("2", "b")}},
      {"earlier exact key loses to a later folded one", R"({"messages":[{"ID":"2","id":"1"}]})",
       nullptr, false, {msg("1")}},
      {"later messages null wins", R"({"messages":[{"id":"1"}],"messages":null})", nullptr,
       false, {}},
      {"later messages array wins", R"({"messages":null,"Messages":[{"id":"5"}]})", nullptr,
       false, {msg("5")}},
      {"unknown keys of any type are ignored",
       R"({"v":{"a":[1,true,null]},"messages":[{"id":"1","extra":{"x":[1e400]},"n":123456789012345678901234567890}]})",
       nullptr, false, {msg("1")}},
      {"null element is an empty message", R"({"messages":[null,{"id":"2"}]})", nullptr, false,
       {msg(""), msg("2")}},
      {"null field stays empty", R"({"messages":[{"id":null,"sender":"a"}]})", nullptr, false,
       {msg("", "a")}},
      {"escapes are decoded",
       R"({"messages":[{"sender":"\u003c\u0026\u003e \"q\" \\ \/ \b\f\n\r\t \u00e9 \ud83d\ude00"}]})",
       nullptr, false, {msg("", "<&> \"q\" \\ / \b\f\n\r\t \xC3\xA9 \xF0\x9F\x98\x80")}},
      {"invalid UTF-8 inside a string reads as U+FFFD per byte",
       "{\"messages\":[{\"sender\":\"a\xFF" "b\xC3\",\"receiver\":\"\xED\xA0\x80\"}]}", nullptr,
       false,
       {msg("", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")}},
      {"invalid UTF-8 in a key reads as U+FFFD", "{\"messages\":[{\"i\xFF\":\"1\",\"id\":\"2\"}]}",
       nullptr, false, {msg("2")}},
      {"unpaired surrogate escapes read as U+FFFD",
       R"({"messages":[{"id":"\ud800","sender":"\udc00x","receiver":"\ud800\u0041"}]})", nullptr,
       false, {msg("\xEF\xBF\xBD", "\xEF\xBF\xBDx", "\xEF\xBF\xBD" "A")}},
      {"an escaped backslash before u is no escape", R"({"messages":[{"id":"\\ud800"}]})", nullptr,
       false, {msg("\\ud800")}},
      {"deep nesting in an ignored value",
       "{\"x\":" + std::string(2000, '[') + std::string(2000, ']') + ",\"messages\":[]}", nullptr,
       false, {}},

      // Not one well-formed value: nothing changes.
      {"empty text", "", "no JSON value: the text is empty or only blanks", true, {}},
      {"blanks only", " \n ", "no JSON value: the text is empty or only blanks", true, {}},
      {"two values", "{} {}", kStructure, true, {}},
      {"trailing comma", R"({"messages":[{"id":"1"},]})", kStructure, true, {}},
      {"invalid byte outside strings", "{\"messages\":[]}\xFF",
       "a byte outside the strings that is not UTF-8", true, {}},
      {"byte order mark", "\xEF\xBB\xBF{}", kStructure, true, {}},
      {"byte order mark before messages", "\xEF\xBB\xBF{\"messages\":[{\"id\":\"1\"}]}", kStructure,
       true, {}},
      {"control character in a string", "{\"messages\":[{\"id\":\"\x01\"}]}",
       "a string with a control character that is not escaped", true, {}},
      {"bad escape", R"({"messages":[{"id":"\x"}]})", "a string with an invalid escape", true, {}},
      {"number with a leading zero", R"({"v":01,"messages":[]})",
       "a number that is not written as JSON writes numbers", true, {}},
      {"string without its closing quote", R"({"messages":[{"id":"1}]})",
       "a string without its closing quote", true, {}},
      {"misspelt true", R"({"v":tru,"messages":[]})", "a bare word that is not true, false or null",
       true, {}},
      {"misspelt null", R"({"messages":nul})", "a bare word that is not true, false or null", true,
       {}},
      {"nested deeper than the limit",
       "{\"x\":" + std::string(10001, '[') + std::string(10001, ']') + ",\"messages\":[]}",
       "arrays and objects nested too deep", true, {}},
      {"syntax is checked before types", R"({"messages":"x",)", kStructure, true, {}},

      // Well-formed, but a value of the wrong type: nothing changes.
      {"top-level array", "[]", "cannot decode array into a conversation (an object)", true, {}},
      {"top-level string", R"("messages")", "cannot decode string into a conversation (an object)",
       true, {}},
      {"top-level number", "1e400", "cannot decode number into a conversation (an object)", true, {}},
      {"messages as a string", R"({"messages":"x"})",
       "cannot decode string into \"messages\" (an array)", true, {}},
      {"messages as an object", R"({"messages":{}})",
       "cannot decode object into \"messages\" (an array)", true, {}},
      {"element as a number", R"({"messages":[{"id":"1"},2]})",
       "cannot decode number into message 2 (an object)", true, {}},
      {"identifier as a number", R"({"messages":[{"id":7}]})",
       "cannot decode number into \"id\" of message 1 (a string)", true, {}},
      {"folded key with a bool", R"({"messages":[{"Timestamp":true}]})",
       "cannot decode bool into \"timestamp\" of message 1 (a string)", true, {}},
      {"first type error is the one reported", R"({"messages":[{"sender":[]},{"id":1}]})",
       "cannot decode array into \"sender\" of message 1 (a string)", true, {}},
  };
  for (const DecodeCase& c : cases) {
    // Names the row in any failure below, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so no row sees what an earlier one decoded.
    ChatData data = kPrevious;
    errors::Error err = DecodeConversation(c.text, data);
    if (c.wantError) {
      EXPECT_EQ(err.Message(), c.wantError);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    // Checked after errors too: a text that fails halfway, such as a good message followed by the
    // number 2, must not leave the first message behind.
    EXPECT_EQ(data, c.unchanged ? kPrevious : ChatData{c.want});
  }
}

TEST(DecodeConversation, ReadsInPlaceWhenPadded) {
  // A buffer with spare capacity is parsed without a copy; the result is the same.
  std::string text = R"({"messages":[{"id":"1","sender":"a\u00e9"}]})";
  // Capacity is now at least the size plus kDecodePadding, so the spare room passed below is no
  // smaller than the padding.
  text.reserve(text.size() + kDecodePadding);
  ChatData data;
  // The third argument tells the decoder how many bytes past the text belong to the buffer; the
  // table above leaves it out.
  ASSERT_FALSE(DecodeConversation(text, data, text.capacity() - text.size()));
  EXPECT_EQ(data, (ChatData{{msg("1", "a\xC3\xA9")}}));
}

TEST(DecodeConversation, LeavesRoomForTheNextMessages) {
  // Messages appended after a load move none of those decoded.
  ChatData data;
  ASSERT_FALSE(DecodeConversation(R"({"messages":[{"id":"1"},{"id":"2"},{"id":"3"}]})", data));
  // Taken after the decode and before the appends. A vector that outgrows its capacity moves to
  // another block, which would change this address.
  const ChatMessage* first = data.Messages.data();
  // Adds ids 4 to 19, so the decode of three messages must have left capacity for at least 19.
  for (int i = 0; i < 16; ++i) data.Messages.push_back(msg(std::to_string(i + 4)));
  EXPECT_EQ(data.Messages.data(), first);
  EXPECT_EQ(data.Messages[2], msg("3"));
}

// A string to be written as a message's id, and the JSON string expected for it, quotes included.
struct EncodeCase {
  const char* name;
  std::string in;
  std::string want;  // the quoted form
};

// The parser counts an array's elements in 24 bits; longer arrays are still decoded
// whole, element by element.
TEST(DecodeConversation, ArrayLongerThanTheParsersCount) {
  // 16777218 elements, three more than 0xFFFFFF (16777215), so a count that stops at 24 bits would
  // come out short.
  constexpr size_t kCount = (size_t{1} << 24) + 2;  // past 0xFFFFFF
  std::string text = "{\"messages\":[";
  // Each element takes three bytes with its comma, about 50 MB in all; the 64 covers the opening
  // and the last element, so the loop does not reallocate.
  text.reserve(kCount * 3 + 64);
  for (size_t i = 0; i + 1 < kCount; ++i) text += "{},";
  // Only the last element has an id, so finding it at the back shows that the end of the array was
  // reached.
  text += "{\"id\":\"last\"}]}";
  ChatData got;
  // The buffer is given away rather than copied, so `text` is not used again.
  ASSERT_FALSE(DecodeConversationOwned(std::move(text), got));
  // Stops the test on a short list, which the indexing below would overrun.
  ASSERT_EQ(got.Messages.size(), kCount);
  EXPECT_EQ(got.Messages[kCount - 2], msg(""));
  EXPECT_EQ(got.Messages.back(), msg("last"));
}

TEST(EncodeConversation, Escapes) {
  // The row of control characters passes a length of 3 because its text starts with a zero byte,
  // where a plain literal would end.
  const EncodeCase cases[] = {
      {"plain", "kestrel", R"("kestrel")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL is not escaped", "\x7f", "\"\x7f\""},
      {"HTML-significant characters", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"non-ASCII unescaped", "Zo\xC3\xAB \xE6\x97\xA5 \xF0\x9F\x98\x80",
       "\"Zo\xC3\xAB \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
      {"each invalid byte", "a\xFF\xC3", R"("a\ufffd\ufffd")"},
      {"encoded surrogate is three invalid bytes", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong form", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"truncated sequence then ASCII", "\xE2\x82x", R"("\ufffd\ufffdx")"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the id varies; the other fields need no escaping, so a mismatch points to the id or to
    // the fixed layout around it.
    ChatData data{{msg(c.in, "s", "r", "c", "t")}};
    const std::string want = "{\n    \"messages\": [\n        {\n            \"id\": " + c.want +
                             ",\n            \"sender\": \"s\",\n            \"receiver\": \"r\","
                             "\n            \"content\": \"c\",\n            \"timestamp\": \"t\""
                             "\n        }\n    ]\n}";
    const std::string got = EncodeConversation(data);
    EXPECT_EQ(got, want);
    // What is written reads back, and writing that again changes nothing more.
    ChatData back, again;
    ASSERT_FALSE(DecodeConversation(got, back));
    ASSERT_FALSE(DecodeConversation(EncodeConversation(back), again));
    EXPECT_EQ(again, back);
  }
}

// The written form in three parts around the last message's content is the same
// text, whatever the fields hold; a content with nothing to escape is not copied.
TEST(EncodeConversation, AroundTheLastContentIsTheSameText) {
  const std::string contents[] = {"aGVsbG8K", "", "a\"b<c>\n", "\xFF\xC3", std::string(5000, 'Q')};
  for (const std::string& content : contents) {
    // With one message the last is also the first; with three, others come before it and belong to
    // the part ahead of the content.
    for (const size_t count : {size_t{1}, size_t{3}}) {
      // Cut to 16 characters so that the 5000-character content does not flood the trace.
      SCOPED_TRACE(content.substr(0, 16) + " in " + std::to_string(count));
      ChatData data;
      for (size_t i = 0; i < count; ++i)
        data.Messages.push_back(msg(std::to_string(i + 1), "s\u2028<", "r", i + 1 == count ? content : "b2xk", "t"));
      // True for contents holding none of the characters in this test that need escaping. A new
      // entry in `contents` with another such character has to be added to this set.
      const bool plain = content.find_first_of("\"<>\n\xFF\xC3") == std::string::npos;
      // The content part can point into `data`, so `data` has to stay alive and unchanged while
      // the parts are in use.
      const AppendedParts whole = EncodeConversationAround(data);
      EXPECT_EQ(whole.before + std::string(whole.content) + whole.after, EncodeConversation(data));
      // Equal addresses show that the content was not copied. An empty content makes both sides
      // false, so its address is not judged.
      EXPECT_EQ(whole.content.data() == data.Messages.back().Content.data() && !content.empty(), plain && !content.empty());
      const AppendedParts added = EncodeAppendedAround(data.Messages.back());
      // EncodeAppended starts at index count - 1, the last message, and stops before the closing
      // brackets, so the tail is added here; EncodeAppendedAround already includes it.
      EXPECT_EQ(added.before + std::string(added.content) + added.after,
                EncodeAppended(data.Messages, count - 1) + std::string(kWrittenTail));
    }
  }
  // With no messages there is no last content to split around, yet the three parts must still join
  // to the full text.
  const AppendedParts none = EncodeConversationAround(ChatData{});
  EXPECT_EQ(none.before + std::string(none.content) + none.after, EncodeConversation(ChatData{}));
}

TEST(EncodeConversation, EmptyListIsTwentyTwoBytes) {
  EXPECT_EQ(EncodeConversation(ChatData{}), "{\n    \"messages\": []\n}");
  // Two bytes for the brace and line break, four blanks, ten for the quoted key, two for the colon
  // and blank, two for the brackets, and two for the last line break and brace: 22.
  EXPECT_EQ(EncodeConversation(ChatData{}).size(), 22u);
}

}  // namespace
}  // namespace store
