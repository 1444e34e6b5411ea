#include "internal/pkg/capture/test_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/netx/free_port.h"

namespace quillon::capture::testing {
namespace {

void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// False once the process has ended (a zombie not yet reaped included).
bool Running(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

}  // namespace

bool WaitListening(int port) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

std::string Digest(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

NginxOrigin::NginxOrigin() {
  auto cert = ca_.Issue({"localhost"}, {"127.0.0.1"});
  WriteText(dir_ / "origin.crt", cert.chain_pem);
  WriteText(dir_ / "origin.key", cert.key_pem);
  ca_file_ = dir_ / "origin-ca.pem";
  WriteText(ca_file_, ca_.CertPEM());
  bundle_file_ = dir_ / "bundle.pem";
  WriteText(bundle_file_, ReadText("/etc/ssl/certs/ca-certificates.crt") + "\n" + ca_.CertPEM());
  std::filesystem::create_directories(dir_ / "www");
  std::filesystem::create_directories(dir_ / "tmp");
  // nginx cannot listen on port 0, so the ports are picked free here and
  // may be taken by someone else before nginx binds them. nginx writes its
  // pid file only once it holds every listening socket: that, not a
  // connection that anyone listening there would accept, tells it bound.
  // When it lost a port it ends, and the next attempt picks new ones.
  std::string d = dir_.path();
  for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
    http_port_ = netx::FreeLoopbackPort();
    https_port_ = netx::FreeLoopbackPort();
    while (https_port_ == http_port_) https_port_ = netx::FreeLoopbackPort();
    std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
        "/error.log;\nevents { worker_connections 4096; }\nhttp {\n access_log off;\n client_body_temp_path " + d +
        "/tmp;\n proxy_temp_path " + d + "/tmp;\n fastcgi_temp_path " + d + "/tmp;\n uwsgi_temp_path " + d +
        "/tmp;\n scgi_temp_path " + d +
        "/tmp;\n keepalive_requests 1000000;\n"
        " types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; video/mp4 mp4; application/dash+xml mpd; "
        "text/html html; application/octet-stream bin; application/vnd.apple.mpegurl hlsp; application/x-mpegurl xmpg; "
        "application/dash+xml dashm; video/mp4 vid; audio/mpeg aud; video/mp2t seg; video/iso.segment m4sx; }\n"
        " server { listen 127.0.0.1:" +
        std::to_string(http_port_) + "; root " + d +
        "/www; }\n"
        " server { listen 127.0.0.1:" +
        std::to_string(https_port_) + " ssl; ssl_certificate " + d + "/origin.crt; ssl_certificate_key " + d +
        "/origin.key; root " + d + "/www; }\n}\n";
    WriteText(dir_ / "nginx.conf", conf);
    std::filesystem::remove(dir_ / "nginx.pid");
    std::filesystem::remove(dir_ / "error.log");
    procx::Command cmd;
    cmd.name = std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    cmd.args = {"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
    auto child = procx::Start(cmd);
    if (!child) {
      why_ = child.error().Message();
      return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool bound = false;
    while (std::chrono::steady_clock::now() < until && Running((*child)->Pid())) {
      if (std::filesystem::exists(dir_ / "nginx.pid")) {
        bound = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string log = ReadText(d + "/error.log");
    if (bound && WaitListening(http_port_) && WaitListening(https_port_)) {
      child_ = std::move(*child);
    } else {
      why_ = "nginx did not listen: " + log;
      if (log.find("Address already in use") == std::string::npos) return;
    }
  }
  if (child_) why_.clear();
}

NginxOrigin::~NginxOrigin() { child_.reset(); }

void NginxOrigin::Put(const std::string& path, const std::string& bytes) { WriteText(dir_ / ("www/" + path), bytes); }

std::string NginxOrigin::http_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

std::string NginxOrigin::https_url(const std::string& path) const {
  return "https://localhost:" + std::to_string(https_port_) + path;
}

}  // namespace quillon::capture::testing
