/*
 * Gives the peer or local address of a socket as host:port text. PeerAddress and LocalAddress
 * differ only in the system call they pass to Query, which fetches the raw address for Format to
 * render.
 */
#include "common/httpx/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/netx/hostport.h"

namespace quillon::httpx {
namespace {

std::string Format(const sockaddr_storage& ss) {
  // Sized for the longest IPv6 text, so IPv4 fits too.
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return netx::JoinHostPort(buf, std::to_string(ntohs(in->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    return netx::JoinHostPort(buf, std::to_string(ntohs(in6->sin6_port)));
  }
  // Other families, such as Unix sockets, have no host and port.
  return {};
}

// getpeername or getsockname of fd, as text.
std::string Query(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
  if (fd < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // A failed call gives the same empty text as an unsupported family.
  if (query(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return Format(ss);
}

}  // namespace

std::string PeerAddress(int fd) { return Query(fd, ::getpeername); }
std::string LocalAddress(int fd) { return Query(fd, ::getsockname); }

}  // namespace quillon::httpx
