#include "internal/api/handler/config_handler.h"

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <limits>
#include <type_traits>
#include <variant>

#include "common/base/random.h"
#include "common/httpx/bind.h"
#include "internal/api/handler/response.h"
#include "internal/logger/logger.h"
#include "internal/pkg/apperror/apperror.h"

namespace quillon::handler {
namespace {

// A JSON number's integer part; values beyond int are held to its range
// (a plain conversion of those is undefined).
int TruncateToInt(double v) {
  double t = std::trunc(v);
  if (t >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (t <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(t);
}

// The name before the first comma of a field's key.
std::string_view KeyName(std::string_view key) { return key.substr(0, key.find(',')); }

// The hooks of a config/set body over the current ones: a hook sent with
// the hidden-secret mark, or with no secret, keeps the secret of the
// current hook with the same URL, so a settings form that shows the hooks
// as config/get gives them can send them back unchanged.
base::Result<std::vector<config::Hook>> HooksFromUpdate(const base::Json& value,
                                                        const std::vector<config::Hook>& current) {
  auto hooks = config::ParseHooks(value);
  if (!hooks) return hooks;
  for (size_t i = 0; i < hooks->size(); ++i) {
    config::Hook& h = (*hooks)[i];
    const base::Json* sent = base::FindKeyFold(value[i], "secret");
    bool keep = sent == nullptr || sent->is_null() || h.Secret == config::kHiddenSecret;
    if (!keep) continue;
    h.Secret.clear();
    for (const config::Hook& old : current) {
      if (old.URL == h.URL) h.Secret = old.Secret;
    }
  }
  return hooks;
}

}  // namespace

base::Status updateStruct(config::Settings* target, const base::Json& updates) {
  if (!target) return base::Fail("target must be a pointer to a struct");
  for (const config::FileField& field : config::FileFields()) {
    std::string_view name = KeyName(field.key);
    if (name.empty() || name == "-" || name == "mode" || name == "apiKey") continue;
    if (!updates.is_object()) continue;
    auto it = updates.find(std::string(name));
    if (it == updates.end()) continue;
    const base::Json& value = *it;
    std::visit(
        [&](auto member) {
          using M = decltype(member);
          if constexpr (std::is_same_v<M, std::string config::Settings::*>) {
            if (value.is_string()) target->*member = value.get<std::string>();
          } else if constexpr (std::is_same_v<M, bool config::Settings::*>) {
            if (value.is_boolean()) target->*member = value.get<bool>();
          } else if constexpr (std::is_same_v<M, int config::Settings::*>) {
            if (value.is_number()) target->*member = TruncateToInt(value.get<double>());
          } else if constexpr (std::is_same_v<M, std::vector<config::Hook> config::Settings::*>) {
            if (auto hooks = HooksFromUpdate(value, target->*member)) target->*member = std::move(*hooks);
          }
        },
        field.ref);
  }
  return base::Ok();
}

base::OrderedJson ConfigJson(const config::AppConfig& cfg) {
  const config::Settings values = cfg.Snapshot();
  base::OrderedJson out = base::OrderedJson::object();
  for (const config::FileField& field : config::FileFields()) {
    std::string key(KeyName(field.key));
    std::visit(
        [&](auto member) {
          using M = decltype(member);
          if constexpr (std::is_same_v<M, std::string config::Settings::*> ||
                        std::is_same_v<M, std::vector<std::string> config::Settings::*>) {
            if (!(field.omit_empty && (values.*member).empty())) out[key] = values.*member;
          } else if constexpr (std::is_same_v<M, std::vector<config::Hook> config::Settings::*>) {
            // Secrets are never shown; the mark says one is set.
            if (field.omit_empty && (values.*member).empty()) return;
            base::OrderedJson list = base::OrderedJson::array();
            for (const config::Hook& h : values.*member) {
              base::OrderedJson j = base::OrderedJson::object();
              j["url"] = h.URL;
              j["events"] = h.Events;
              if (!h.Secret.empty()) j["secret"] = config::kHiddenSecret;
              list.push_back(std::move(j));
            }
            out[key] = std::move(list);
          } else {
            out[key] = values.*member;
          }
        },
        field.ref);
  }
  return out;
}

void ConfigHandler::GetConfig(httpx::Request&, httpx::ResponseWriter& w) { OK(w, ConfigJson(*cfg_)); }

void ConfigHandler::SetConfig(httpx::Request& req, httpx::ResponseWriter& w) {
  base::Json updates;
  if (auto parsed = httpx::ParseRequestBody(req); !parsed) {
    AppError(req, w, apperror::kBadRequest, parsed.error());
    return;
  } else if (!parsed->is_object()) {
    AppError(req, w, apperror::kBadRequest,
             base::Error::New("json: cannot unmarshal " + std::string(base::JsonKindName(*parsed)) +
                              " into a map of configuration keys"));
    return;
  } else {
    updates = base::Json(*parsed);
  }

  // Hooks that cannot be used are refused rather than dropped quietly.
  if (auto it = updates.find("hooks"); it != updates.end()) {
    if (auto hooks = config::ParseHooks(*it); !hooks) {
      AppError(req, w, apperror::kBadRequest, hooks.error());
      return;
    }
  }
  // The values are applied and saved in one step; a token is made in the
  // same step when MCP is (now) enabled without one.
  std::optional<base::Error> token_error;
  base::Status saved = cfg_->Update([&](config::Settings& s) -> base::Status {
    if (auto st = updateStruct(&s, updates); !st) logger::Errorf("Failed to update config: %v", st.error());
    if (auto made = config::EnsureMCPToken(s, base::RandomBytes); !made) {
      token_error = made.error();
      return base::Fail(made.error());
    }
    return base::Ok();
  });

  if (!token_error) {
    if (auto it = updates.find("maxRunner"); it != updates.end() && it->is_number()) {
      int n = TruncateToInt(it->get<double>());
      if (n >= 1 && resize_queue_) resize_queue_(n);
    }
    // maxConversionRunner is only stored.
  }
  if (!saved) {
    AppError(req, w, apperror::kSaveConfigFailed, saved.error());
    return;
  }
  OK(w, nullptr);
}

void ConfigHandler::Register(httpx::RouterGroup& group) {
  group.POST("/config/get", Route(this, &ConfigHandler::GetConfig));
  group.POST("/config/set", Route(this, &ConfigHandler::SetConfig));
}

}  // namespace quillon::handler
