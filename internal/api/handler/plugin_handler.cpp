#include "internal/api/handler/plugin_handler.h"

#include "common/base/strings.h"
#include "common/httpx/bind.h"
#include "internal/api/handler/plugin_handler_multipart.h"
#include "internal/api/handler/response.h"
#include "internal/pkg/apperror/apperror.h"
#include "internal/pkg/i18n/i18n.h"

namespace quillon::handler {
namespace {

struct ListPluginsRequest {
  int Page = 0;
  int PageSize = 0;
};
const httpx::BindSchema<ListPluginsRequest>& BindSchemaOf(const ListPluginsRequest*) {
  static const auto schema = httpx::BindSchema<ListPluginsRequest>("ListPluginsRequest")
                                 .Field("page", &ListPluginsRequest::Page)
                                 .Field("pageSize", &ListPluginsRequest::PageSize);
  return schema;
}

struct ImportPluginRequest {
  std::string URL;
};
const httpx::BindSchema<ImportPluginRequest>& BindSchemaOf(const ImportPluginRequest*) {
  static const auto schema = httpx::BindSchema<ImportPluginRequest>("ImportPluginRequest")
                                 .Field("url", &ImportPluginRequest::URL);
  return schema;
}

struct PluginIDRequest {
  std::string ID;
};
const httpx::BindSchema<PluginIDRequest>& BindSchemaOf(const PluginIDRequest*) {
  static const auto schema =
      httpx::BindSchema<PluginIDRequest>("DeletePluginRequest").Field("id", &PluginIDRequest::ID, httpx::kRequired);
  return schema;
}

struct SetEnabledRequest {
  std::string ID;
  bool Enabled = false;
};
const httpx::BindSchema<SetEnabledRequest>& BindSchemaOf(const SetEnabledRequest*) {
  static const auto schema = httpx::BindSchema<SetEnabledRequest>("SetPluginEnabledRequest")
                                 .Field("id", &SetEnabledRequest::ID, httpx::kRequired)
                                 .Field("enabled", &SetEnabledRequest::Enabled);
  return schema;
}

struct UpdateRulesRequest {
  std::string ID;
  std::vector<std::string> Rules;
};
const httpx::BindSchema<UpdateRulesRequest>& BindSchemaOf(const UpdateRulesRequest*) {
  static const auto schema = httpx::BindSchema<UpdateRulesRequest>("UpdatePluginRulesRequest")
                                 .Field("id", &UpdateRulesRequest::ID, httpx::kRequired)
                                 .Field("rules", &UpdateRulesRequest::Rules);
  return schema;
}

struct UpdateAdvancedSettingsRequest {
  std::string PluginID;
  base::OrderedJson Settings;
};
const httpx::BindSchema<UpdateAdvancedSettingsRequest>& BindSchemaOf(const UpdateAdvancedSettingsRequest*) {
  static const auto schema = httpx::BindSchema<UpdateAdvancedSettingsRequest>("UpdateAdvancedSettingsRequest")
                                 .Field("pluginId", &UpdateAdvancedSettingsRequest::PluginID, httpx::kRequired)
                                 .Field("settings", &UpdateAdvancedSettingsRequest::Settings);
  return schema;
}

// The whole streamed body, read straight into one buffer.
base::Result<std::string> ReadWholeBody(httpx::Request& req) {
  std::string body;
  if (auto n = req.ContentLength(); n && *n <= kMaxPluginUploadBytes) body.reserve(static_cast<size_t>(*n));
  constexpr size_t kPiece = 256 * 1024;
  for (;;) {
    size_t old = body.size();
    body.resize(old + kPiece);
    auto got = req.ReadBody(body.data() + old, kPiece);
    if (!got) return base::Fail(got.error());
    body.resize(old + *got);
    if (*got == 0) return body;
  }
}

}  // namespace

httpx::RouteOptions PluginImportRouteOptions() {
  httpx::RouteOptions o;
  o.max_body_bytes = kMaxPluginUploadBytes;
  o.stream_body = true;
  return o;
}

void PluginHandler::List(httpx::Request& req, httpx::ResponseWriter& w) {
  ListPluginsRequest body;
  if (!httpx::BindJSON(req, body)) body = {};
  if (body.Page < 1) body.Page = 1;
  if (body.PageSize < 1) body.PageSize = 10;
  std::string lang = i18n::ParseLang(req.Header().Get("Accept-Language"));
  auto plugins = service_->GetPlugins(body.Page, body.PageSize, lang);
  if (!plugins) {
    AppError(req, w, apperror::kGetPluginsFailed, plugins.error());
    return;
  }
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& p : plugins->List) list.push_back(model::ToJson(p));
  // Built from a map: keys in alphabetical order.
  base::OrderedJson data = base::OrderedJson::object();
  data["list"] = std::move(list);
  data["total"] = plugins->Total;
  OK(w, std::move(data));
}

