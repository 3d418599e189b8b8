// The written form decoded as it is read: the conversation's own layout (the one
// EncodeConversation writes) straight into records, without a parse tree and without
// the whole text in memory. Anything else is declined and left to DecodeConversation.
#include <simdjson.h>
#include <sys/mman.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "internal/store/codec.h"
#include "hex.h"  // hexValue
#include "pkg/utf8/utf8.h"
#include "pkg/sys/sys.h"

namespace store {
namespace {

// After kWrittenHead, for no messages.
constexpr std::string_view kEmptyRest = kWrittenEmpty.substr(kWrittenHead.size());
static_assert(kWrittenEmpty.starts_with(kWrittenHead));

constexpr size_t kFirstRoom = 256 << 10;

bool isBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Whether a and b agree in their first n bytes: for the layout's literals (16 bytes
// or more), a few wide loads in place of a call.
bool sameBytes(const char* a, const char* b, size_t n) {
#ifdef __SSE2__
  if (n >= 16) {
    auto same16 = [](const char* x, const char* y) {
      const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
      return _mm_movemask_epi8(_mm_cmpeq_epi8(u, v)) == 0xFFFF;
    };
    for (size_t i = 0; i + 16 < n; i += 16)
      if (!same16(a + i, b + i)) return false;
    return same16(a + n - 16, b + n - 16);  // the last 16, overlapping
  }
#endif
  return std::memcmp(a, b, n) == 0;
}

// The length of the run at p[0..n) of bytes that a JSON string copies as they are:
// everything but '"', '\\' and control characters.
size_t plainRun(const char* p, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));  // v <= 0x1F
    if (const int mask = _mm_movemask_epi8(special); mask != 0)
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
  }
  return i;
}

}  // namespace

// The outcome of one step of the parse over the bytes at hand.
enum class WrittenFormDecoder::Step { kDone, kMore, kNo };

#if defined(__SANITIZE_ADDRESS__)
#define CHAT_ROOM_ON_THE_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHAT_ROOM_ON_THE_HEAP 1
#endif
#endif

// Pages of their own (mmap), grown by mremap: the kernel moves a grown room's pages
// rather than its bytes, and hands back those a dropped room held at once. Under
// AddressSanitizer the room is heap memory instead, so that its bounds are checked.
WrittenFormDecoder::Bytes::~Bytes() { Release(); }

