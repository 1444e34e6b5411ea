#include "internal/api/handler/conversion_handler.h"

#include "common/httpx/bind.h"
#include "internal/api/handler/response.h"
#include "internal/logger/logger.h"
#include "internal/pkg/apperror/apperror.h"

namespace quillon::handler {
namespace {

struct ListConversionsRequest {
  int64_t Page = 0;
  int64_t PageSize = 0;
};
const httpx::BindSchema<ListConversionsRequest>& BindSchemaOf(const ListConversionsRequest*) {
  static const auto schema = httpx::BindSchema<ListConversionsRequest>("ConversionPagination")
                                 .Field("page", &ListConversionsRequest::Page)
                                 .Field("pageSize", &ListConversionsRequest::PageSize);
  return schema;
}

struct AddConversionRequest {
  std::string Path;
  std::string Name;
  std::string OutputFormat;
  std::string Quality;
};
const httpx::BindSchema<AddConversionRequest>& BindSchemaOf(const AddConversionRequest*) {
  static const auto schema = httpx::BindSchema<AddConversionRequest>("AddConversionRequest")
                                 .Field("path", &AddConversionRequest::Path)
                                 .Field("name", &AddConversionRequest::Name)
                                 .Field("outputFormat", &AddConversionRequest::OutputFormat)
                                 .Field("quality", &AddConversionRequest::Quality);
  return schema;
}

struct ConversionIDRequest {
  std::string ID;
};
const httpx::BindSchema<ConversionIDRequest>& BindSchemaOf(const ConversionIDRequest*) {
  static const auto schema = httpx::BindSchema<ConversionIDRequest>("ConversionIDRequest")
                                 .Field("id", &ConversionIDRequest::ID, httpx::kRequired);
  return schema;
}

int ClampPageArg(int64_t v, int fallback) {
  if (v < 1) return fallback;
  return v > INT32_MAX ? INT32_MAX : static_cast<int>(v);
}

}  // namespace

void ConversionHandler::Register(httpx::RouterGroup& group) {
  group.POST("/conversions/list", Route(this, &ConversionHandler::GetConversions));
  group.POST("/conversions/add", Route(this, &ConversionHandler::AddConversion));
  group.POST("/conversions/delete", Route(this, &ConversionHandler::DeleteConversion));
  group.POST("/conversions/start", Route(this, &ConversionHandler::StartConversion));
}

void ConversionHandler::GetConversions(httpx::Request& req, httpx::ResponseWriter& w) {
  ListConversionsRequest body;
  if (!BindBody(req, w, body, apperror::kBadRequest)) return;
  model::ConversionPagination p;
  p.Page = ClampPageArg(body.Page, 1);
  p.PageSize = ClampPageArg(body.PageSize, 10);
  auto result = service_->GetConversions(p);
  if (!result) {
    AppError(req, w, apperror::kGetConversionsFailed, result.error());
    return;
  }
  OK(w, service::ToJson(*result));
}

void ConversionHandler::AddConversion(httpx::Request& req, httpx::ResponseWriter& w) {
  AddConversionRequest body;
  if (!BindBody(req, w, body, apperror::kBadRequest)) return;
  if (body.Path.empty()) {
    AppError(req, w, apperror::kInvalidParams);
    return;
  }
  model::Conversion conversion;
  conversion.Path = body.Path;
  conversion.Name = body.Name;
  conversion.OutputFormat = body.OutputFormat;
  conversion.Quality = body.Quality;
  if (auto st = service_->AddConversion(conversion); !st) {
    AppError(req, w, apperror::kAddConversionFailed, st.error());
    return;
  }
  OK(w, nullptr);
}

void ConversionHandler::DeleteConversion(httpx::Request& req, httpx::ResponseWriter& w) {
  ConversionIDRequest body;
  if (!BindBody(req, w, body, apperror::kBadRequest)) return;
  if (auto st = service_->DeleteConversion(body.ID); !st) {
    AppError(req, w, apperror::kDeleteConversionFailed, st.error());
    return;
  }
  OK(w, nullptr);
}

void ConversionHandler::StartConversion(httpx::Request& req, httpx::ResponseWriter& w) {
  ConversionIDRequest body;
  if (!BindBody(req, w, body, apperror::kBadRequest)) return;
  if (auto st = service_->StartConversion(body.ID); !st) {
    // The catalogue text stays the message; what went wrong (ffmpeg's own
    // error line, a refused source) is the data, so the user can act on it.
    logger::Error("api error", {logger::Int("code", apperror::kStartConversionFailed), logger::Err(st.error())});
    WriteResponse(w, 200,
                  Response{std::to_string(apperror::kStartConversionFailed),
                           apperror::GetMessage(apperror::kStartConversionFailed, RequestLanguage(req)),
                           base::OrderedJson{{"error", st.error().Message()}}});
    return;
  }
  OK(w, nullptr);
}

}  // namespace quillon::handler
