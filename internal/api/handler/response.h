// The envelope of every /api/v1 answer and the two failure helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/json.h"
#include "common/httpx/bind.h"
#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "internal/pkg/apperror/apperror.h"

namespace quillon::handler {

// {"code", "message", "data"}: "code" is "0" on success, else the catalogue
// code in decimal; always HTTP status 200 (setup-auth's 409 aside).
struct Response {
  std::string Code = "0";
  std::string Message;
  base::OrderedJson Data;  // null when there is none
};

base::OrderedJson ToJson(const Response& r);
// Writes r with the given status and "application/json; charset=utf-8".
void WriteResponse(httpx::ResponseWriter& w, int status, const Response& r);
// A success: code "0", empty message, data.
void OK(httpx::ResponseWriter& w, base::OrderedJson data = nullptr);

// A failure with the catalogue message of code in the request's language.
// An error, when given, is logged ("api error" with the code and the error).
void AppError(const httpx::Request& req, httpx::ResponseWriter& w, int code,
              std::optional<base::Error> err = std::nullopt);
// The catalogue's text in message, and data saying what the caller can act
// on (a reason, the field at fault).
void AppErrorData(const httpx::Request& req, httpx::ResponseWriter& w, int code, base::OrderedJson data,
                  std::optional<base::Error> err = std::nullopt);
// A failure with the caller's own message, logged like AppError.
void AppErrorMessage(const httpx::Request& req, httpx::ResponseWriter& w, int code, std::string_view message,
                     std::optional<base::Error> err = std::nullopt);

// Binds the JSON body into out. A body that does not bind is answered with
// code (the bind error logged) and false is returned: the route ends there.
template <class T>
bool BindBody(httpx::Request& req, httpx::ResponseWriter& w, T& out, int code = apperror::kInvalidParams) {
  if (auto st = httpx::BindJSON(req, out); !st) {
    AppError(req, w, code, st.error());
    return false;
  }
  return true;
}

// The language AppError uses: the first comma-separated piece of
// "Accept-Language" with blanks removed, "en-US" when the header is empty.
std::string RequestLanguage(const httpx::Request& req);

}  // namespace quillon::handler
