#include "player/internal/testsupport/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <strings.h>

namespace quillon::player::testsupport {

std::optional<std::string> RawResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

namespace {

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

CountedResponse SendCounting(int port, const std::string& target) {
  CountedResponse out;
  int fd = Connect(port);
  if (fd < 0) return out;
  WriteAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string head;
  char buf[65536];
  bool in_body = false;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (in_body) {
      out.body_bytes += n;
      continue;
    }
    head.append(buf, static_cast<size_t>(n));
    size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      in_body = true;
      out.status = std::atoi(head.substr(9, 3).c_str());
      out.body_bytes = static_cast<long long>(head.size() - end - 4);
    }
  }
  close(fd);
  return out;
}

RawResponse Send(int port, const std::string& method, const std::string& target,
                 const std::vector<std::string>& header_lines) {
  RawResponse out;
  int fd = Connect(port);
  if (fd < 0) return out;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& h : header_lines) req += h + "\r\n";
  req += "Connection: close\r\n\r\n";
  WriteAll(fd, req);
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);

  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || !raw.starts_with("HTTP/1.")) return out;
  std::string head = raw.substr(0, end);
  out.body = raw.substr(end + 4);
  size_t line_end = head.find("\r\n");
  out.status = std::atoi(head.substr(9, 3).c_str());
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      out.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    pos = next + 2;
  }
  // A chunked body is joined back together.
  if (auto te = out.Header("Transfer-Encoding"); te && *te == "chunked") {
    std::string joined;
    size_t p = 0;
    while (p < out.body.size()) {
      size_t crlf = out.body.find("\r\n", p);
      if (crlf == std::string::npos) break;
      size_t len = std::stoul(out.body.substr(p, crlf - p), nullptr, 16);
      if (len == 0) break;
      joined += out.body.substr(crlf + 2, len);
      p = crlf + 2 + len + 2;
    }
    out.body = std::move(joined);
  }
  return out;
}

}  // namespace quillon::player::testsupport
