/*
 * Builds the JSON envelope and sends it. Success and failure helpers all end in WriteResponse,
 * which turns a Response into ordered JSON for httpx. The failure helpers log first, then answer
 * with HTTP 200, so a client must read "code" to tell failure from success.
 */
#include "internal/api/handler/response.h"

#include "common/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/pkg/apperror/apperror.h"

namespace quillon::handler {
namespace {

void LogFailure(int code, const std::optional<base::Error>& err) {
  // Without an error nothing is logged, so a plain refusal such as an empty id leaves no "api
  // error" entry.
  if (err) logger::Error("api error", {logger::Int("code", code), logger::Err(*err)});
}

void WriteFailure(httpx::ResponseWriter& w, int code, std::string message) {
  WriteResponse(w, 200, Response{std::to_string(code), std::move(message), nullptr});
}

}  // namespace

base::OrderedJson ToJson(const Response& r) {
  // Ordered JSON keeps the insertion order, so these assignments fix the order of the keys on the
  // wire.
  base::OrderedJson out = base::OrderedJson::object();
  out["code"] = r.Code;
  out["message"] = r.Message;
  out["data"] = r.Data;
  return out;
}

void WriteResponse(httpx::ResponseWriter& w, int status, const Response& r) { httpx::WriteJSON(w, status, ToJson(r)); }

void OK(httpx::ResponseWriter& w, base::OrderedJson data) { WriteResponse(w, 200, Response{"0", "", std::move(data)}); }

std::string RequestLanguage(const httpx::Request& req) {
  std::string_view header = req.Header().Get("Accept-Language");
  if (header.empty()) return "en-US";
  // Without a comma, find gives npos and the whole header is taken. "zh-CN,zh;q=0.9" gives
  // "zh-CN", while ",zh-CN" gives an empty string, not "en-US".
  return std::string(base::TrimSpace(header.substr(0, header.find(','))));
}

void AppError(const httpx::Request& req, httpx::ResponseWriter& w, int code, std::optional<base::Error> err) {
  LogFailure(code, err);
  WriteFailure(w, code, apperror::GetMessage(code, RequestLanguage(req)));
}

void AppErrorData(const httpx::Request& req, httpx::ResponseWriter& w, int code, base::OrderedJson data,
                  std::optional<base::Error> err) {
  LogFailure(code, err);
  WriteResponse(w, 200, Response{std::to_string(code), apperror::GetMessage(code, RequestLanguage(req)), std::move(data)});
}

void AppErrorMessage(const httpx::Request&, httpx::ResponseWriter& w, int code, std::string_view message,
                     std::optional<base::Error> err) {
  LogFailure(code, err);
  WriteFailure(w, code, std::string(message));
}

}  // namespace quillon::handler
