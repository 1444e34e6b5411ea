// Where the capture CA is trusted: the operating system's certificate stores.
// macOS reads and writes the login keychain and the user's trust settings
// (security, plutil), Windows the user's Root store (certutil), Linux the
// user's NSS database (Chromium and other NSS programs), every Firefox
// profile, and, for root, the system anchors (curl, wget, Python, yt-dlp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "internal/pkg/capture/command_runner.h"

namespace quillon::capture {

// The name every trust store knows the capture CA by: the CA's common name,
// used as the NSS nickname.
inline constexpr std::string_view kCACommonName = "Quillon App Capture Root CA";
// The name the trust probe certificate is made for.
inline constexpr std::string_view kTrustProbeHost = "quillon-app-capture.test";

class CertificateTrustStore {
 public:
  virtual ~CertificateTrustStore() = default;

  // Adds the CA certificate file (PEM) to the user's trust stores. Answers
  // the names of the stores updated; a store that is absent is skipped, one
  // that fails is named in the error.
  virtual base::Result<std::vector<std::string>> Install(const std::string& cert_path) = 0;
  // Removes the CA from the stores Install adds it to; answers the stores it
  // was removed from.
  virtual base::Result<std::vector<std::string>> Uninstall(const std::string& cert_path) = 0;
  // Whether the system trusts the CA (DER) for server authentication, tested
  // with a probe leaf (DER) that the CA signed for kTrustProbeHost. Never
  // fails: any trouble is false.
  virtual bool IsTrusted(std::string_view ca_der, std::string_view probe_der) = 0;
};

// Locations the Linux stores use. Everything comes from here, so tests run
// the real tools on temporary stores.
struct LinuxTrustSettings {
  // The user's home; empty: looked up when needed.
  std::string Home;
  // NSS database folder; empty: Home/.pki/nssdb (made when missing).
  std::string NSSDatabase;
  // Folder holding Firefox profiles; empty: Home/.mozilla/firefox. Profiles
  // are its sub-folders holding a cert9.db.
  std::string FirefoxProfiles;
  // Whether to use the system anchors (set when the engine runs as root).
  bool SystemAnchors = false;
  // Folder the CA file is copied to, and the command that rebuilds the
  // anchors bundle from it (program first).
  std::string AnchorsDir = "/usr/local/share/ca-certificates";
  std::vector<std::string> UpdateAnchorsCommand = {"update-ca-certificates"};
  // Where OpenSSL's default trust is read from when judging trust; empty:
  // OpenSSL's defaults (SSL_CERT_FILE / SSL_CERT_DIR honoured).
  std::string OpenSSLCAFile;
  std::string OpenSSLCADir;
  // The NSS tool (Debian's libnss3-tools).
  std::string CertUtil = "certutil";
};

// The system-dependent pieces, each replaceable.
struct PlatformTrustConfig {
  // "darwin", "windows", "linux", or another system (never trusted, no
  // automatic installation).
  std::string GOOS;
  CommandRunner Run;
  std::function<base::Result<std::string>()> UserHomeDir;
  // Creates an empty file in dir from a pattern with one "*" and answers its
  // path.
  std::function<base::Result<std::string>(const std::string& dir, const std::string& pattern)> CreateTempFile;
  // Verifies probe (DER) against the system's trusted roots for
  // kTrustProbeHost and server authentication (macOS and Windows step).
  std::function<bool(std::string_view ca_der, std::string_view probe_der)> VerifySystem;
  LinuxTrustSettings Linux;
};

// The product's configuration for the running system: RunCommand, the
// account's home, the system temporary folder, OpenSSL's default roots, and
// SystemAnchors set when running as root.
PlatformTrustConfig DefaultPlatformTrustConfig();
std::shared_ptr<CertificateTrustStore> NewPlatformTrustStore(PlatformTrustConfig config);

}  // namespace quillon::capture
