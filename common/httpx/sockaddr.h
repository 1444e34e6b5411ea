// Socket address text for the connection and listener code (internal).
#pragma once

#include <string>

namespace quillon::httpx {

std::string PeerAddress(int fd);
std::string LocalAddress(int fd);

}  // namespace quillon::httpx
