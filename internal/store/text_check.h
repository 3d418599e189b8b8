// A check value of a text taken piece by piece: it tells whether another text is the
// same one without either being held.
#ifndef CHAT_INTERNAL_STORE_TEXT_CHECK_H
#define CHAT_INTERNAL_STORE_TEXT_CHECK_H

#include <cstdint>
#include <memory>
#include <string_view>

namespace store {

// 128 bits of XXH3 over the bytes added so far, keyed by a secret drawn at random
// when the first check is made and shared by every check restarted from it: no one
// who writes a file can make a text of theirs agree with another without the key.
class TextCheck {
 public:
  TextCheck();  // a new key; no bytes yet
  ~TextCheck();
  TextCheck(const TextCheck& other);
  TextCheck& operator=(const TextCheck& other);
  TextCheck(TextCheck&&) noexcept;
  TextCheck& operator=(TextCheck&&) noexcept;

  void Add(std::string_view bytes);
  // How many bytes were added.
  uint64_t Size() const { return size_; }
  // A check under the same key, with no bytes yet.
  TextCheck Restarted() const;
  // Whether other, under the same key, was given the same bytes (so many, and the same
  // value). Checks under different keys are never the same.
  bool Same(const TextCheck& other) const;

 private:
  struct Key;
  struct State;
  static std::shared_ptr<const Key> newKey();
  std::shared_ptr<const Key> key_;
  std::unique_ptr<State> state_;
  uint64_t size_ = 0;
};

}  // namespace store

#endif
