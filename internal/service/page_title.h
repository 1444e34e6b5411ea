// The title of a web page, used to name a task created without a name.
#pragma once

#include <string>
#include <string_view>

#include "common/base/context.h"
#include "common/base/error.h"

namespace quillon::service {

// The first of og:title, meta title and <title> in an HTML text, trimmed;
// empty when there is none.
std::string ExtractTitle(std::string_view body);

// The page title of url (og:title, meta title, then <title>); empty when
// none is found.
// ctx may end the request early.
base::Result<std::string> GetPageTitle(const std::string& url, const base::ContextPtr& ctx = nullptr);

}  // namespace quillon::service
