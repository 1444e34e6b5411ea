/*
 * Serves the plugin routes: listing, import, removal, switching on and off, match rules and
 * advanced settings. Most handlers bind a small JSON body, call the plugin service and map its
 * failure to an error code. Import is different: its route streams the body, so the handler reads
 * it in pieces itself, either into a bounded string for JSON or through a multipart reader that
 * feeds ImportForm. The form then decides which service call is made, and the uploaded file must
 * stay open until that call returns.
 */
#include "internal/api/handler/plugin_handler.h"

#include <optional>

#include "common/base/strings.h"
#include "common/httpx/bind.h"
#include "internal/api/handler/plugin_handler_multipart.h"
#include "internal/api/handler/response.h"
#include "internal/pkg/apperror/apperror.h"
#include "internal/pkg/i18n/i18n.h"
#include "internal/service/plugin_service_archive.h"

namespace quillon::handler {
namespace {

// Zero stands for "not given"; List replaces any value below 1 with its default.
struct ListPluginsRequest {
  int Page = 0;
  int PageSize = 0;
};
// As with the other overloads, the argument is used only for its type, and the schema is built
// once.
const httpx::BindSchema<ListPluginsRequest>& BindSchemaOf(const ListPluginsRequest*) {
  static const auto schema = httpx::BindSchema<ListPluginsRequest>("ListPluginsRequest")
                                 .Field("page", &ListPluginsRequest::Page)
                                 .Field("pageSize", &ListPluginsRequest::PageSize);
  return schema;
}

// The url is not marked required: an empty one binds, and it is left to the service to judge it.
struct ImportPluginRequest {
  std::string URL;
};
const httpx::BindSchema<ImportPluginRequest>& BindSchemaOf(const ImportPluginRequest*) {
  static const auto schema =
      httpx::BindSchema<ImportPluginRequest>("ImportPluginRequest").Field("url", &ImportPluginRequest::URL);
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

// Enabled is optional and starts as false, so a body with only an id asks for the plugin to be
// switched off.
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

// Without "rules" the list stays empty, and that empty list is what the service receives.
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

// Settings stays null when the body leaves it out, which is how UpdateAdvancedSettings detects a
// missing field.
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

// A JSON import body names a URL; anything larger is no such body.
constexpr size_t kMaxImportJsonBytes = size_t{1} << 20;
// The url field of an import form.
constexpr size_t kMaxImportURLBytes = 64 * 1024;
// The most bytes asked for in one read, for JSON bodies and forms alike.
constexpr size_t kBodyPiece = 256 * 1024;

// The streamed body whole, when it has at most limit bytes; none when it
// has more.
base::Result<std::optional<std::string>> ReadBodyUpTo(httpx::Request& req, size_t limit) {
  // Each turn grows the string by one piece, reads into the new tail and cuts it back to what
  // arrived. With a 1 MiB limit, four full pieces make exactly 1 MiB, which is still allowed; one
  // more byte gives none, while a read of 0 bytes returns the body. The string never grows beyond
  // the limit plus one piece.
  std::string body;
  for (;;) {
    size_t old = body.size();
    body.resize(old + kBodyPiece);
    auto got = req.ReadBody(body.data() + old, kBodyPiece);
    if (!got) return base::Fail(got.error());
    body.resize(old + *got);
    if (body.size() > limit) return std::optional<std::string>();
    if (*got == 0) return std::optional<std::string>(std::move(body));
  }
}

// The fields of an import form as they arrive: the first named file goes
// to a nameless file in the plugin folder, the first non-empty url is kept,
// other parts are skipped.
class ImportForm final : public MultipartReader::Sink {
 public:
  explicit ImportForm(std::string dir) : dir_(std::move(dir)) {}

  // Chooses where the coming part's data goes. A file part counts only with a non-empty filename
  // and while no file is held, and a url part only without a filename and while no url is kept.
  base::Status OnPartBegin(const FormPartHead& head) override {
    into_ = Into::kNothing;
    if (head.name == "file" && head.filename && !head.filename->empty() && !file_) {
      auto file = service::AnonymousFile::Create(dir_);
      if (!file) return base::Fail(file.error());
      file_.emplace(std::move(*file));
      into_ = Into::kFile;
    } else if (head.name == "url" && !head.filename && url_.empty()) {
      // Clears what an earlier url part may have left behind.
      pending_url_.clear();
      into_ = Into::kURL;
    }
    return base::Ok();
  }
  base::Status OnPartData(std::string_view data) override {
    if (into_ == Into::kFile) return file_->Write(data);
    if (into_ == Into::kURL) {
      // Checked before appending, so the pending text never passes 64 KiB. This error is not the
      // malformed one, so ReceiveForm reports it as a failure.
      if (pending_url_.size() + data.size() > kMaxImportURLBytes) return base::Fail("plugin import url is too long");
      pending_url_.append(data);
    }
    return base::Ok();
  }
  base::Status OnPartEnd() override {
    // The url is taken over only once its part is complete, so a body that breaks off inside the
    // part leaves url_ empty. An empty part also leaves it empty, and a later url part can still
    // fill it.
    if (into_ == Into::kURL) url_ = std::move(pending_url_);
    into_ = Into::kNothing;
    return base::Ok();
  }

  // The upload, or -1 when the form named no file.
  int fd() const { return file_ ? file_->fd() : -1; }
  const std::string& url() const { return url_; }

 private:
  enum class Into { kNothing, kFile, kURL };

  std::string dir_;
  // Set by the first accepted file part and never replaced.
  std::optional<service::AnonymousFile> file_;
  Into into_ = Into::kNothing;
  std::string url_;
  std::string pending_url_;
};

// Reads the form body into form. A body that is no well-formed form leaves
// form without a file or url (false); a failed read or a failed write of
// the upload is an error.
base::Result<bool> ReceiveForm(httpx::Request& req, std::string_view boundary, ImportForm& form) {
  MultipartReader reader(boundary, form);
  std::string piece(kBodyPiece, '\0');
  bool well_formed = true;
  for (;;) {
    // Pieces follow the reads, not the parts: one part can span several pieces, and one piece can
    // hold several parts.
    auto got = req.ReadBody(piece.data(), piece.size());
    if (!got) return base::Fail(got.error());
    if (*got == 0) break;
    if (auto st = reader.Feed(std::string_view(piece.data(), *got)); !st) {
      // Only the malformed error becomes false; others, such as a failed write of the upload, go
      // back to the caller as errors.
      if (!base::Is(st.error(), ErrMultipartMalformed())) return base::Fail(st.error());
      well_formed = false;
      // Stops reading at once; the rest of the body is left unread.
      break;
    }
  }
  if (well_formed) {
    // The end needs its own check: a form can still be malformed after each piece was accepted.
    if (auto st = reader.Finish(); !st) {
      if (!base::Is(st.error(), ErrMultipartMalformed())) return base::Fail(st.error());
      well_formed = false;
    }
  }
  return well_formed;
}

}  // namespace

// Import depends on stream_body, since it reads the body piece by piece with ReadBody; the route
// also gets its own size limit for uploads.
httpx::RouteOptions PluginImportRouteOptions() {
  httpx::RouteOptions o;
  o.max_body_bytes = kMaxPluginUploadBytes;
  o.stream_body = true;
  return o;
}

void PluginHandler::List(httpx::Request& req, httpx::ResponseWriter& w) {
  ListPluginsRequest body;
  // A missing or unreadable body is no error here. The reset drops fields bound before the
  // failure, so the defaults below apply: page 1, 10 per page.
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

// Picks the source by content type: a JSON body gives a URL, a form gives a URL or a file, and
// anything else reaches the service with neither. The branches only set st, and the answer is
// written once at the end; failures to read or bind the body answer and return early.
void PluginHandler::Import(httpx::Request& req, httpx::ResponseWriter& w) {
  std::string_view content_type = req.Header().Get("Content-Type");
  base::Status st;
  // JSON by its media type only ("text/plain; x=application/json" is not).
  if (httpx::MediaType(content_type) == "application/json") {
    auto body = ReadBodyUpTo(req, kMaxImportJsonBytes);
    if (!body) {
      AppError(req, w, apperror::kImportPluginFailed, body.error());
      return;
    }
    ImportPluginRequest json;
    // This text stands only when ReadBodyUpTo returned none; otherwise the result of parsing and
    // binding replaces it.
    base::Status bound = base::Fail("ImportPluginRequest: body is larger than 1 MiB");
    // The read itself succeeded, so this tests the inner optional: empty means over the limit.
    if (*body) {
      auto parsed = httpx::ParseBody(**body);
      bound = parsed ? httpx::BindValue(*parsed, json) : base::Fail(parsed.error());
    }
    if (!bound) {
      AppError(req, w, apperror::kBadRequest, bound.error());
      return;
    }
    st = service_->ImportPlugin(std::nullopt, json.URL);
  } else if (auto boundary = MultipartBoundary(content_type)) {
    // Uploads are kept on disk, never whole in memory.
    ImportForm form(service_->PluginDir());
    auto received = ReceiveForm(req, *boundary, form);
    if (!received) {
      AppError(req, w, apperror::kImportPluginFailed, received.error());
      return;
    }
    // A form that does not parse has neither a file nor a URL.
    if (!*received || (form.url().empty() && form.fd() < 0)) {
      // The service is still called, with nothing to import, so its own error becomes the answer.
      st = service_->ImportPlugin(std::nullopt, "");
    } else if (!form.url().empty()) {
      // A url wins over a file when the form has both; the upload is then not used.
      st = service_->ImportPlugin(std::nullopt, form.url());
    } else {
      // The descriptor belongs to form, which lives until this branch ends, after the service has
      // returned.
      st = service_->ImportPluginFile(form.fd());
    }
  } else {
    st = service_->ImportPlugin(std::nullopt, "");
  }
  if (!st) {
    AppError(req, w, apperror::kImportPluginFailed, st.error());
    return;
  }
  OK(w, nullptr);
}

void PluginHandler::Delete(httpx::Request& req, httpx::ResponseWriter& w) {
  PluginIDRequest body;
  // Passes kBadRequest explicitly, so a body that does not bind gets that code and not the plugin
  // failure code below.
  if (!BindBody(req, w, body, apperror::kBadRequest)) return;
  if (auto st = service_->DeletePlugin(body.ID); !st) {
    AppError(req, w, apperror::kDeletePluginFailed, st.error());
    return;
  }
  OK(w, nullptr);
}

void PluginHandler::SetEnabled(httpx::Request& req, httpx::ResponseWriter& w) {
  SetEnabledRequest body;
  if (!BindBody(req, w, body, apperror::kBadRequest)) return;
  if (auto st = service_->SetPluginEnabled(body.ID, body.Enabled); !st) {
    AppError(req, w, apperror::kUpdatePluginFailed, st.error());
    return;
  }
  OK(w, nullptr);
}

void PluginHandler::UpdateRules(httpx::Request& req, httpx::ResponseWriter& w) {
  UpdateRulesRequest body;
  if (!BindBody(req, w, body, apperror::kBadRequest)) return;
  if (auto st = service_->UpdateMatchRules(body.ID, body.Rules); !st) {
    AppError(req, w, apperror::kUpdatePluginFailed, st.error());
    return;
  }
  OK(w, nullptr);
}

void PluginHandler::GetAdvancedSettings(httpx::Request& req, httpx::ResponseWriter& w) {
  // The id comes from the :id segment of the route, not from a body.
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
  // Bound with BindJSON, which writes no answer, so binding errors and the two checks below share
  // one error reply.
  base::Status st = httpx::BindJSON(req, body);
  // "settings" is required and must be an object; an empty one is allowed.
  if (st && body.Settings.is_null()) st = base::Fail("UpdateAdvancedSettingsRequest.settings is required");
  // Each check runs only while st still holds success, so a null value keeps the "is required"
  // message.
  if (st && !body.Settings.is_object()) st = base::Fail("UpdateAdvancedSettingsRequest.settings must be an object");
  if (!st) {
    AppError(req, w, apperror::kBadRequest, st.error());
    return;
  }
  // Filled in by the service when one setting is at fault. An empty Field means the failure
  // concerns no single setting, and the reply then carries no field data.
  service::SettingProblem problem;
  if (auto saved = service_->UpdateAdvancedSettings(body.PluginID, body.Settings, &problem); !saved) {
    if (problem.Field.empty()) {
      AppError(req, w, apperror::kUpdatePluginFailed, saved.error());
    } else {
      // Gives the client the setting's name and the reason along with the code, so it can point at
      // the setting.
      AppErrorData(req, w, apperror::kUpdatePluginFailed,
                   base::OrderedJson{{"field", problem.Field}, {"reason", problem.Reason}}, saved.error());
    }
    return;
  }
  // Built from a map: keys in alphabetical order.
  base::OrderedJson data = base::OrderedJson::object();
  data["message"] = "Settings updated successfully";
  data["success"] = true;
  OK(w, std::move(data));
}

// Import alone gets route options, because it alone streams its body. Each route holds a pointer
// to this handler, which must therefore outlive the router.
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
