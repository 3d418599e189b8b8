/*
 * Fingerprints a text fed in pieces, so that two texts can be compared by byte count and keyed
 * 128-bit hash. The default constructor draws a secret and starts the hash stream with it; Add
 * feeds the stream and the count, and Same compares the results. Copies and restarted checks share
 * the secret through key_, and only checks that share it can compare equal.
 */
#include "internal/store/text_check.h"

#include <sys/random.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

namespace store {

// XXH3's own default secret is this long; any of at least XXH3_SECRET_SIZE_MIN
// random bytes will do.
struct TextCheck::Key {
  std::array<unsigned char, 192> secret{};
  static_assert(sizeof(secret) >= XXH3_SECRET_SIZE_MIN);
};

struct TextCheck::State {
  XXH3_state_t* xxh = nullptr;
  State() : xxh(XXH3_createState()) {
    if (xxh == nullptr) throw std::bad_alloc();
  }
  ~State() { XXH3_freeState(xxh); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

// Random bytes from the kernel; should it have none to give, a stream seeded by the
// clock and the key's place, which still differ from one run to the next.
std::shared_ptr<const TextCheck::Key> TextCheck::newKey() {
  auto key = std::make_shared<TextCheck::Key>();
  unsigned char* out = key->secret.data();
  size_t got = 0;
  while (got < key->secret.size()) {
    const ssize_t n = ::getrandom(out + got, key->secret.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < key->secret.size()) {
    uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 reinterpret_cast<uintptr_t>(key.get());
    // Starts again from byte 0, over any bytes already received: 192 / 8 = 24 rounds.
    for (size_t i = 0; i < key->secret.size(); i += sizeof x) {
      // splitmix64
      x += 0x9E3779B97F4A7C15u;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
      z ^= z >> 31;
      std::memcpy(out + i, &z, std::min(sizeof z, key->secret.size() - i));
    }
  }
  return key;
}

TextCheck::TextCheck() : key_(newKey()), state_(std::make_unique<State>()) {
  // XXH3 keeps a pointer to the secret, not a copy, so key_ must outlive the hashing in state_.
  XXH3_128bits_reset_withSecret(state_->xxh, key_->secret.data(), key_->secret.size());
}

TextCheck::~TextCheck() = default;
// A moved-from check has a null state_: assign to it before adding, comparing, copying or
// restarting.
TextCheck::TextCheck(TextCheck&&) noexcept = default;
TextCheck& TextCheck::operator=(TextCheck&&) noexcept = default;

TextCheck::TextCheck(const TextCheck& other)
    : key_(other.key_), state_(std::make_unique<State>()), size_(other.size_) {
  // Copies the secret's pointer too, which stays valid because key_ is shared.
  XXH3_copyState(state_->xxh, other.state_->xxh);
}

TextCheck& TextCheck::operator=(const TextCheck& other) {
  // Copies first, then moves, so a failed allocation leaves this check unchanged.
  if (this != &other) *this = TextCheck(other);
  return *this;
}

void TextCheck::Add(std::string_view bytes) {
  (void)XXH3_128bits_update(state_->xxh, bytes.data(), bytes.size());
  size_ += bytes.size();
}

TextCheck TextCheck::Restarted() const {
  TextCheck fresh(*this);
  XXH3_128bits_reset_withSecret(fresh.state_->xxh, key_->secret.data(), key_->secret.size());
  fresh.size_ = 0;
  return fresh;
}

bool TextCheck::Same(const TextCheck& other) const {
  // Keys are compared by address, not content. Taking a digest leaves the stream as it was, so Add
  // may follow.
  return key_ == other.key_ && size_ == other.size_ &&
         XXH128_isEqual(XXH3_128bits_digest(state_->xxh), XXH3_128bits_digest(other.state_->xxh));
}

}  // namespace store
