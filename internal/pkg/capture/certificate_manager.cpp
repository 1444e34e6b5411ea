#include "internal/pkg/capture/certificate_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "common/base/file.h"
#include "common/base/format.h"
#include "common/base/random.h"
#include "common/base/strings.h"
#include "internal/pkg/capture/trust_store.h"
#include "internal/pkg/capture/x509_util.h"

namespace quillon::capture {
namespace fs = std::filesystem;
using x509::CertPtr;
using x509::PkeyPtr;

namespace {

constexpr std::string_view kCAOrganization = "Quillon";
constexpr size_t kMaxHostLength = 253;

// The CA as held in memory; immutable once made, so host certificates are
// signed from it without the manager's lock.
struct CA {
  PkeyPtr key;
  CertPtr cert;
  std::string pem;
  std::string der;
};
using CAPtr = std::shared_ptr<const CA>;

// A host that may get a certificate: the name its files and cache entry use,
// the subject common name, and the alternative name (an IP address's bytes,
// or a DNS name).
struct HostName {
  std::string key;
  std::string common_name;
  std::string ip;  // 4 or 16 bytes; empty for a DNS name
  std::string dns;
};

base::Error InvalidHost(std::string_view host) {
  return base::WrapWith(base::Sprintf("invalid host name %q", host), ErrInvalidHostname());
}

bool ParseIP(const std::string& text, std::string& bytes, std::string& canonical) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    bytes.assign(reinterpret_cast<char*>(buf), 4);
    canonical = inet_ntop(AF_INET, buf, out, sizeof out);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    bytes.assign(reinterpret_cast<char*>(buf), 16);
    canonical = inet_ntop(AF_INET6, buf, out, sizeof out);
    return true;
  }
  return false;
}

// A CONNECT host is outside input: only a DNS name of the usual characters
// or an IP literal gets a certificate, so the name never leaves domainRoot
// (no "/" or NUL reaches a path) and never makes a malformed certificate.
base::Result<HostName> ParseHost(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxHostLength + 2) return base::Fail(InvalidHost(raw));
  for (unsigned char c : raw) {
    if (c < 0x20 || c >= 0x7f) return base::Fail(InvalidHost(raw));
  }
  std::string trimmed(raw);
  size_t b = trimmed.find_first_not_of("[]");
  size_t e = trimmed.find_last_not_of("[]");
  trimmed = b == std::string::npos ? std::string() : trimmed.substr(b, e - b + 1);
  HostName h;
  std::string canonical;
  if (ParseIP(trimmed, h.ip, canonical)) {
    // IPv6 files are named from the canonical text with ":" as "_" (what the
    // plain normalisation gives for a canonical literal); the certificate
    // carries the address itself.
    h.key = NormalizeHostname(canonical);
    h.common_name = canonical;
    return h;
  }
  // A DNS name: labels of letters, digits and inner hyphens, joined by
  // dots. Anything else ("x*y?", "-rf", "a_b", "a/b") is no host name and
  // gets no certificate; the proxy tunnels it.
  h.key = NormalizeHostname(raw);
  if (h.key.empty() || h.key.size() > kMaxHostLength || h.key != base::ToLower(std::string(raw))) {
    return base::Fail(InvalidHost(raw));
  }
  size_t label = 0;
  char prev = '.';
  for (char c : h.key) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c == '.') {
      if (label == 0 || prev == '-') return base::Fail(InvalidHost(raw));
      label = 0;
    } else if (alnum || (c == '-' && label > 0)) {
      if (++label > 63) return base::Fail(InvalidHost(raw));
    } else {
      return base::Fail(InvalidHost(raw));
    }
    prev = c;
  }
  if (label == 0 || prev == '-') return base::Fail(InvalidHost(raw));
  h.common_name = h.key;
  h.dns = h.key;
  return h;
}

base::Error OpenSSLError(std::string_view what) {
  return base::Error::New(std::string(what) + ": " + x509::LastError());
}

