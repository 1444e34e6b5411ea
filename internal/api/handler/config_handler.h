// The two configuration routes, and updateStruct: applying a JSON object
// of changes to the configuration through its field table.
#pragma once

#include <functional>
#include <mutex>

#include "common/base/error.h"
#include "common/base/json.h"
#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "internal/api/handler/family.h"
#include "internal/config/config.h"

namespace quillon::handler {

// Applies updates to *target field by field in declaration order: the key
// is looked up exactly; "mode" and "apiKey" are never changed; a text field
// takes a string, a true/false field a boolean, an integer field a number
// (truncated toward zero, held to the integer range); any other pairing of
// field and value is left alone without error. A null target is the error
// "target must be a pointer to a struct".
base::Status updateStruct(config::Settings* target, const base::Json& updates);

// The configuration as config/get answers it: the keys of config.json in
// file order, the API key and the MCP token included (the token only when
// set).
base::OrderedJson ConfigJson(const config::AppConfig& cfg);

class ConfigHandler final : public Family {
 public:
  // resize_queue changes the number of downloads that run at once.
  ConfigHandler(std::function<void(int)> resize_queue, config::AppConfig* cfg)
      : resize_queue_(std::move(resize_queue)), cfg_(cfg) {}
  // Registers the family's routes on the /api/v1 group.
  void Register(httpx::RouterGroup& group) override;

  void GetConfig(httpx::Request& req, httpx::ResponseWriter& w);
  void SetConfig(httpx::Request& req, httpx::ResponseWriter& w);

 private:
  std::function<void(int)> resize_queue_;
  config::AppConfig* cfg_;
};

}  // namespace quillon::handler
