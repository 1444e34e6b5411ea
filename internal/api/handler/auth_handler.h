// The three auth routes: whether an API key is set, setting it once, and
// checking a key.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/base/thread_annotations.h"
#include "common/httpx/bind.h"
#include "common/httpx/response.h"
#include "internal/api/handler/family.h"
#include "internal/config/config.h"

namespace quillon::handler {

struct SetupAuthRequest {
  std::string ApiKey;
};
const httpx::BindSchema<SetupAuthRequest>& BindSchemaOf(const SetupAuthRequest*);

// Keys are compared in constant time for keys of equal length; the result
// is that of a byte-for-byte comparison.
bool KeysEqual(std::string_view given, std::string_view configured);

class AuthHandler final : public Family {
 public:
  explicit AuthHandler(config::AppConfig* cfg) : cfg_(cfg) {}
  // Registers the family's routes on the /api/v1 group.
  void Register(httpx::RouterGroup& group) override;

  void SetupAuth(httpx::Request& req, httpx::ResponseWriter& w);
  void Signin(httpx::Request& req, httpx::ResponseWriter& w);
  void IsSetup(httpx::Request& req, httpx::ResponseWriter& w);

 private:
  base::Mutex mu_;
  config::AppConfig* cfg_;
};

}  // namespace quillon::handler