base::Status SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (auto st = base::RandomBytes(bytes); !st) return base::Fail(base::Wrap(st.error(), "random serial"));
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(bytes, sizeof bytes, nullptr), BN_free);
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
    return base::Fail(OpenSSLError("random serial"));
  }
  return base::Ok();
}

// now plus the given calendar years (29 February lands on 1 March).
time_t AddYears(time_t now, int years) {
  struct tm t {};
  gmtime_r(&now, &t);
  t.tm_year += years;
  return timegm(&t);
}

base::Status SetValidity(X509* cert, int years) {
  time_t now = time(nullptr);
  if (ASN1_TIME_set(X509_getm_notBefore(cert), now - 3600) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert), AddYears(now, years)) == nullptr) {
    return base::Fail(OpenSSLError("certificate validity"));
  }
  return base::Ok();
}

base::Status AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return base::Fail(OpenSSLError("certificate extension"));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return base::Fail(OpenSSLError("certificate extension"));
  return base::Ok();
}

base::Status AddName(X509_NAME* name, int nid, std::string_view value) {
  if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return base::Fail(OpenSSLError("certificate name"));
  }
  return base::Ok();
}

#define QUILLON_TRY(expr)                                                             \
  do {                                                                                \
    if (auto try_status = (expr); !try_status) return base::Fail(try_status.error()); \
  } while (0)

base::Result<CertPtr> MakeCACertificate(EVP_PKEY* key) {
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return base::Fail(OpenSSLError("new certificate"));
  QUILLON_TRY(SetRandomSerial(cert.get()));
  QUILLON_TRY(SetValidity(cert.get(), 10));
  X509_NAME* name = X509_get_subject_name(cert.get());
  QUILLON_TRY(AddName(name, NID_organizationName, kCAOrganization));
  QUILLON_TRY(AddName(name, NID_commonName, kCACommonName));
  if (X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    return base::Fail(OpenSSLError("new certificate"));
  }
  QUILLON_TRY(AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign"));
  QUILLON_TRY(AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:2"));
  QUILLON_TRY(AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash"));
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return base::Fail(OpenSSLError("sign certificate"));
  return cert;
}

base::Status AddAltName(X509* cert, const HostName& host) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  bool ok = names != nullptr && gn != nullptr;
  if (ok) {
    ASN1_STRING* value = host.ip.empty() ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    const std::string& bytes = host.ip.empty() ? host.dns : host.ip;
    ok = value != nullptr && ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size())) == 1;
    if (ok) {
      GENERAL_NAME_set0_value(gn, host.ip.empty() ? GEN_DNS : GEN_IPADD, value);
      ok = sk_GENERAL_NAME_push(names, gn) > 0;
      if (ok) gn = nullptr;
    } else if (value != nullptr) {
      ASN1_STRING_free(value);
    }
  }
  // Without a common name the alternative name is the only identity and must
  // be critical.
  bool critical = host.common_name.size() > 64;
  ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, critical ? 1 : 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAME_free(gn);
  GENERAL_NAMES_free(names);
  if (!ok) return base::Fail(OpenSSLError("subject alternative name"));
  return base::Ok();
}

