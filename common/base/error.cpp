#include "common/base/error.h"

#include <cerrno>
#include <cstring>

namespace quillon::base {

struct Error::Node {
  std::string message;
  std::shared_ptr<const Error> cause;
};

Error Error::New(std::string message) { return Error(std::make_shared<const Node>(Node{std::move(message), nullptr})); }

const std::string& Error::Message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

const Error* Error::Unwrap() const { return node_ && node_->cause ? node_->cause.get() : nullptr; }

bool Error::HasCause() const { return Unwrap() != nullptr; }

Error WrapWith(std::string message, const Error& cause) {
  return Error(
      std::make_shared<const Error::Node>(Error::Node{std::move(message), std::make_shared<const Error>(cause)}));
}

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string message(prefix);
  message += ": ";
  message += cause.Message();
  return WrapWith(std::move(message), cause);
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Unwrap()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

const Error& ErrCanceled() {
  static const Error err = Error::Sentinel("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::Sentinel("context deadline exceeded");
  return err;
}

const Error& ErrNotExist() {
  static const Error err = Error::Sentinel("file does not exist");
  return err;
}

Error ErrnoError(std::string_view what, int errnum) {
  std::string message(what);
  message += ": ";
  // System texts in the lower-case form error messages use ("permission denied").
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  message += text;
  if (errnum == ENOENT) return WrapWith(std::move(message), ErrNotExist());
  return Error::New(std::move(message));
}

}  // namespace quillon::base
