// The built-in interface: files of an embedded tree, the application shell
// for every other path, except the paths of the server's own routes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/httpx/request.h"
#include "common/httpx/response.h"

namespace quillon::player::http {

// Looks a file up in an embedded tree by its path ("ui/index.html").
using EmbeddedFS = std::function<std::optional<std::string_view>(std::string_view path)>;

struct SPAConfig {
  EmbeddedFS FS;
  std::string Root = "ui";
  std::string PathPrefix;  // served below this URL prefix; empty: the whole site
  std::string IndexFile;   // empty: "index.html"
  std::vector<std::string> ExcludePrefixes;
};

// Answers with a file and returns true, or returns false to pass the
// request on (an excluded path, or no shell to answer with).
using SPAHandler = std::function<bool(httpx::Request&, httpx::ResponseWriter&)>;

SPAHandler NewSPAHandler(SPAConfig config);

}  // namespace quillon::player::http
