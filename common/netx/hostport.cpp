/*
 * Splits an address at its last colon and joins host and port again. Brackets are dropped on
 * splitting and put back on joining, so an IPv6 host passes between the two functions bare.
 */
#include "common/netx/hostport.h"

namespace quillon::netx {

const base::Error& ErrMissingPort() {
  static const base::Error err = base::Error::Sentinel("missing port in address");
  return err;
}

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return base::Fail("address " + std::string(hp) + ": " + std::string(why)); };
  auto no_port = [&] { return base::Fail(base::Wrap(ErrMissingPort(), "address " + std::string(hp))); };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return no_port();
  std::string_view host;
  size_t j = 0, k = 0;
  // hp[0] exists because a colon was found. For "[::1]:80" the last colon is at 5, right after the
  // "]" at 4, and host becomes "::1".
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return no_port();
    // The last colon is not the one after "]": "[::1]:80:90" has too many, "[::1]80" has no port.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return no_port();
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k step past the brackets already matched, so only stray ones are found.
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(hp.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace quillon::netx