bool WrittenFormDecoder::Bytes::Resize(size_t n) {
#ifdef CHAT_ROOM_ON_THE_HEAP
  void* room = std::realloc(data_, std::max<size_t>(n, 1));
  if (room == nullptr) return false;
#else
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t want = std::max(page, (n + page - 1) / page * page);
  void* room = data_;
  if (data_ == nullptr) {
    room = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else if (want != mapped_) {
    room = ::mremap(data_, mapped_, want, MREMAP_MAYMOVE);
  }
  if (room == MAP_FAILED) return false;
  mapped_ = want;
#endif
  data_ = static_cast<char*>(room);
  size_ = n;
  return true;
}

void WrittenFormDecoder::Bytes::Release() {
#ifdef CHAT_ROOM_ON_THE_HEAP
  std::free(data_);
#else
  if (data_ != nullptr) ::munmap(data_, mapped_);
#endif
  data_ = nullptr;
  size_ = mapped_ = 0;
}

WrittenFormDecoder::WrittenFormDecoder(size_t expectedSize) : expected_(expectedSize) {}

WrittenFormDecoder::~WrittenFormDecoder() = default;

std::span<char> WrittenFormDecoder::Room() {
  if (failed_ || atEnd_) return {};
  try {
    if (buf_.empty() && !buf_.Resize(std::min(kFirstRoom, std::max<size_t>(expected_ + 1, 4096)))) {
      fail();
      return {};
    }
    if (pos_ > 0) {
      // The bytes not yet used move to the front.
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      checked_ -= pos_;
      pos_ = 0;
    }
    // A message longer than the room left: more room, so that its bytes are not
    // looked at again for every few more.
    if (buf_.size() - end_ < buf_.size() / 4 && !buf_.Resize(buf_.size() * 2)) {
      fail();
      return {};
    }
  } catch (const std::bad_alloc&) {
    fail();
    return {};
  } catch (const std::length_error&) {
    fail();
    return {};
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

bool WrittenFormDecoder::Took(size_t n) {
  if (failed_ || atEnd_) return false;
  if (n == 0) {
    atEnd_ = true;
  } else {
    end_ += n;
    total_ += n;
  }
  // Checked as UTF-8 up to a sequence that the end of the bytes at hand may have cut.
  size_t upTo = end_;
  if (!atEnd_) {
    for (size_t k = 1; k <= 3 && k <= end_ - checked_; ++k) {
      const auto c = static_cast<unsigned char>(buf_[end_ - k]);
      if (c < 0x80) break;
      if (c >= 0xC0) {  // a lead byte: cut when its sequence is longer than what follows
        const size_t len = utf8::LeadLength(c);
        if (len > k) upTo = end_ - k;
        break;
      }
    }
  }
  if (upTo > checked_) {
    if (!simdjson::validate_utf8(buf_.data() + checked_, upTo - checked_)) return fail();
    checked_ = upTo;
  }
  try {
    const Step step = parse();
    if (step == Step::kNo) return fail();
    if (step == Step::kMore && atEnd_) return fail();
    if (!reserved_ && !messages_.empty() && expected_ > 0) {
      // Room for the messages of the whole text, judged from those of the first bytes;
      // a wrong guess only costs moving the list once more.
      reserved_ = true;
      const size_t used = total_ - (end_ - pos_);
      const double guess =
          double(messages_.size()) * double(expected_) / double(std::max<size_t>(used, 1));
      const auto want = static_cast<size_t>(
          std::min(guess * 1.0625, double(expected_ / kMessageOpen.size())));
      if (want > messages_.size()) {
        messages_.reserve(MessagesRoom(want));
        // Megabytes of records filled in at once: page faults would cost more than
        // the parse.
        sys::AdviseHugePages(messages_.data(), messages_.capacity() * sizeof(ChatMessage));
      }
    }
  } catch (const std::bad_alloc&) {
    return fail();
  } catch (const std::length_error&) {
    return fail();
  }
  return true;
}

bool WrittenFormDecoder::Take(std::vector<ChatMessage>& out) {
  if (failed_ || !atEnd_ || state_ != State::kTrailing) return false;
  try {
    const size_t room = MessagesRoom(messages_.size());
    if (messages_.capacity() < room) messages_.reserve(room);
  } catch (const std::bad_alloc&) {
    return false;
  }
  out = std::move(messages_);
  messages_ = {};
  failed_ = true;  // taken
  return true;
}

bool WrittenFormDecoder::fail() {
  failed_ = true;
  messages_ = {};
  buf_.Release();
  return false;
}

// Matches the literal at the bytes at hand: kMore when they are a proper prefix of it.
WrittenFormDecoder::Step WrittenFormDecoder::literal(size_t& at, std::string_view text) const {
  const size_t have = checked_ - at;
  if (have < text.size()) {
    return std::memcmp(buf_.data() + at, text.data(), have) == 0 ? Step::kMore : Step::kNo;
  }
  if (!sameBytes(buf_.data() + at, text.data(), text.size())) return Step::kNo;
  at += text.size();
  return Step::kDone;
}

// A JSON string at `at` into out. Escapes of surrogates that do not pair are declined:
// the general decoder mends them.
WrittenFormDecoder::Step WrittenFormDecoder::string(size_t& at, std::string& out) const {
  const char* p = buf_.data();
  size_t i = at;
  if (i == checked_) return Step::kMore;
  if (p[i] != '"') return Step::kNo;
  ++i;
  size_t run = plainRun(p + i, checked_ - i);
  if (i + run < checked_ && p[i + run] == '"') {  // the common case: nothing escaped
    out.assign(p + i, run);
    at = i + run + 1;
    return Step::kDone;
  }
  out.clear();
  for (;;) {
    out.append(p + i, run);
    i += run;
    if (i == checked_) return Step::kMore;
    const char c = p[i];
    if (c == '"') break;
    if (c != '\\') return Step::kNo;  // a control character
    if (i + 1 >= checked_) return Step::kMore;
    const char e = p[i + 1];
    i += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto unit = [&](size_t from, uint32_t& v) {
          if (from + 4 > checked_) return Step::kMore;
          v = 0;
          for (size_t k = from; k < from + 4; ++k) {
            const int h = hexValue(p[k]);
            if (h < 0) return Step::kNo;
            v = v * 16 + static_cast<uint32_t>(h);
          }
          return Step::kDone;
        };
        uint32_t cp = 0;
        if (Step s = unit(i, cp); s != Step::kDone) return s;
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return Step::kNo;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 2 > checked_) return Step::kMore;
          if (p[i] != '\\' || p[i + 1] != 'u') return Step::kNo;
          uint32_t low = 0;
          if (Step s = unit(i + 2, low); s != Step::kDone) return s;
          if (low < 0xDC00 || low > 0xDFFF) return Step::kNo;
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::Append(out, cp);
        break;
      }
      default: return Step::kNo;
    }
    run = plainRun(p + i, checked_ - i);
  }
  at = i + 1;
  return Step::kDone;
}

// One message from `at`, from its opening blank line to its closing brace.
WrittenFormDecoder::Step WrittenFormDecoder::message(size_t& at, ChatMessage& m) const {
  std::string* fields[] = {&m.ID, &m.Sender, &m.Receiver, &m.Content, &m.Timestamp};
  if (Step s = literal(at, kMessageOpen); s != Step::kDone) return s;
  for (size_t f = 0; f < 5; ++f) {
    if (f > 0)
      if (Step s = literal(at, kBetween[f - 1]); s != Step::kDone) return s;
    if (Step s = string(at, *fields[f]); s != Step::kDone) return s;
  }
  return literal(at, kMessageClose);
}

// Goes as far as the checked bytes allow. kMore: the text may go on as the written form.
WrittenFormDecoder::Step WrittenFormDecoder::parse() {
  for (;;) {
    size_t at = pos_;
    switch (state_) {
      case State::kHead:
        if (Step s = literal(at, kWrittenHead); s != Step::kDone) return s;
        state_ = State::kFirst;
        break;
      case State::kFirst:
      case State::kNext: {
        if (at == checked_) return Step::kMore;
        const char c = buf_[at];
        if (state_ == State::kFirst && c == ']') {
          if (Step s = literal(at, kEmptyRest); s != Step::kDone) return s;
          state_ = State::kTrailing;
          break;
        }
        if (state_ == State::kNext) {
          if (c != ',') {
            if (Step s = literal(at, kWrittenTail); s != Step::kDone) return s;
            state_ = State::kTrailing;
            break;
          }
          ++at;
        }
        ChatMessage& m = messages_.emplace_back();
        const Step s = message(at, m);
        if (s != Step::kDone) {
          messages_.pop_back();
          return s;
        }
        state_ = State::kNext;
        break;
      }
      case State::kTrailing:
        while (at < checked_ && isBlank(buf_[at])) ++at;
        pos_ = at;
        if (at < checked_) return Step::kNo;
        return atEnd_ ? Step::kDone : Step::kMore;
    }
    pos_ = at;
  }
}

}  // namespace store
