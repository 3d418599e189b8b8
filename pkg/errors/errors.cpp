/*
 * Each New allocates its own shared string, whose pointer is the identity Is() compares, so a
 * wrapped error is distinct from its cause.
 */
#include "pkg/errors/errors.h"

namespace errors {

Error Error::New(std::string message) {
  return Error(std::make_shared<const std::string>(std::move(message)));
}

const std::string& Error::Message() const {
  // Static, so the returned reference outlives the call.
  static const std::string empty;
  return message_ ? *message_ : empty;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += cause.Message();
  return Error::New(std::move(text));
}

}  // namespace errors
