// The engine's own web console: a page with its scripts and styles compiled
// into the program, served at "/" and below "/assets/", so a browser on the
// machine (or, in mode "server", on the network) has the whole workstation
// without a desktop shell. The page speaks only to the documented /api/v1
// routes and the live event stream; it carries no secret of its own.
#pragma once

#include <span>
#include <string_view>

#include "common/httpx/router.h"
#include "common/web/embedded_site.h"

namespace quillon::console {

// Every file of the console's tree.
std::span<const web::SiteFile> Files();

// The console's answers carry this policy: scripts, styles and connections
// only from the engine itself, nothing inline, no frames, no forms
// submitted elsewhere.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "media-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Registers GET and HEAD for "/", "/index.html", "/favicon.svg",
// "/manifest.webmanifest" and "/assets/*file" on the router's root. Paths
// under /api/v1 and /mcp are never answered by the console.
void Register(httpx::RouterGroup& root);

}  // namespace quillon::console
