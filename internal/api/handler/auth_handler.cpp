#include "internal/api/handler/auth_handler.h"

#include <openssl/crypto.h>

#include "internal/api/handler/response.h"
#include "internal/pkg/apperror/apperror.h"

namespace quillon::handler {

const httpx::BindSchema<SetupAuthRequest>& BindSchemaOf(const SetupAuthRequest*) {
  static const auto schema =
      httpx::BindSchema<SetupAuthRequest>("SetupAuthRequest").Field("apiKey", &SetupAuthRequest::ApiKey);
  return schema;
}

bool KeysEqual(std::string_view given, std::string_view configured) {
  if (given.size() != configured.size()) return false;
  return given.empty() || CRYPTO_memcmp(given.data(), configured.data(), given.size()) == 0;
}

void AuthHandler::SetupAuth(httpx::Request& req, httpx::ResponseWriter& w) {
  base::MutexLock lock(mu_);
  if (!cfg_->GetApiKey().empty()) {
    WriteResponse(w, 409, Response{"device_already_initialized", "设备密码已经设置，请使用原密码登录", nullptr});
    return;
  }
  SetupAuthRequest body;
  auto bound = httpx::BindJSON(req, body);
  if (!bound || body.ApiKey.empty() || body.ApiKey.size() > 256) {
    AppError(req, w, apperror::kInvalidParams);
    return;
  }
  // Set and saved in one update; a key that did not reach the file is
  // taken back, so that the next start does not find the device open.
  if (auto st = cfg_->Update([&](config::Settings& s) {
        s.ApiKey = body.ApiKey;
        return base::Ok();
      });
      !st) {
    (void)cfg_->Update([](config::Settings& s) {
      s.ApiKey.clear();
      return base::Ok();
    });
    AppError(req, w, apperror::kSaveConfigFailed, st.error());
    return;
  }
  OK(w, true);
}

void AuthHandler::Signin(httpx::Request& req, httpx::ResponseWriter& w) {
  SetupAuthRequest body;
  if (auto bound = httpx::BindJSON(req, body); !bound) {
    AppError(req, w, apperror::kInvalidParams);
    return;
  }
  if (!KeysEqual(body.ApiKey, cfg_->GetApiKey())) {
    AppError(req, w, apperror::kSignInFailed);
    return;
  }
  OK(w, true);
}

void AuthHandler::IsSetup(httpx::Request&, httpx::ResponseWriter& w) {
  base::OrderedJson data = base::OrderedJson::object();
  data["setuped"] = !cfg_->GetApiKey().empty();
  OK(w, std::move(data));
}

void AuthHandler::Register(httpx::RouterGroup& group) {
  group.POST("/auth/setup-auth", Route(this, &AuthHandler::SetupAuth));
  group.POST("/auth/signin", Route(this, &AuthHandler::Signin));
  group.POST("/auth/is-setup", Route(this, &AuthHandler::IsSetup));
}

}  // namespace quillon::handler
