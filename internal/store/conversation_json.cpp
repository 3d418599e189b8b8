// The conversation file codec: a DOM parse by simdjson for the syntax, our own mapping
// onto the records, and our own encoder for the byte-exact written form.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/store/codec.h"
#include "hex.h"  // hexValue
#include "pkg/unicode/unicode.h"
#include "pkg/utf8/utf8.h"

namespace store {
namespace {

static_assert(kDecodePadding >= simdjson::SIMDJSON_PADDING);

// Nesting deeper than this is refused as malformed.
constexpr size_t kMaxDepth = 10000;

// What the parser found wrong, in the program's own words: the parser's texts change
// from one release of the library to the next, and these appear in the log. Codes a DOM
// parse of a whole text cannot give share the last, general text.
std::string_view syntaxError(simdjson::error_code code) {
  switch (code) {
    case simdjson::EMPTY:
      return "no JSON value: the text is empty or only blanks";
    case simdjson::TAPE_ERROR:
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
    case simdjson::TRAILING_CONTENT:
      return "not one well-formed JSON value: a comma, colon, brace or bracket is missing, "
             "out of place or left over";
    case simdjson::DEPTH_ERROR:
      return "arrays and objects nested too deep";
    case simdjson::STRING_ERROR:
      return "a string with an invalid escape";
    case simdjson::UNESCAPED_CHARS:
      return "a string with a control character that is not escaped";
    case simdjson::UNCLOSED_STRING:
      return "a string without its closing quote";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return "a bare word that is not true, false or null";
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
      return "a number that is not written as JSON writes numbers";
    case simdjson::UTF8_ERROR:
      return "a byte outside the strings that is not UTF-8";
    case simdjson::CAPACITY:
      return "a text too large to decode";
    case simdjson::MEMALLOC:
      return "not enough memory to decode the text";
    default:
      return "not a well-formed JSON value";
  }
}

// Length of the valid UTF-8 sequence at the front of p[0..n), or 0 when p[0] does not
// start one.
size_t utf8Len(const unsigned char* p, size_t n) {
  return utf8::ValidLength(std::string_view(reinterpret_cast<const char*>(p), n));
}

// The code unit of a \uXXXX escape starting at s[i] (the backslash), or -1.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Whether the text might hold what the parser would refuse but a JSON string may
// carry: bytes that are not UTF-8, or a \u escape of a surrogate. False positives only
// cost the slower repair pass.
bool mayNeedRepair(std::string_view text) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return true;
  for (size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 2)) {
    if (i + 3 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
        hexValue(text[i + 3]) >= 8)
      return true;
  }
  return false;
}