void PluginHandler::Import(httpx::Request& req, httpx::ResponseWriter& w) {
  auto body = ReadWholeBody(req);
  if (!body) {
    AppError(req, w, apperror::kImportPluginFailed, body.error());
    return;
  }
  std::string_view content_type = req.Header().Get("Content-Type");
  std::optional<std::string_view> file;
  std::string url;
  // JSON by its media type only ("text/plain; x=application/json" is not).
  if (httpx::MediaType(content_type) == "application/json") {
    ImportPluginRequest json;
    auto parsed = httpx::ParseBody(*body);
    base::Status st = parsed ? httpx::BindValue(*parsed, json) : base::Fail(parsed.error());
    if (!st) {
      AppError(req, w, apperror::kBadRequest, st.error());
      return;
    }
    url = json.URL;
  } else if (auto boundary = MultipartBoundary(content_type)) {
    // A form that does not parse has neither a file nor a URL.
    if (auto parts = ParseMultipart(*body, *boundary)) {
      for (const FormPart& part : *parts) {
        if (part.name == "file" && part.filename && !part.filename->empty() && !file) file = part.data;
        if (part.name == "url" && !part.filename && url.empty()) url = std::string(part.data);
      }
    }
  }
  if (auto st = service_->ImportPlugin(file, url); !st) {
    AppError(req, w, apperror::kImportPluginFailed, st.error());
    return;
  }
  OK(w, nullptr);
}

void PluginHandler::Delete(httpx::Request& req, httpx::ResponseWriter& w) {
  PluginIDRequest body;
  if (auto st = httpx::BindJSON(req, body); !st) {
    AppError(req, w, apperror::kBadRequest, st.error());
    return;
  }
  if (auto st = service_->DeletePlugin(body.ID); !st) {
    AppError(req, w, apperror::kDeletePluginFailed, st.error());
    return;
  }
  OK(w, nullptr);
}

void PluginHandler::SetEnabled(httpx::Request& req, httpx::ResponseWriter& w) {
  SetEnabledRequest body;
  if (auto st = httpx::BindJSON(req, body); !st) {
    AppError(req, w, apperror::kBadRequest, st.error());
    return;
  }
  if (auto st = service_->SetPluginEnabled(body.ID, body.Enabled); !st) {
    AppError(req, w, apperror::kUpdatePluginFailed, st.error());
    return;
  }
  OK(w, nullptr);
}

void PluginHandler::UpdateRules(httpx::Request& req, httpx::ResponseWriter& w) {
  UpdateRulesRequest body;
  if (auto st = httpx::BindJSON(req, body); !st) {
    AppError(req, w, apperror::kBadRequest, st.error());
    return;
  }
  if (auto st = service_->UpdateMatchRules(body.ID, body.Rules); !st) {
    AppError(req, w, apperror::kUpdatePluginFailed, st.error());
    return;
  }
  OK(w, nullptr);
}

void PluginHandler::GetAdvancedSettings(httpx::Request& req, httpx::ResponseWriter& w) {
  std::string id(req.Param("id"));
  if (id.empty()) {
    AppError(req, w, apperror::kBadRequest);
    return;
  }
  std::string lang = i18n::ParseLang(req.Header().Get("Accept-Language"));
  auto settings = service_->GetAdvancedSettings(id, lang);
  if (!settings) {
    AppError(req, w, apperror::kUnsupportedDownloadType, settings.error());
    return;
  }
  OK(w, service::ToJson(*settings));
}

void PluginHandler::UpdateAdvancedSettings(httpx::Request& req, httpx::ResponseWriter& w) {
  UpdateAdvancedSettingsRequest body;
  base::Status st = httpx::BindJSON(req, body);
  // "settings" is required and must be an object; an empty one is allowed.
  if (st && body.Settings.is_null()) st = base::Fail("UpdateAdvancedSettingsRequest.settings is required");
  if (st && !body.Settings.is_object()) st = base::Fail("UpdateAdvancedSettingsRequest.settings must be an object");
  if (!st) {
    AppError(req, w, apperror::kBadRequest, st.error());
    return;
  }
  if (auto saved = service_->UpdateAdvancedSettings(body.PluginID, body.Settings); !saved) {
    AppError(req, w, apperror::kUpdatePluginFailed, saved.error());
    return;
  }
  // Built from a map: keys in alphabetical order.
  base::OrderedJson data = base::OrderedJson::object();
  data["message"] = "Settings updated successfully";
  data["success"] = true;
  OK(w, std::move(data));
}

void PluginHandler::Register(httpx::RouterGroup& group) {
  group.POST("/plugins/list", Route(this, &PluginHandler::List));
  group.POST("/plugins/import", Route(this, &PluginHandler::Import), PluginImportRouteOptions());
  group.POST("/plugins/delete", Route(this, &PluginHandler::Delete));
  group.POST("/plugins/setEnabled", Route(this, &PluginHandler::SetEnabled));
  group.POST("/plugins/updateRules", Route(this, &PluginHandler::UpdateRules));
  group.GET("/plugins/:id/advancedSettings", Route(this, &PluginHandler::GetAdvancedSettings));
  group.POST("/plugins/updateAdvancedSettings", Route(this, &PluginHandler::UpdateAdvancedSettings));
}

}  // namespace quillon::handler
