/*
 * Holds WrittenFormDecoder to two bounds: text in the encoder's layout must give the messages
 * DecodeConversation gives, and text that strays from it must be declined, even where it is valid
 * JSON. Texts are built from EncodeConversation or a small template and go through decodeInPieces
 * once per piece size, so a verdict that depended on where the input was cut would show. The last
 * test does the same with thousands of messages, then with one very long one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/store/codec.h"

namespace store {
namespace {

// Feeds text in pieces of `piece` bytes (0: as much as the decoder has room for), then
// the end; true with the messages when the decoder took it.
bool decodeInPieces(const std::string& text, size_t piece, std::vector<ChatMessage>& out) {
  WrittenFormDecoder d(text.size());
  size_t at = 0;
  for (std::span<char> room = d.Room(); !room.empty(); room = d.Room()) {
    // Once at reaches text.size(), n is 0 and Took(0) marks the end of the input. The loop leaves
    // only on an empty Room or a refusal from Took, so a decoder that kept offering room after the
    // end would hang here.
    size_t n = std::min(room.size(), text.size() - at);
    if (piece > 0) n = std::min(n, piece);
    std::memcpy(room.data(), text.data() + at, n);
    at += n;
    if (!d.Took(n)) return false;
  }
  return d.Take(out);
}

// A size of 1 puts a cut between every two bytes, so also inside each escape and multi-byte
// character.
const size_t kPieces[] = {0, 1, 7, 4096};

ChatMessage msg(std::string id, std::string sender, std::string receiver, std::string content,
                std::string timestamp) {
  return ChatMessage{std::move(id), std::move(sender), std::move(receiver), std::move(content),
                     std::move(timestamp)};
}

// Further down, replaced() edits the first occurrence of a text, so "amy" and the id "1" must stay
// in the first message for those cases to hit the field they mean.
const ChatData kMixed{{
    msg("1", "amy", "You", "aGk=", "2024-11-05T18:40:00Z"),
    msg("2", "You", "amy", "", ""),
    msg("x\"y\\z", "\x01\t\n\r\b\f\x1f", "<b>&amp;</b>", "\xE2\x80\xA8\xE2\x80\xA9", "t"),
    msg("3", "J\xC3\xBCrgen", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80",
        "2024-11-05T18:41:00Z"),
}};

// Texts in the written form as other writers may leave it: each must decode as the
// general decoder decodes it, in any cut into pieces.
TEST(WrittenFormDecoder, TakesTheWrittenFormAsTheGeneralDecoder) {
  const std::string written = EncodeConversation(kMixed);
  const std::string one =
      "{\n    \"messages\": [\n        {\n            \"id\": \"%s\",\n            \"sender\": "
      "\"a\",\n            \"receiver\": \"b\",\n            \"content\": \"c\",\n            "
      "\"timestamp\": \"t\"\n        }\n    ]\n}";
  // The id goes in as JSON source, not as a value to encode: withId("\\/") puts the two characters
  // \/ in the text, which decode to a single slash.
  auto withId = [&](const std::string& id) {
    std::string s = one;
    s.replace(s.find("%s"), 2, id);
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"the encoder's own text", written},
      {"no messages", EncodeConversation(ChatData{})},
      {"blanks after the end", written + " \n\t\r\n"},
      {"escaped solidus and upper-case hex", withId("\\/\\u00E9\\u00e9")},
      {"an escaped pair of surrogates", withId("\\ud83d\\ude00!")},
      {"an escaped NUL", withId("a\\u0000b")},
      {"every short escape", withId("\\\"\\\\\\b\\f\\n\\r\\t")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatData want;
    // False means no error: the general decoder must take the text first, as its result is the
    // expected value.
    ASSERT_FALSE(DecodeConversation(c.text, want));
    for (size_t piece : kPieces) {
      SCOPED_TRACE(piece);
      std::vector<ChatMessage> got;
      ASSERT_TRUE(decodeInPieces(c.text, piece, got));
      EXPECT_EQ(got, want.Messages);
      EXPECT_GE(got.capacity(), MessagesRoom(got.size()));
    }
  }
}

TEST(WrittenFormDecoder, DeclinesEverythingElse) {
  const std::string written = EncodeConversation(kMixed);
  const std::string tailless = written.substr(0, written.size() - kWrittenTail.size());
  // Changes the first occurrence only. A missing `from` is reported here, since the unchanged text
  // would decode and the blame would fall on the decoder; the guard also keeps replace from
  // throwing on npos.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = written;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // The one-line text and the reordered keys are valid JSON, declined for their layout alone.
  // Blanks before the start are declined too, though the test above takes them after the end.
  const Case cases[] = {
      {"nothing", ""},
      {"the same on one line",
       R"({"messages":[{"id":"1","sender":"a","receiver":"b","content":"c","timestamp":"t"}]})"},
      {"blanks before the start", " " + written},
      {"other indentation", replaced("\n            \"sender\"", "\n          \"sender\"")},
      {"keys in another order",
       replaced("\"sender\": \"amy\",\n            \"receiver\": \"You\"",
                "\"receiver\": \"You\",\n            \"sender\": \"amy\"")},
      {"a key in another case", replaced("\"sender\"", "\"Sender\"")},
      {"an identifier as a number", replaced("\"id\": \"1\"", "\"id\": 1")},
      {"a null field", replaced("\"id\": \"1\"", "\"id\": null")},
      {"a field more", replaced("\"id\": \"1\",", "\"id\": \"1\",\n            \"x\": \"1\",")},
      {"a key after the messages", tailless + "\n    ],\n    \"messages\": []\n}"},
      {"cut short", tailless},
      {"something after the end", written + "x"},
      {"a second document", written + written},
      {"a byte that is not UTF-8", replaced("amy", "a\xFFy")},
      {"an overlong form", replaced("amy", "a\xC0\xAFy")},
      {"a sequence cut short", replaced("amy\"", "amy\xE6\x97\"")},
      {"a lone high surrogate", replaced("amy", "\\ud83d!")},
      {"a high surrogate before another escape", replaced("amy", "\\ud83d\\u0041")},
      {"a lone low surrogate", replaced("amy", "\\ude00")},
      {"an unknown escape", replaced("amy", "\\x41")},
      {"a short \\u escape", replaced("amy\"", "\\u00e\"")},
      {"a control character as it is", replaced("amy", "a\ty")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : kPieces) {
      SCOPED_TRACE(piece);
      // Starts with a message in it, so a decline that cleared or filled the vector would show.
      std::vector<ChatMessage> got{kMixed.Messages[0]};
      EXPECT_FALSE(decodeInPieces(c.text, piece, got));
      EXPECT_EQ(got, std::vector<ChatMessage>{kMixed.Messages[0]});  // untouched
    }
  }
}

TEST(WrittenFormDecoder, LongConversationInReadSizedPieces) {
  ChatData data;
  // Content lengths run from 0 to 299 and start over: i = 299 gives 299 bytes, i = 300 none.
  for (int i = 0; i < 5000; ++i)
    data.Messages.push_back(msg(std::to_string(i + 1), i % 2 ? "You" : "amy",
                                i % 2 ? "amy" : "You", std::string(static_cast<size_t>(i % 300), 'Q'),
                                "2024-11-05T18:40:00Z"));
  const std::string text = EncodeConversation(data);
  for (size_t piece : {size_t{0}, size_t{65536}, size_t{4093}}) {
    SCOPED_TRACE(piece);
    std::vector<ChatMessage> got;
    ASSERT_TRUE(decodeInPieces(text, piece, got));
    EXPECT_EQ(got, data.Messages);
    EXPECT_GE(got.capacity(), MessagesRoom(got.size()));
  }
  // One message longer than the first room: the room grows.
  data.Messages.back().Content.assign(1 << 20, 'Z');
  std::vector<ChatMessage> got;
  ASSERT_TRUE(decodeInPieces(EncodeConversation(data), 0, got));
  EXPECT_EQ(got, data.Messages);
}

}  // namespace
}  // namespace store
