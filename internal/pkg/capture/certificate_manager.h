// The capture certificate authority: one CA key and certificate kept in
// files, one certificate per intercepted host (memory first, disk second,
// made fresh otherwise), installation of the CA into the user's trust stores
// and the answer whether the system trusts it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"

namespace quillon::capture {

class CertificateTrustStore;

struct CertificateStatus {
  bool Available = false;  // the CA exists and can be used
  bool Trusted = false;    // the system trusts the CA for server authentication
  std::string CAPath;      // path of the CA certificate file
  std::string Error;       // text of the last failure
  // The stores the last installation added the CA to (or the last removal
  // took it from), by name, e.g. "nss:/home/u/.pki/nssdb".
  std::vector<std::string> Stores;
};

// {"available", "trusted", "caPath" (omitted when empty), "error" (omitted
// when empty), "stores" (omitted when empty)}.
base::OrderedJson ToJson(const CertificateStatus& status);
inline void to_json(base::OrderedJson& j, const CertificateStatus& status) { j = ToJson(status); }

// What a TLS server needs to present for one host. The same object is
// answered for every later request of the same host, so a TLS layer may key
// its own per-host state (an SSL_CTX) on the pointer.
struct HostCertificate {
  std::string Host;      // the normalised host name it was made for
  std::string ChainPEM;  // the host certificate followed by the CA certificate
  std::string KeyPEM;    // the host's RSA private key (PKCS #1 PEM); never log it
  std::string LeafPEM;   // the host certificate alone
  std::string CAPEM;     // the CA certificate alone
};
using HostCertificatePtr = std::shared_ptr<const HostCertificate>;

// Result of an installation or removal: the refreshed status, and the
// failure when there was one (its text is also in status.Error).
struct CertificateInstallResult {
  CertificateStatus status;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

// The host name as files and certificates name it: lower case, square
// brackets trimmed from both ends, and each of / \ : * ? " < > | replaced by
// "_".
std::string NormalizeHostname(std::string_view host);

// The name a host's certificate and files go by: NormalizeHostname of a DNS
// name, or of the canonical text of an IP literal. Fails with
// ErrInvalidHostname for a host that cannot get a certificate.
base::Result<std::string> HostCertificateName(std::string_view hostname);

// A host name that cannot get a certificate (empty, too long, control
// characters, not a DNS name or IP literal): GetCertificateForHost fails with
// an error wrapping this, and the proxy tunnels instead.
const base::Error& ErrInvalidHostname();

// How many host certificates are kept: in memory (least recently used out)
// and on disk (the files of the hosts used longest ago are removed).
struct HostCertificateLimits {
  size_t InMemory = 256;
  size_t OnDisk = 1000;
};

class CertificateManager {
 public:
  // root: the certificate directory (the capture data directory joined with
  // "certificates"). Uses the trust store of the running system. Touches no
  // file until the first Status, Install or GetCertificateForHost.
  explicit CertificateManager(std::string root);
  // With a trust store of the caller's: tests pass a fake one (or the
  // platform store over temporary locations, see LinuxTrustSettings), since
  // Install and Uninstall of the platform store change the real account's
  // stores and, for root, the system anchors.
  CertificateManager(std::string root, std::shared_ptr<CertificateTrustStore> trust);
  ~CertificateManager();
  // Set before the first certificate request.
  void SetHostLimits(HostCertificateLimits limits);
  CertificateManager(const CertificateManager&) = delete;
  CertificateManager& operator=(const CertificateManager&) = delete;

  // The stored status unless refresh is set or none exists yet; otherwise a
  // fresh one (making the CA when needed and evaluating trust, which may run
  // platform tools). Status(false).Available && Status(false).Trusted is the
  // condition for intercepting TLS.
  CertificateStatus Status(bool refresh);

  // Installs the CA into the user's trust stores and re-evaluates trust. May
  // wait for the operating system (a password dialog on macOS, up to 300 s);
  // status queries and certificate requests go on meanwhile. An installation
  // that the re-evaluation finds untrusted fails with "certificate was
  // installed, but explicit trust could not be verified".
  CertificateInstallResult Install();

  // Removes the CA from the stores Install adds it to, where the system
  // allows that without a dialog, and re-evaluates trust. The CA files stay.
  CertificateInstallResult Uninstall();

  // The certificate chain and key for a host (a CONNECT host, port already
  // split off; IP literals with or without brackets). Safe from any number of
  // threads; concurrent first requests for one host make one key.
  base::Result<HostCertificatePtr> GetCertificateForHost(std::string_view hostname);

  // Paths, fixed at construction: the CA certificate (the file a user
  // downloads to trust it by hand), the CA key, and the host certificates'
  // folder.
  const std::string& CACertPath() const;
  const std::string& CAKeyPath() const;
  const std::string& Root() const;
  const std::string& DomainRoot() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::capture