// Copies text with, inside strings only, each byte that is not part of valid UTF-8
// replaced by U+FFFD and each \u escape of an unpaired surrogate by \ufffd. Everything
// outside strings is copied as it is, so a stray byte there stays a syntax error.
std::string repairStrings(std::string_view text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size() + text.size() / 8 + kDecodePadding);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  bool inString = false;
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (!inString) {
      out.push_back(c);
      if (c == '"') inString = true;
      ++i;
      continue;
    }
    if (c == '"') {
      out.push_back(c);
      inString = false;
      ++i;
    } else if (c == '\\') {
      const int unit = escapedUnit(text, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = escapedUnit(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out.append("\\ufffd");
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out.append("\\ufffd");
        i += 6;
      } else {
        // Any other escape: the backslash and the byte after it; the parser judges it.
        out.append(text.substr(i, 2));
        i += 2;
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      ++i;
    } else if (size_t len = utf8Len(p + i, n - i); len > 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

// Copies text with every number outside strings that follows the JSON grammar replaced
// by a 0 and blanks of the same length. Numbers are never taken over into the records,
// so this only keeps a number too large for the parser from counting as malformed.
std::string flattenNumbers(std::string_view text) {
  std::string out(text);
  out.reserve(text.size() + kDecodePadding);
  const size_t n = out.size();
  auto digit = [&](size_t i) { return i < n && out[i] >= '0' && out[i] <= '9'; };
  bool inString = false;
  size_t i = 0;
  while (i < n) {
    const char c = out[i];
    if (inString) {
      if (c == '\\') i += 2;
      else {
        if (c == '"') inString = false;
        ++i;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      ++i;
      continue;
    }
    if (c != '-' && !digit(i)) {
      ++i;
      continue;
    }
    // number = [-] (0 | [1-9][0-9]*) [. [0-9]+] [(e|E) [+|-] [0-9]+]
    const size_t start = i;
    size_t j = i;
    bool ok = true;
    if (out[j] == '-') ++j;
    if (!digit(j)) ok = false;
    else if (out[j] == '0') ++j;
    else while (digit(j)) ++j;
    if (ok && j < n && out[j] == '.') {
      ++j;
      if (!digit(j)) ok = false;
      while (digit(j)) ++j;
    }
    if (ok && j < n && (out[j] == 'e' || out[j] == 'E')) {
      ++j;
      if (j < n && (out[j] == '+' || out[j] == '-')) ++j;
      if (!digit(j)) ok = false;
      while (digit(j)) ++j;
    }
    if (ok) {
      out[start] = '0';
      for (size_t k = start + 1; k < j; ++k) out[k] = ' ';
    }
    i = j > start ? j : start + 1;
  }
  return out;
}

const char* typeName(simdjson::dom::element_type t) {
  using T = simdjson::dom::element_type;
  switch (t) {
    case T::ARRAY: return "array";
    case T::OBJECT: return "object";
    case T::STRING: return "string";
    case T::BOOL: return "bool";
    case T::NULL_VALUE: return "null";
    default: return "number";
  }
}

// Matches key to one of names: an exact match first, otherwise one under case folding.
// Returns the index in names, or -1.
template <size_t N>
int matchKey(std::string_view key, const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (key == names[i]) return static_cast<int>(i);
  for (size_t i = 0; i < N; ++i)
    if (unicode::EqualFold(key, names[i])) return static_cast<int>(i);
  return -1;
}

constexpr std::string_view kTopKeys[] = {"messages"};
constexpr std::string_view kMessageKeys[] = {"id", "sender", "receiver", "content",
                                             "timestamp"};

std::string* field(ChatMessage& m, int i) {
  switch (i) {
    case 0: return &m.ID;
    case 1: return &m.Sender;
    case 2: return &m.Receiver;
    case 3: return &m.Content;
    default: return &m.Timestamp;
  }
}

// Maps the parsed document onto the records; the first value of a wrong type is the
// error. `list` is set when "messages" gave a new list (null or an array).
errors::Error mapDocument(simdjson::dom::element root,
                          std::optional<std::vector<ChatMessage>>& list) {
  using T = simdjson::dom::element_type;
  errors::Error first;
  auto fail = [&](std::string text) {
    if (!first) first = errors::Error::New(std::move(text));
  };
  if (root.type() == T::NULL_VALUE) return {};
  if (root.type() != T::OBJECT) {
    return errors::Error::New(std::string("cannot decode ") + typeName(root.type()) +
                              " into a conversation (an object)");
  }
  for (simdjson::dom::key_value_pair kv : simdjson::dom::object(root)) {
    if (matchKey(kv.key, kTopKeys) < 0) continue;
    const T type = kv.value.type();
    if (type == T::NULL_VALUE) {
      list.emplace();
      continue;
    }
    if (type != T::ARRAY) {
      fail(std::string("cannot decode ") + typeName(type) + " into \"messages\" (an array)");
      continue;
    }
    // Counted by walking the elements: the parser's own count saturates at 0xFFFFFF,
    // and a longer array would not fit a vector sized from it.
    const simdjson::dom::array arr(kv.value);
    size_t count = 0;
    for ([[maybe_unused]] simdjson::dom::element e : arr) ++count;
    std::vector<ChatMessage> messages;
    messages.reserve(MessagesRoom(count));
    for (simdjson::dom::element e : arr) {
      ChatMessage& m = messages.emplace_back();
      const size_t index = messages.size();
      const T et = e.type();
      if (et == T::NULL_VALUE) continue;
      if (et != T::OBJECT) {
        fail(std::string("cannot decode ") + typeName(et) + " into message " +
             std::to_string(index) + " (an object)");
        continue;
      }
      for (simdjson::dom::key_value_pair f : simdjson::dom::object(e)) {
        const int which = matchKey(f.key, kMessageKeys);
        if (which < 0) continue;
        const T ft = f.value.type();
        if (ft == T::STRING) {
          std::string_view s;
          if (f.value.get_string().get(s) == simdjson::SUCCESS) field(m, which)->assign(s);
        } else if (ft != T::NULL_VALUE) {
          fail(std::string("cannot decode ") + typeName(ft) + " into \"" +
               std::string(kMessageKeys[which]) + "\" of message " + std::to_string(index) +
               " (a string)");
        }
      }
    }
    list = std::move(messages);
  }
  return first;
}

// How appendQuoted treats each byte: copied as it is, escaped, or the start of a
// multi-byte sequence to check.
enum : unsigned char { kPlain = 0, kEscape = 1, kMultiByte = 2 };

constexpr std::array<unsigned char, 256> makeByteClass() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') t[c] = kEscape;
    else if (c >= 0x80) t[c] = kMultiByte;
  }
  return t;
}
constexpr std::array<unsigned char, 256> kByteClass = makeByteClass();

// Where the encoder's output goes other than into a string: compared with the text
// that should hold it, byte for byte as it is made, so that a check of the written
// form needs no copy of what it checks. The text is handed out in pieces (next gives
// the following one, empty at its end); ok turns false at the first difference, or
// where the text ends first. What was matched of each piece goes to seen, when there
// is one, in one call a piece (and at Seen()), not one a field.
struct Matcher {
  const std::function<std::string_view()>& next;
  const std::function<void(std::string_view)>* seen = nullptr;
  std::string_view piece;  // the piece compared with now
  size_t at = 0;           // how much of it is matched
  size_t told = 0;         // how much of that went to seen
  bool ok = true, ended = false;

  // Hands what is matched of the piece so far to seen.
  void Seen() {
    if (seen != nullptr && at > told) (*seen)(piece.substr(told, at - told));
    told = at;
  }
  // Bytes to compare with, unless the text has ended.
  bool more() {
    while (at == piece.size() && !ended) {
      Seen();
      piece = next();
      at = told = 0;
      ended = piece.empty();
    }
    return at < piece.size();
  }
  void push_back(char c) {
    if (ok && (at < piece.size() || more()) && piece[at] == c) {
      ++at;
    } else {
      ok = false;
    }
  }
  void append(std::string_view s) {
    while (ok && !s.empty()) {
      if (!more()) {
        ok = false;
        return;
      }
      const size_t n = std::min(s.size(), piece.size() - at);
      if (std::memcmp(s.data(), piece.data() + at, n) != 0) {
        ok = false;
        return;
      }
      at += n;
      s.remove_prefix(n);
    }
  }
};

// Appends s as a JSON string in the written form's escapes (Out: std::string or a
// Matcher).
template <typename Out>
void appendQuoted(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  for (;;) {
    while (i < n && kByteClass[p[i]] == kPlain) ++i;
    if (i == n) break;
    const unsigned char c = p[i];
    if (kByteClass[c] == kMultiByte) {
      const size_t len = utf8Len(p + i, n - i);
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(s.substr(run, i - run));
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        run = i;
      } else if (len == 0) {
        out.append(s.substr(run, i - run));
        out.append("\\ufffd");
        ++i;
        run = i;
      } else {
        i += len;
      }
      continue;
    }
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
    run = i;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

// Whether root is an object with one key, spelled exactly "messages".
bool onlyMessages(simdjson::dom::element root) {
  if (root.type() != simdjson::dom::element_type::OBJECT) return false;
  size_t keys = 0;
  bool named = false;
  for (simdjson::dom::key_value_pair kv : simdjson::dom::object(root)) {
    ++keys;
    named = kv.key == "messages";
  }
  return keys == 1 && named;
}

// Decodes text into `into`; `owned`, when given, holds the text and is released as
// soon as the parser is done with it, before the records are built. With `single`,
// a document that is not an object with the one key "messages" is refused.
errors::Error decode(std::string_view text, bool padded, std::string* owned, ChatData& into,
                     bool single = false) {
  // A byte order mark is no part of JSON. Later releases of the parser skip one at the
  // start, earlier ones refuse it: it is refused here, whichever release decodes.
  if (text.starts_with("\xEF\xBB\xBF"))
    return errors::Error::New(std::string(syntaxError(simdjson::TAPE_ERROR)));
  std::string repaired;
  if (mayNeedRepair(text)) {
    repaired = repairStrings(text);
    if (owned) std::string().swap(*owned);
    text = repaired;
    padded = repaired.capacity() - repaired.size() >= simdjson::SIMDJSON_PADDING;
  }
  simdjson::dom::parser parser;
  if (auto err = parser.allocate(text.size(), kMaxDepth))
    return errors::Error::New(std::string(syntaxError(err)));
  simdjson::dom::element root;
  auto err = parser.parse(text.data(), text.size(), !padded).get(root);
  if (err == simdjson::NUMBER_ERROR) {
    const std::string flattened = flattenNumbers(text);
    err = parser.parse(flattened.data(), flattened.size(), false).get(root);
  }
  // The parsed document keeps its own copy of every string.
  std::string().swap(repaired);
  if (owned) std::string().swap(*owned);
  if (err) return errors::Error::New(std::string(syntaxError(err)));
  if (single && !onlyMessages(root)) return errors::Error::New("more than the messages");
  std::optional<std::vector<ChatMessage>> list;
  if (auto e = mapDocument(root, list)) return e;
  if (list) into.Messages = std::move(*list);
  return {};
}

}  // namespace

errors::Error DecodeConversation(std::string_view text, ChatData& into, size_t spare) {
  try {
    return decode(text, spare >= simdjson::SIMDJSON_PADDING, nullptr, into);
  } catch (const std::bad_alloc&) {
    return errors::Error::New("out of memory");
  } catch (const std::length_error&) {
    return errors::Error::New("out of memory");
  }
}

errors::Error DecodeConversationOwned(std::string&& text, ChatData& into) {
  std::string owned = std::move(text);
  try {
    const bool padded = owned.capacity() - owned.size() >= simdjson::SIMDJSON_PADDING;
    return decode(owned, padded, &owned, into);
  } catch (const std::bad_alloc&) {
    return errors::Error::New("out of memory");
  } catch (const std::length_error&) {
    return errors::Error::New("out of memory");
  }
}

namespace {

// One message of the written form, after "[" (first) or after the message before.
template <typename Out>
void appendMessage(Out& out, const ChatMessage& m, bool first) {
  if (!first) out.push_back(',');
  out.append(kMessageOpen);
  appendQuoted(out, m.ID);
  out.append(kBetween[0]);
  appendQuoted(out, m.Sender);
  out.append(kBetween[1]);
  appendQuoted(out, m.Receiver);
  out.append(kBetween[2]);
  appendQuoted(out, m.Content);
  out.append(kBetween[3]);
  appendQuoted(out, m.Timestamp);
  out.append(kMessageClose);
}

}  // namespace

std::string EncodeConversation(const ChatData& data) {
  if (data.Messages.empty()) return std::string(kWrittenEmpty);
  size_t size = 32;
  for (const ChatMessage& m : data.Messages)
    size += 160 + m.ID.size() + m.Sender.size() + m.Receiver.size() + m.Content.size() +
            m.Timestamp.size();
  std::string out;
  out.reserve(size);
  out.append(kWrittenHead);
  bool firstMessage = true;
  for (const ChatMessage& m : data.Messages) {
    appendMessage(out, m, firstMessage);
    firstMessage = false;
  }
  out.append(kWrittenTail);
  return out;
}

bool IsWrittenForm(std::string_view text, const ChatData& data) {
  if (data.Messages.empty()) return text == EncodeConversation(data);
  bool given = false;
  const std::function<std::string_view()> next = [&] {
    const std::string_view piece = given ? std::string_view() : text;
    given = true;
    return piece;
  };
  return IsWrittenForm(next, data, {});
}

bool IsWrittenForm(const std::function<std::string_view()>& next, const ChatData& data,
                   const std::function<void(std::string_view)>& seen) {
  if (data.Messages.empty()) return false;
  Matcher matcher{next, seen ? &seen : nullptr, {}};
  matcher.append(kWrittenHead);
  bool first = true;
  for (const ChatMessage& m : data.Messages) {
    appendMessage(matcher, m, first);
    first = false;
    if (!matcher.ok) return false;
  }
  matcher.Seen();
  matcher.seen = nullptr;
  matcher.append(kWrittenTail);
  return matcher.ok && !matcher.more();
}

void AppendEncoded(std::string& out, const std::vector<ChatMessage>& messages, size_t from) {
  for (size_t i = from; i < messages.size(); ++i) appendMessage(out, messages[i], false);
}

std::string EncodeAppended(const std::vector<ChatMessage>& messages, size_t from) {
  std::string out;
  AppendEncoded(out, messages, from);
  return out;
}

namespace {

// The parts of m's written form as a message after others (first: the only one):
// see EncodeAppendedAround. Appended to out.before and out.after.
void appendAround(const ChatMessage& m, bool first, AppendedParts& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(m.Content.data());
  const bool plain = std::all_of(p, p + m.Content.size(), [](unsigned char c) { return kByteClass[c] == kPlain; });
  if (!plain) {
    appendMessage(out.before, m, first);
    out.after.append(kWrittenTail);
    return;
  }
  // Written as it stands between its quotes: the text around it is the message's
  // with an empty content, cut between those quotes.
  ChatMessage around{m.ID, m.Sender, m.Receiver, {}, m.Timestamp};
  std::string text;
  appendMessage(text, around, first);
  // The fields before the content are escaped strings, so no line break of theirs
  // can look like the separator before it.
  const size_t cut = text.find(kBetween[2]) + kBetween[2].size() + 1;
  out.before.append(text, 0, cut);
  out.content = m.Content;
  out.after.append(text, cut);
  out.after.append(kWrittenTail);
}

}  // namespace

AppendedParts EncodeAppendedAround(const ChatMessage& m) {
  AppendedParts out;
  appendAround(m, false, out);
  return out;
}

AppendedParts EncodeConversationAround(const ChatData& data) {
  AppendedParts out;
  const std::vector<ChatMessage>& list = data.Messages;
  if (list.empty()) {
    out.before = EncodeConversation(data);
    return out;
  }
  size_t size = kWrittenHead.size();
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    const ChatMessage& m = list[i];
    size += 160 + m.ID.size() + m.Sender.size() + m.Receiver.size() + m.Content.size() + m.Timestamp.size();
  }
  out.before.reserve(size + 256);
  out.before.append(kWrittenHead);
  for (size_t i = 0; i + 1 < list.size(); ++i) appendMessage(out.before, list[i], i == 0);
  appendAround(list.back(), list.size() == 1, out);
  return out;
}

bool DecodeAppended(std::string_view rest, std::vector<ChatMessage>& added) {
  if (rest.size() < 2 || rest.front() != ',' || !rest.ends_with(kWrittenTail)) return false;
  // The new elements in a document of their own: the same text as in the file after
  // the earlier messages. Refused unless it is the one key "messages", since a key
  // after the array would also be one after the earlier messages in the file.
  std::string text = "{\"messages\": [";
  text.append(rest.substr(1));
  ChatData more;
  try {
    if (decode(text, false, nullptr, more, true) || more.Messages.empty()) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  added = std::move(more.Messages);
  return true;
}

}  // namespace store
