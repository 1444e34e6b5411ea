// "host:port" splitting and joining, IPv6 literals in square brackets.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/base/error.h"

namespace quillon::netx {

// Splits "host:port", "[v6]:port". Errors read "address <addr>: <why>" with
// why one of "missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address". An address without a port wraps
// ErrMissingPort, which callers that supply a default port look for.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// "missing port in address".
const base::Error& ErrMissingPort();

// host ":" port, with the host in square brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace quillon::netx
