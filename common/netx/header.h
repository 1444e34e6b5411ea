// Header-name helpers shared by the HTTP server, the client and the proxy.
#pragma once

#include <string>
#include <string_view>

namespace quillon::netx {

// True for the bytes allowed in an HTTP token (header names, methods):
// letters, digits and ! # $ % & ' * + - . ^ _ ` | ~
bool IsTokenChar(unsigned char c);
bool IsToken(std::string_view s);

// The canonical form of a header name: the first letter and every letter
// after a hyphen upper case, the rest lower case ("x-auth-APIKEY" becomes
// "X-Auth-Apikey"). A name holding a byte outside the token set is returned
// unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace quillon::netx
