// The conversion routes below /api/v1/conversions.
#pragma once

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "internal/api/handler/family.h"
#include "internal/service/conversion_service.h"

namespace quillon::handler {

class ConversionHandler final : public Family {
 public:
  explicit ConversionHandler(service::ConversionService* service) : service_(service) {}
  // Registers the family's routes on the /api/v1 group.
  void Register(httpx::RouterGroup& group) override;

  void GetConversions(httpx::Request& req, httpx::ResponseWriter& w);
  void AddConversion(httpx::Request& req, httpx::ResponseWriter& w);
  void DeleteConversion(httpx::Request& req, httpx::ResponseWriter& w);
  // Answers once ffmpeg has finished.
  void StartConversion(httpx::Request& req, httpx::ResponseWriter& w);

 private:
  service::ConversionService* service_;
};

}  // namespace quillon::handler
