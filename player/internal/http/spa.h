// The built-in interface: files of an embedded tree, the application shell
// for every other path, except the paths of the server's own routes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "common/web/embedded_site.h"

namespace quillon::player::http {

struct SPAConfig {
  // The files, by their path in the tree ("index.html"), served with their
  // compressed copies and validators.
  std::shared_ptr<const web::EmbeddedSite> Site;
  std::string PathPrefix;  // served below this URL prefix; empty: the whole site
  std::string IndexFile;   // empty: "index.html"
  std::vector<std::string> ExcludePrefixes;
};

// Answers with a file and returns true, or returns false to pass the
// request on (an excluded path, or no shell to answer with).
using SPAHandler = std::function<bool(httpx::Request&, httpx::ResponseWriter&)>;

SPAHandler NewSPAHandler(SPAConfig config);

}  // namespace quillon::player::http
