// The request identifier every answer carries in "X-Request-ID".
#pragma once

#include <string>

#include "common/httpx/router.h"

namespace quillon::player::http {

// Takes the request's "X-Request-ID" or, when missing or empty, a new UUID (base::NewUUID);
// sets it on the answer and stores it with the request under "X-Request-ID".
httpx::Middleware RequestID();

}  // namespace quillon::player::http