base::Result<CertPtr> MakeHostCertificate(const HostName& host, EVP_PKEY* key, const CA& ca) {
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return base::Fail(OpenSSLError("new certificate"));
  QUILLON_TRY(SetRandomSerial(cert.get()));
  QUILLON_TRY(SetValidity(cert.get(), 2));
  // A common name is at most 64 characters; longer names live in the
  // alternative name alone.
  if (host.common_name.size() <= 64)
    QUILLON_TRY(AddName(X509_get_subject_name(cert.get()), NID_commonName, host.common_name));
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get())) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return base::Fail(OpenSSLError("new certificate"));
  }
  QUILLON_TRY(AddAltName(cert.get(), host));
  QUILLON_TRY(AddExtension(cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"));
  QUILLON_TRY(AddExtension(cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth"));
  QUILLON_TRY(AddExtension(cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid"));
  if (X509_sign(cert.get(), ca.key.get(), EVP_sha256()) <= 0) return base::Fail(OpenSSLError("sign certificate"));
  return cert;
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return base::Fail(base::ErrnoError("read " + path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > (1 << 20)) break;  // no certificate file is this big
  }
  close(fd);
  return data;
}

base::Status MakePrivateDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::ErrnoError("mkdir " + dir, ec.value()));
  if (chmod(dir.c_str(), 0700) != 0) return base::Fail(base::ErrnoError("chmod " + dir, errno));
  return base::Ok();
}

HostCertificatePtr Ready(const std::string& key, const std::string& leaf_pem, const std::string& key_pem,
                         const CA& ca) {
  auto out = std::make_shared<HostCertificate>();
  out->Host = key;
  out->LeafPEM = leaf_pem;
  out->CAPEM = ca.pem;
  out->ChainPEM = leaf_pem + ca.pem;
  out->KeyPEM = key_pem;
  return out;
}

}  // namespace

const base::Error& ErrInvalidHostname() {
  static const base::Error err = base::Error::Sentinel("invalid host name");
  return err;
}

std::string NormalizeHostname(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (char c : host) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  size_t b = out.find_first_not_of("[]");
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of("[]");
  out = out.substr(b, e - b + 1);
  for (char& c : out) {
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

base::Result<std::string> HostCertificateName(std::string_view hostname) {
  auto host = ParseHost(hostname);
  if (!host) return base::Fail(host.error());
  return host->key;
}

base::OrderedJson ToJson(const CertificateStatus& status) {
  base::OrderedJson j;
  j["available"] = status.Available;
  j["trusted"] = status.Trusted;
  if (!status.CAPath.empty()) j["caPath"] = status.CAPath;
  if (!status.Error.empty()) j["error"] = status.Error;
  if (!status.Stores.empty()) j["stores"] = status.Stores;
  return j;
}

struct CertificateManager::Impl {
  std::string root, domain_root, ca_key_path, ca_cert_path;
  std::shared_ptr<CertificateTrustStore> trust;

  std::mutex install_mu;  // one installation or removal at a time; taken before mu
  std::mutex mu;
  CAPtr ca;
  HostCertificateLimits limits;
  // Host certificates in memory, each with the tick of its last use; the
  // least recently used goes once there are more than limits.InMemory.
  struct Cached {
    HostCertificatePtr cert;
    uint64_t used = 0;
  };
  std::map<std::string, Cached> cache;
  uint64_t tick = 0;
  std::mutex prune_mu;  // one pruning of the host files at a time
  // Hosts whose certificate is being read or made, so that concurrent first
  // requests wait for one result instead of making one key each.
  std::map<std::string, std::shared_future<base::Result<HostCertificatePtr>>> pending;
  std::optional<CertificateStatus> status;
  uint64_t status_generation = 0;
  std::vector<std::string> stores;

  // Caller holds mu.
  HostCertificatePtr CachedLocked(const std::string& key) {
    auto it = cache.find(key);
    if (it == cache.end()) return nullptr;
    it->second.used = ++tick;
    return it->second.cert;
  }

  // Caller holds mu.
  void CacheLocked(const std::string& key, HostCertificatePtr cert) {
    cache[key] = Cached{std::move(cert), ++tick};
    while (cache.size() > std::max<size_t>(limits.InMemory, 1)) {
      auto oldest = cache.begin();
      for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->second.used < oldest->second.used) oldest = it;
      }
      cache.erase(oldest);
    }
  }

  // Keeps the files of at most limits.OnDisk hosts: those used longest ago
  // (by the time of their files, renewed on each use from disk) go, both
  // files of a host together. keep is never removed.
  void PruneHostFiles(const std::string& keep, size_t on_disk) {
    std::lock_guard lock(prune_mu);
    std::vector<std::pair<fs::file_time_type, std::string>> hosts;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(domain_root, ec)) {
      if (e.path().extension() != ".crt") continue;
      std::error_code ec2;
      auto when = e.last_write_time(ec2);
      if (ec2) continue;
      hosts.emplace_back(when, e.path().stem().string());
    }
    if (hosts.size() <= on_disk) return;
    std::sort(hosts.begin(), hosts.end());
    size_t extra = hosts.size() - on_disk;
    for (const auto& [when, host] : hosts) {
      if (extra == 0) break;
      if (host == keep) continue;
      unlink(CertPath(host).c_str());
      unlink(KeyPath(host).c_str());
      --extra;
    }
  }

  // Caller holds mu.
  base::Result<CAPtr> EnsureCA() {
    if (ca) return ca;
    QUILLON_TRY(MakePrivateDir(root));
    QUILLON_TRY(MakePrivateDir(domain_root));
    if (auto read = ReadCA()) {
      ca = *read;
      return ca;
    }
    auto made = MakeCA();
    if (!made) return made;
    ca = *made;
    status.reset();
    return ca;
  }

  base::Result<CAPtr> ReadCA() const {
    auto key_pem = ReadFile(ca_key_path);
    if (!key_pem) return base::Fail(key_pem.error());
    auto cert_pem = ReadFile(ca_cert_path);
    if (!cert_pem) return base::Fail(cert_pem.error());
    if (x509::DecodePemBlocks(*key_pem, 1).empty()) return base::Fail("invalid CA key PEM");
    auto key = x509::ParseRSAPrivateKey(*key_pem);
    if (!key) return base::Fail(key.error());
    auto blocks = x509::DecodePemBlocks(*cert_pem, 1);
    if (blocks.empty()) return base::Fail("invalid CA certificate PEM");
    auto cert = x509::ParseCertificateDER(blocks[0].der);
    if (!cert) return base::Fail(cert.error());
    if ((X509_get_extension_flags(cert->get()) & EXFLAG_CA) == 0) return base::Fail("certificate is not a CA");
    // A key that does not belong to the certificate could sign nothing that
    // verifies; it counts as damaged like any other unusable pair.
    if (X509_check_private_key(cert->get(), key->get()) != 1) {
      x509::LastError();
      return base::Fail("CA key does not match the CA certificate");
    }
    auto out = std::make_shared<CA>();
    out->der = x509::CertificateDER(cert->get());
    out->pem = x509::CertificatePEM(cert->get());
    out->key = std::move(*key);
    out->cert = std::move(*cert);
    return CAPtr(out);
  }

  base::Result<CAPtr> MakeCA() const {
    auto key = x509::GenerateRSAKey();
    if (!key) return base::Fail(key.error());
    auto cert = MakeCACertificate(key->get());
    if (!cert) return base::Fail(cert.error());
    std::string key_pem = x509::PrivateKeyPEM(key->get());
    std::string cert_pem = x509::CertificatePEM(cert->get());
    if (key_pem.empty() || cert_pem.empty()) return base::Fail(OpenSSLError("encode CA"));
    QUILLON_TRY(base::WriteFileAtomic(ca_key_path, key_pem, 0600));
    QUILLON_TRY(base::WriteFileAtomic(ca_cert_path, cert_pem, 0644));
    auto parsed = x509::ParseCertificatePEM(cert_pem);
    if (!parsed) return base::Fail(parsed.error());
    auto out = std::make_shared<CA>();
    out->der = x509::CertificateDER(parsed->get());
    out->pem = cert_pem;
    out->key = std::move(*key);
    out->cert = std::move(*parsed);
    return CAPtr(out);
  }

  std::string KeyPath(const std::string& host) const { return domain_root + "/" + host + ".key"; }
  std::string CertPath(const std::string& host) const { return domain_root + "/" + host + ".crt"; }

  // The host's files when they hold a pair that verifies for the host
  // against the current CA.
  HostCertificatePtr ReadUsable(const HostName& host, const CA& ca) const {
    auto key_pem = ReadFile(KeyPath(host.key));
    auto cert_pem = ReadFile(CertPath(host.key));
    if (!key_pem || !cert_pem) return nullptr;
    auto key = x509::ParseRSAPrivateKey(*key_pem);
    auto cert = x509::ParseCertificatePEM(*cert_pem);
    if (!key || !cert) return nullptr;
    if (X509_check_private_key(cert->get(), key->get()) != 1) {
      x509::LastError();
      return nullptr;
    }
    std::string verify_name = host.ip.empty() ? host.key : host.common_name;
    if (!x509::VerifyWithRoot(cert->get(), ca.cert.get(), verify_name)) return nullptr;
    // A use keeps the host among the ones whose files are kept.
    utimensat(AT_FDCWD, CertPath(host.key).c_str(), nullptr, 0);
    return Ready(host.key, x509::CertificatePEM(cert->get()), x509::PrivateKeyPEM(key->get()), ca);
  }

  base::Result<HostCertificatePtr> MakeHost(const HostName& host, const CA& ca) const {
    auto key = x509::GenerateRSAKey();
    if (!key) return base::Fail(key.error());
    auto cert = MakeHostCertificate(host, key->get(), ca);
    if (!cert) return base::Fail(cert.error());
    std::string key_pem = x509::PrivateKeyPEM(key->get());
    std::string cert_pem = x509::CertificatePEM(cert->get());
    if (key_pem.empty() || cert_pem.empty()) return base::Fail(OpenSSLError("encode host certificate"));
    QUILLON_TRY(MakePrivateDir(domain_root));
    QUILLON_TRY(base::WriteFileAtomic(KeyPath(host.key), key_pem, 0600));
    QUILLON_TRY(base::WriteFileAtomic(CertPath(host.key), cert_pem, 0644));
    return Ready(host.key, cert_pem, key_pem, ca);
  }

  // Computes and stores a fresh status. Called with lock (on mu) held;
  // releases it while trust is judged (a probe key, and platform tools such
  // as certutil), so certificate requests and stored-status queries go on
  // meanwhile. The last computation started is the one stored.
  CertificateStatus ComputeStatus(std::unique_lock<std::mutex>& lock) {
    CertificateStatus s;
    s.CAPath = ca_cert_path;
    s.Stores = stores;
    auto held = EnsureCA();
    if (!held) {
      s.Error = held.error().Message();
      status = s;
      ++status_generation;
      return s;
    }
    CAPtr judged = *held;
    uint64_t generation = ++status_generation;
    lock.unlock();
    s.Available = true;
    s.Trusted = IsTrusted(*judged);
    lock.lock();
    if (generation == status_generation && ca == judged) status = s;
    return s;
  }

  bool IsTrusted(const CA& held) const {
    if (!trust) return false;
    HostName probe{std::string(kTrustProbeHost), std::string(kTrustProbeHost), "", std::string(kTrustProbeHost)};
    auto key = x509::GenerateRSAKey();
    if (!key) return false;
    auto cert = MakeHostCertificate(probe, key->get(), held);
    if (!cert) return false;
    return trust->IsTrusted(held.der, x509::CertificateDER(cert->get()));
  }
};

CertificateManager::CertificateManager(std::string root)
    : CertificateManager(root, NewPlatformTrustStore(DefaultPlatformTrustConfig())) {}

CertificateManager::CertificateManager(std::string root, std::shared_ptr<CertificateTrustStore> trust)
    : impl_(std::make_unique<Impl>()) {
  impl_->root = root;
  impl_->domain_root = (fs::path(root) / "domains").string();
  impl_->ca_key_path = (fs::path(root) / "quillon-app-capture-ca.key").string();
  impl_->ca_cert_path = (fs::path(root) / "quillon-app-capture-ca.crt").string();
  impl_->trust = std::move(trust);
}

CertificateManager::~CertificateManager() = default;

void CertificateManager::SetHostLimits(HostCertificateLimits limits) {
  std::lock_guard lock(impl_->mu);
  impl_->limits = limits;
}

CertificateStatus CertificateManager::Status(bool refresh) {
  std::unique_lock lock(impl_->mu);
  if (impl_->status && !refresh) return *impl_->status;
  return impl_->ComputeStatus(lock);
}

CertificateInstallResult CertificateManager::Install() {
  std::lock_guard install(impl_->install_mu);
  std::unique_lock lock(impl_->mu);
  if (auto held = impl_->EnsureCA(); !held) {
    CertificateStatus s;
    s.CAPath = impl_->ca_cert_path;
    s.Error = held.error().Message();
    return {s, held.error()};
  }
  std::string path = impl_->ca_cert_path;
  lock.unlock();
  auto installed =
      impl_->trust ? impl_->trust->Install(path) : base::Result<std::vector<std::string>>(base::Fail("no trust store"));
  lock.lock();
  if (installed) impl_->stores = *installed;
  impl_->status.reset();
  CertificateStatus s = impl_->ComputeStatus(lock);
  if (s.Trusted) return {s, std::nullopt};
  base::Error err = installed ? base::Error::New("certificate was installed, but explicit trust could not be verified")
                              : installed.error();
  s.Error = err.Message();
  impl_->status = s;
  return {s, err};
}

CertificateInstallResult CertificateManager::Uninstall() {
  std::lock_guard install(impl_->install_mu);
  std::string path = impl_->ca_cert_path;
  auto removed = impl_->trust ? impl_->trust->Uninstall(path)
                              : base::Result<std::vector<std::string>>(base::Fail("no trust store"));
  std::unique_lock lock(impl_->mu);
  impl_->stores = removed ? *removed : std::vector<std::string>{};
  impl_->status.reset();
  CertificateStatus s = impl_->ComputeStatus(lock);
  std::optional<base::Error> err;
  if (!removed) {
    err = removed.error();
  } else if (s.Trusted) {
    err = base::Error::New("certificate was removed, but the system still trusts it");
  }
  if (err) {
    s.Error = err->Message();
    impl_->status = s;
  }
  return {s, err};
}

base::Result<HostCertificatePtr> CertificateManager::GetCertificateForHost(std::string_view hostname) {
  std::unique_lock lock(impl_->mu);
  auto held = impl_->EnsureCA();
  if (!held) return base::Fail(held.error());
  CAPtr ca = *held;
  auto host = ParseHost(hostname);
  if (!host) return base::Fail(host.error());
  if (auto cached = impl_->CachedLocked(host->key)) return cached;
  if (auto it = impl_->pending.find(host->key); it != impl_->pending.end()) {
    auto waiting = it->second;
    lock.unlock();
    return waiting.get();
  }
  std::promise<base::Result<HostCertificatePtr>> promise;
  impl_->pending.emplace(host->key, promise.get_future().share());
  size_t on_disk = impl_->limits.OnDisk;
  lock.unlock();

  // Key generation runs without the lock, so first requests for different
  // hosts proceed in parallel.
  base::Result<HostCertificatePtr> result = impl_->ReadUsable(*host, *ca);
  if (!*result) {
    result = impl_->MakeHost(*host, *ca);
    if (result) impl_->PruneHostFiles(host->key, on_disk);
  }

  lock.lock();
  impl_->pending.erase(host->key);
  if (result) impl_->CacheLocked(host->key, *result);
  lock.unlock();
  promise.set_value(result);
  return result;
}

const std::string& CertificateManager::CACertPath() const { return impl_->ca_cert_path; }
const std::string& CertificateManager::CAKeyPath() const { return impl_->ca_key_path; }
const std::string& CertificateManager::Root() const { return impl_->root; }
const std::string& CertificateManager::DomainRoot() const { return impl_->domain_root; }

}  // namespace quillon::capture
