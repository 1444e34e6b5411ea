#include "common/httpx/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace quillon::httpx {

struct SSLCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxDeleter>;

class TLSServerConfig {
 public:
  SSLCtxPtr ctx;
};

class TLSClientConfig {
 public:
  SSLCtxPtr ctx;
};

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct SSLDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using SSLPtr = std::unique_ptr<SSL, SSLDeleter>;

// The text of OpenSSL's queued errors (the queue is emptied), or fallback.
std::string OpenSSLError(std::string_view fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out.append("; ");
    out.append(buf);
  }
  return out.empty() ? std::string(fallback) : out;
}

BioPtr MemoryBio(std::string_view text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

int WaitTimeout(const Deadline& d) {
  if (!d) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

class OpenSSLConn final : public TLSConn {
 public:
  OpenSSLConn(std::unique_ptr<Conn> inner, std::string buffered, SSL_CTX* ctx, bool server, std::string name)
      : inner_(std::move(inner)), buffered_(std::move(buffered)), fd_(inner_->Fd()) {
    ssl_.reset(SSL_new(ctx));
    if (!ssl_) return;
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    BIO* bio = BIO_new(Method());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);
    if (server) {
      SSL_set_accept_state(ssl_.get());
    } else {
      SSL_set_connect_state(ssl_.get());
      if (!name.empty()) {
        SSL_set_tlsext_host_name(ssl_.get(), name.c_str());
        SSL_set1_host(ssl_.get(), name.c_str());
      }
    }
    // Reads of the inner connection never wait on it: a reader waits for
    // the socket outside the lock, so a writer on another thread goes on.
    if (fd_ >= 0) inner_->SetReadDeadline(Clock::time_point{});
  }
  ~OpenSSLConn() override { Close(); }

  base::Status Handshake() override {
    while (true) {
      int wait = 0;
      {
        std::lock_guard lock(mu_);
        if (!ssl_) return base::Fail(ErrClosed());
        ERR_clear_error();
        bio_error_.reset();
        int r = SSL_do_handshake(ssl_.get());
        if (r == 1) return base::Ok();
        int err = SSL_get_error(ssl_.get(), r);
        if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && fd_ >= 0 && !bio_error_) {
          wait = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        } else {
          return base::Fail(Failure("tls: handshake failed", err));
        }
      }
      if (auto st = Wait(wait, read_deadline_); !st) return st;
    }
  }

  std::string ServerName() const override {
    std::lock_guard lock(mu_);
    if (!ssl_) return {};
    const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
  }

  base::Result<size_t> Read(void* buf, size_t n) override {
    if (n == 0) return size_t{0};
    while (true) {
      int wait = POLLIN;
      {
        std::lock_guard lock(mu_);
        if (!ssl_) return base::Fail(ErrClosed());
        ERR_clear_error();
        bio_error_.reset();
        size_t got = 0;
        int r = SSL_read_ex(ssl_.get(), buf, n, &got);
        if (r == 1) return got;
        int err = SSL_get_error(ssl_.get(), r);
        if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
        if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || fd_ < 0 || bio_error_) {
          if (bio_eof_ && !bio_error_) return size_t{0};
          return base::Fail(Failure("tls: read failed", err));
        }
        wait = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
      }
      if (auto st = Wait(wait, read_deadline_); !st) return base::Fail(st.error());
    }
  }

  base::Status Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    while (!data.empty()) {
      if (!ssl_) return base::Fail(ErrClosed());
      ERR_clear_error();
      bio_error_.reset();
      size_t wrote = 0;
      int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &wrote);
      if (r == 1) {
        data.remove_prefix(wrote);
        continue;
      }
      int err = SSL_get_error(ssl_.get(), r);
      if ((err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) || fd_ < 0 || bio_error_) {
        return base::Fail(Failure("tls: write failed", err));
      }
      // The socket is full: wait without the lock, so the reader on the
      // other thread drains the peer meanwhile.
      lock.unlock();
      auto st = Wait(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, write_deadline_);
      lock.lock();
      if (!st) return st;
    }
    return base::Ok();
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (!ssl_) return;
    if (SSL_is_init_finished(ssl_.get()) && !shut_.load()) {
      // The close alert is a courtesy; a peer that reads nothing more must
      // not hold the close up.
      inner_->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(200));
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
    }
    ssl_.reset();
    inner_->Close();
  }

  void CloseWrite() override {
    std::lock_guard lock(mu_);
    if (!ssl_ || !SSL_is_init_finished(ssl_.get())) return;
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    inner_->CloseWrite();
  }

  void Shutdown() override {
    shut_.store(true);
    inner_->Shutdown();
  }

  void SetReadDeadline(Deadline d) override {
    read_deadline_ = d;
    if (fd_ < 0) inner_->SetReadDeadline(d);
  }
  void SetWriteDeadline(Deadline d) override {
    write_deadline_ = d;
    inner_->SetWriteDeadline(d);
  }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  // The socket's, so the server notices a client that hangs up while a
  // handler waits; all bytes still go through TLS.
  int Fd() const override { return fd_; }

 private:
  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillon conn");
      BIO_meth_set_read_ex(m, [](BIO* b, char* buf, size_t n, size_t* got) -> int {
        return static_cast<OpenSSLConn*>(BIO_get_data(b))->BioRead(b, buf, n, got);
      });
      BIO_meth_set_write_ex(m, [](BIO* b, const char* buf, size_t n, size_t* wrote) -> int {
        return static_cast<OpenSSLConn*>(BIO_get_data(b))->BioWrite(b, buf, n, wrote);
      });
      BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
      return m;
    }();
    return method;
  }

  // Called under mu_ from inside OpenSSL.
  int BioRead(BIO* b, char* buf, size_t n, size_t* got) {
    BIO_clear_retry_flags(b);
    if (buffered_off_ < buffered_.size()) {
      size_t take = std::min(n, buffered_.size() - buffered_off_);
      std::memcpy(buf, buffered_.data() + buffered_off_, take);
      buffered_off_ += take;
      if (buffered_off_ == buffered_.size()) std::string().swap(buffered_);
      if (buffered_.empty()) buffered_off_ = 0;
      *got = take;
      return 1;
    }
    auto r = inner_->Read(buf, n);
    if (!r) {
      if (fd_ >= 0 && base::Is(r.error(), ErrTimeout()) && !shut_.load()) {
        BIO_set_retry_read(b);
        return 0;
      }
      bio_error_ = r.error();
      return 0;
    }
    if (*r == 0) {
      bio_eof_ = true;
      return 0;
    }
    *got = *r;
    return 1;
  }

  int BioWrite(BIO* b, const char* buf, size_t n, size_t* wrote) {
    BIO_clear_retry_flags(b);
    if (fd_ < 0) {
      if (auto st = inner_->Write(std::string_view(buf, n)); !st) {
        bio_error_ = st.error();
        return 0;
      }
      *wrote = n;
      return 1;
    }
    while (true) {
      ssize_t sent = ::send(fd_, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) {
        *wrote = static_cast<size_t>(sent);
        return 1;
      }
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && !shut_.load()) {
        BIO_set_retry_write(b);
        return 0;
      }
      bio_error_ = shut_.load() ? ErrClosed() : base::ErrnoError("write", errno);
      return 0;
    }
  }

  base::Error Failure(std::string_view what, int err) {
    if (bio_error_) return *bio_error_;
    if (shut_.load()) return ErrClosed();
    if (err == SSL_ERROR_SYSCALL && bio_eof_) return base::Error::New(std::string(what) + ": unexpected EOF");
    return base::Error::New(std::string(what) + ": " + OpenSSLError("connection error"));
  }

  base::Status Wait(int events, const Deadline& d) {
    while (true) {
      if (shut_.load()) return base::Fail(ErrClosed());
      pollfd p{fd_, static_cast<short>(events), 0};
      int n = ::poll(&p, 1, WaitTimeout(d));
      if (n > 0) return base::Ok();
      if (n == 0) return base::Fail(ErrTimeout());
      if (errno != EINTR) return base::Fail(base::ErrnoError("poll", errno));
    }
  }

  mutable std::mutex mu_;
  std::unique_ptr<Conn> inner_;
  std::string buffered_;
  size_t buffered_off_ = 0;
  int fd_;
  SSLPtr ssl_;
  std::optional<base::Error> bio_error_;
  bool bio_eof_ = false;
  std::atomic<bool> shut_{false};
  Deadline read_deadline_;
  Deadline write_deadline_;
};

}  // namespace

