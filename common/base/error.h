// Errors as values: a message, an optional wrapped cause, and identity-based
// matching against sentinel errors (Is walks the cause chain).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quillon::base {

class Error {
 public:
  // An error with the given text and no cause.
  static Error New(std::string message);
  // A sentinel: an error meant to be compared against with Is. Each call
  // creates a distinct identity, so declare sentinels once.
  static Error Sentinel(std::string message) { return New(std::move(message)); }

  const std::string& Message() const;
  // The wrapped cause, or nullptr when there is none.
  const Error* Unwrap() const;
  bool HasCause() const;

  // Identity comparison: the same error value (or a copy of it).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend Error WrapWith(std::string message, const Error& cause);
};

// "prefix: cause" keeping cause inspectable (the %w convention).
Error Wrap(const Error& cause, std::string_view prefix);
// A full message of the caller's choosing that still wraps cause.
Error WrapWith(std::string message, const Error& cause);
// True when err or any error it wraps is target.
bool Is(const Error& err, const Error& target);

// A value or the Error that kept the operation from making it. The type is
// [[nodiscard]] so that the compiler refuses a call whose failure nobody
// looks at; where dropping one is right, say so with (void) and a comment.
// It adds nothing else to std::expected.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}
inline Status Ok() { return {}; }

// Sentinels shared by every package.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrNotExist();          // "file does not exist"

// An error for a failed system call: "<what>: <system text, lower case>", wrapping
// ErrNotExist when errnum is ENOENT.
Error ErrnoError(std::string_view what, int errnum);

}  // namespace quillon::base
