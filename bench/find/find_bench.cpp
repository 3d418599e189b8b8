// Finding text in a conversation of 100,000 messages: the first keystroke of a search
// (the index built, then searched), each further keystroke of a word typed and erased,
// a message arriving during a search, and the index's memory against the file's size.
// Conversations: mostly English with some French, CJK and emoji ("mixed"), and one of
// each kind of text alone: CJK, French with decomposed accents, English (ASCII), French
// with composed accents, emoji.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/find/find.h"
#include "internal/store/codec.h"
#include "internal/store/records.h"
#include "pkg/base64/base64.h"

namespace {

constexpr int kMessages = 100000;

const char* const kEnglishWords[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
                                "meet", "at", "five", "tomorrow", "lunch", "sounds", "good",
                                "see", "you", "then", "thanks", "again", "project", "review"};
const char* const kFrenchWords[] = {"été", "à", "Zoë", "très", "bientôt", "où", "ça", "déjà",
                               "Noël", "garçon", "forêt", "naïve"};
const char* const kCjkWords[] = {"你好", "今天", "我们", "去", "哪里", "吃饭", "火锅", "烤鸭",
                            "こんにちは", "ありがとう", "한국어", "감사합니다"};
const char* const kEmojiWords[] = {"👍", "😀", "🎉", "👍🏽", "👩‍💻", "🇫🇷", "❤️"};

enum class Mix { kMixed, kCjk, kDecomposed, kAscii, kComposed, kEmoji };
constexpr int kMixes = 6;

// Decomposes the accented letters of the French words.
std::string decompose(std::string s) {
  const std::pair<const char*, const char*> pairs[] = {
      {"é", "e\u0301"}, {"à", "a\u0300"}, {"ë", "e\u0308"}, {"è", "e\u0300"}, {"ô", "o\u0302"},
      {"ù", "u\u0300"}, {"ç", "c\u0327"}, {"ê", "e\u0302"}, {"ï", "i\u0308"}};
  for (const auto& [from, to] : pairs) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at))
      s.replace(at, std::string_view(from).size(), to);
  }
  return s;
}

std::string body(int i, Mix mix) {
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 12345u;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  const int kind = mix == Mix::kMixed ? static_cast<int>(next() % 20) : -1;
  const int words = 4 + static_cast<int>(next() % 12);
  std::string out;
  for (int w = 0; w < words; ++w) {
    if (!out.empty()) out += ' ';
    if (mix == Mix::kCjk || (kind >= 14 && kind < 17)) {
      out += kCjkWords[next() % std::size(kCjkWords)];
    } else if (mix == Mix::kDecomposed || (kind >= 17 && kind < 19)) {
      out += decompose(kFrenchWords[next() % std::size(kFrenchWords)]);
    } else if (mix == Mix::kEmoji || (kind == 19 && w % 3 == 0)) {
      out += kEmojiWords[next() % std::size(kEmojiWords)];
    } else if (mix == Mix::kComposed || kind == 13) {
      out += kFrenchWords[next() % std::size(kFrenchWords)];
    } else {
      out += kEnglishWords[next() % std::size(kEnglishWords)];
    }
  }
  return out + "\n";
}

store::ChatMessage message(int i, Mix mix) {
  return {std::to_string(i + 1), i % 2 ? "You" : "kestrel", i % 2 ? "kestrel" : "You",
          base64::Encode(body(i, mix)), "2024-11-05T18:42:07Z"};
}

struct Conversation {
  store::ChatData data;
  size_t fileBytes = 0;
};

const Conversation& conversation(Mix mix) {
  static Conversation made[kMixes];
  Conversation& c = made[static_cast<int>(mix)];
  if (c.data.Messages.empty()) {
    for (int i = 0; i < kMessages; ++i) c.data.Messages.push_back(message(i, mix));
    c.fileBytes = store::EncodeConversation(c.data).size();
  }
  return c;
}

const char* query(Mix mix) {
  switch (mix) {
    case Mix::kCjk: return "火锅";
    case Mix::kDecomposed:
    case Mix::kComposed: return "ZOË";
    case Mix::kEmoji: return "👍";
    case Mix::kMixed:
    case Mix::kAscii: break;
  }
  return "t";
}

// A new search: the index built from nothing, then the first character searched.
void BM_FirstKeystroke(benchmark::State& state) {
  const Mix mix = static_cast<Mix>(state.range(0));
  const Conversation& c = conversation(mix);
  size_t memory = 0;
  for (auto _ : state) {
    find::Finder f;
    f.Sync(c.data.Messages, "kestrel");
    f.SetQuery(query(mix));
    benchmark::DoNotOptimize(f.Count());
    memory = f.MemoryBytes();
  }
  state.counters["index_MB"] = static_cast<double>(memory) / 1e6;
  state.counters["file_MB"] = static_cast<double>(c.fileBytes) / 1e6;
  state.counters["memory_per_file"] = static_cast<double>(memory) / static_cast<double>(c.fileBytes);
}
BENCHMARK(BM_FirstKeystroke)->DenseRange(0, kMixes - 1)->Unit(benchmark::kMillisecond);

// The keystrokes after it: a word typed one character at a time and erased again, on
// the index built; the time per keystroke (one a code point).
void BM_NextKeystrokes(benchmark::State& state) {
  const Mix mix = static_cast<Mix>(state.range(0));
  const Conversation& c = conversation(mix);
  find::Finder f;
  f.Sync(c.data.Messages, "kestrel");
  std::string word = "tomorrow";
  switch (mix) {
    case Mix::kCjk: word = "今天我们"; break;
    case Mix::kDecomposed:
    case Mix::kComposed: word = "bientôt"; break;
    case Mix::kEmoji: word = "👍🏽"; break;
    case Mix::kMixed:
    case Mix::kAscii: break;
  }
  // One keystroke a code point: the prefixes that end before a UTF-8 lead byte.
  std::vector<std::string> prefixes;
  for (size_t n = 1; n <= word.size(); ++n) {
    if (n == word.size() || (static_cast<unsigned char>(word[n]) & 0xC0) != 0x80)
      prefixes.push_back(word.substr(0, n));
  }
  std::vector<std::string> steps = prefixes;
  for (size_t n = prefixes.size() - 1; n-- > 0;) steps.push_back(prefixes[n]);
  for (auto _ : state) {
    for (const std::string& q : steps) {
      f.SetQuery(q);
      benchmark::DoNotOptimize(f.Count());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(steps.size()));
  state.counters["keystrokes"] = static_cast<double>(steps.size());
}
BENCHMARK(BM_NextKeystrokes)->DenseRange(0, kMixes - 1)->Unit(benchmark::kMillisecond);

// A message arriving during a search: indexed, searched, counted.
void BM_MessageArrives(benchmark::State& state) {
  const Conversation& c = conversation(Mix::kMixed);
  std::vector<store::ChatMessage> messages = c.data.Messages;
  find::Finder f;
  f.Sync(messages, "kestrel");
  f.SetQuery("the");
  int i = kMessages;
  for (auto _ : state) {
    messages.push_back(message(i++, Mix::kMixed));
    f.Sync(messages, "kestrel");
    benchmark::DoNotOptimize(f.Count());
  }
}
BENCHMARK(BM_MessageArrives)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
