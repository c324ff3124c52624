#pragma once
// Errors are values: every component returns std::expected<T, Error>.
#include <expected>
#include <string>
#include <utility>

namespace lumetra {

enum class ErrorKind {
  other,
  refused,    // the peer refused the connection (ECONNREFUSED)
  timeout,    // no answer within the time limit
  cancelled,  // the task's context ended
  signin,     // the service wants this computer signed in
  rejected,   // the service refused one item on its merits
  notFound,   // a program, file or record that isn't there
  invalid,    // a request that isn't made: it couldn't be, as asked (a malformed address)
};

struct Error {
  std::string text;  // short, lower case, no full stop: meant for the user
  ErrorKind kind = ErrorKind::other;
  bool ended = false;  // signin: the service said the sign-in has ended

  Error() = default;
  explicit Error(std::string t, ErrorKind k = ErrorKind::other) : text(std::move(t)), kind(k) {}
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::other) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace lumetra
