// Errors as values: an operation that can fail returns an Error, absent on success.
#ifndef CHAT_PKG_ERRORS_ERRORS_H
#define CHAT_PKG_ERRORS_ERRORS_H

#include <memory>  // shared_ptr: copies of one error share its identity
#include <string>
#include <string_view>

namespace errors {

// An error is either absent (default-constructed) or carries a message. Copies of
// one error are the same error: Is() compares identity, never the text, so two
// distinguished errors with equal messages stay apart.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message);

  // True when an error is present.
  explicit operator bool() const { return message_ != nullptr; }

  // The message; empty for an absent error.
  const std::string& Message() const;

  // True when both are the same error (or both are absent).
  bool Is(const Error& other) const { return message_ == other.message_; }

 private:
  explicit Error(std::shared_ptr<const std::string> message) : message_(std::move(message)) {}
  std::shared_ptr<const std::string> message_;
};

// A new error whose message is prefix followed by cause's message, as in
// "error reading chat file: " + cause.
Error Wrap(std::string_view prefix, const Error& cause);

}  // namespace errors

#endif