base::Result<std::shared_ptr<const TLSServerConfig>> NewTLSServerConfig(const TLSCertificate& cert) {
  ERR_clear_error();
  SSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return base::Fail("tls: " + OpenSSLError("cannot make a context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  BioPtr chain = MemoryBio(cert.chain_pem);
  X509Ptr leaf(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr));
  if (!leaf) return base::Fail("tls: no certificate in the chain: " + OpenSSLError("no PEM block"));
  if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) return base::Fail("tls: " + OpenSSLError("bad certificate"));
  while (X509* next = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx.get(), next) != 1) {
      X509_free(next);
      return base::Fail("tls: " + OpenSSLError("bad chain certificate"));
    }
  }
  ERR_clear_error();  // the end of the chain reads as an error
  BioPtr key_bio = MemoryBio(cert.key_pem);
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return base::Fail("tls: no private key: " + OpenSSLError("no PEM block"));
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    return base::Fail("tls: the key does not match the certificate: " + OpenSSLError("mismatch"));
  }
  auto out = std::make_shared<TLSServerConfig>();
  out->ctx = std::move(ctx);
  return std::shared_ptr<const TLSServerConfig>(std::move(out));
}

base::Result<std::shared_ptr<const TLSClientConfig>> NewTLSClientConfig(std::string_view ca_file, bool verify) {
  ERR_clear_error();
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::Fail("tls: " + OpenSSLError("cannot make a context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return base::Fail("tls: cannot load the system's roots: " + OpenSSLError("load failed"));
    }
    if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx.get(), std::string(ca_file).c_str(), nullptr) != 1) {
      return base::Fail("tls: cannot load trusted roots: " + OpenSSLError("load failed"));
    }
  }
  auto out = std::make_shared<TLSClientConfig>();
  out->ctx = std::move(ctx);
  return std::shared_ptr<const TLSClientConfig>(std::move(out));
}

std::unique_ptr<TLSConn> NewTLSServerConn(std::unique_ptr<Conn> inner, std::string buffered,
                                          std::shared_ptr<const TLSServerConfig> config) {
  return std::make_unique<OpenSSLConn>(std::move(inner), std::move(buffered), config->ctx.get(), true, "");
}

std::unique_ptr<TLSConn> NewTLSClientConn(std::unique_ptr<Conn> inner, std::string server_name,
                                          std::shared_ptr<const TLSClientConfig> config) {
  return std::make_unique<OpenSSLConn>(std::move(inner), std::string(), config->ctx.get(), false,
                                       std::move(server_name));
}

}  // namespace quillon::httpx
