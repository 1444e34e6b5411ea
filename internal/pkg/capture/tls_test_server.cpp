#include "internal/pkg/capture/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace quillon::capture::testing {

struct TLSTestServer::Impl {
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  int port = 0;
  std::atomic<int> handshakes{0};
  std::thread thread;

  void Serve() {
    while (true) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int fd = accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        ++handshakes;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        if (head.find("\r\n\r\n") != std::string::npos) {
          std::string body =
              "<html><head><title>ok</title></head><body>" + std::string(kTestPageText) + "</body></html>";
          std::string answer =
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body;
          SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ERR_clear_error();
      close(fd);
    }
  }
};

TLSTestServer::TLSTestServer(const HostCertificate& cert) : impl_(std::make_unique<Impl>()) {
  // A client that hangs up mid-answer must not end the test program.
  signal(SIGPIPE, SIG_IGN);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  BIO* chain = BIO_new_mem_buf(cert.ChainPEM.data(), static_cast<int>(cert.ChainPEM.size()));
  X509* leaf = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(impl_->ctx, leaf);
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr))
    SSL_CTX_add_extra_chain_cert(impl_->ctx, extra);
  ERR_clear_error();
  BIO_free(chain);
  BIO* key_bio = BIO_new_mem_buf(cert.KeyPEM.data(), static_cast<int>(cert.KeyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  SSL_CTX_use_PrivateKey(impl_->ctx, key);
  EVP_PKEY_free(key);
  BIO_free(key_bio);

  impl_->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl_->listen_fd, 64) != 0 ||
      getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe(impl_->wake) != 0) {
    return;
  }
  impl_->port = ntohs(addr.sin_port);
  impl_->thread = std::thread([this] { impl_->Serve(); });
}

TLSTestServer::~TLSTestServer() {
  if (impl_->thread.joinable()) {
    (void)!write(impl_->wake[1], "x", 1);
    impl_->thread.join();
  }
  for (int fd : {impl_->listen_fd, impl_->wake[0], impl_->wake[1]}) {
    if (fd >= 0) close(fd);
  }
  SSL_CTX_free(impl_->ctx);
}

int TLSTestServer::Port() const { return impl_->port; }
int TLSTestServer::Handshakes() const { return impl_->handshakes.load(); }

}  // namespace quillon::capture::testing
