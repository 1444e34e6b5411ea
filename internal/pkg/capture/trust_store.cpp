#include "internal/pkg/capture/trust_store.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/base/format.h"
#include "common/base/strings.h"
#include "internal/pkg/capture/darwin_trust.h"
#include "internal/pkg/capture/x509_util.h"

namespace quillon::capture {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kInstallTimeout = 300s;
constexpr auto kQueryTimeout = 5s;
constexpr auto kNSSTimeout = 30s;
constexpr auto kAnchorsTimeout = 120s;
constexpr std::string_view kSecurity = "/usr/bin/security";
constexpr std::string_view kPlutil = "/usr/bin/plutil";
constexpr std::string_view kAnchorFileName = "quillon-app-capture-ca.crt";

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The failure's output and text together, as the tools' own messages are
// recognised in either.
bool FailedWith(const procx::RunResult& r, std::string_view text) {
  if (r.ok()) return false;
  return Contains(r.output + " " + r.error->Message(), text);
}

base::Result<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::ErrnoError("open " + path, errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string CommonName(X509* cert) {
  char buf[256];
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return n > 0 ? std::string(base::TrimSpace(std::string_view(buf, static_cast<size_t>(n)))) : std::string();
}

std::string JoinLines(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

class PlatformTrustStore : public CertificateTrustStore {
 public:
  explicit PlatformTrustStore(PlatformTrustConfig config) : c_(std::move(config)) {}

  base::Result<std::vector<std::string>> Install(const std::string& cert_path) override {
    if (c_.GOOS == "darwin") {
      auto keychain = LoginKeychain();
      if (!keychain) return base::Fail(keychain.error());
      auto r = c_.Run(kInstallTimeout, std::string(kSecurity),
                      {"add-trusted-cert", "-r", "trustRoot", "-p", "ssl", "-k", *keychain, cert_path});
      if (!r.ok()) return base::Fail(*r.error);
      return std::vector<std::string>{"keychain:" + *keychain};
    }
    if (c_.GOOS == "windows") {
      auto r = c_.Run(kInstallTimeout, "certutil", {"-user", "-addstore", "Root", cert_path});
      if (!r.ok()) return base::Fail(*r.error);
      return std::vector<std::string>{"windows:user-root"};
    }
    if (c_.GOOS == "linux") return LinuxInstall(cert_path);
    return base::Fail("automatic certificate installation is not supported on this platform");
  }

  base::Result<std::vector<std::string>> Uninstall(const std::string& cert_path) override {
    if (c_.GOOS == "darwin") {
      auto keychain = LoginKeychain();
      if (!keychain) return base::Fail(keychain.error());
      auto cert = ReadCert(cert_path);
      if (!cert) return base::Fail(cert.error());
      auto r = c_.Run(kInstallTimeout, std::string(kSecurity), {"remove-trusted-cert", cert_path});
      if (!r.ok() && !FailedWith(r, "The specified item could not be found")) return base::Fail(*r.error);
      std::string fingerprint = x509::SHA1Hex(x509::CertificateDER(cert->get()));
      r = c_.Run(kQueryTimeout, std::string(kSecurity), {"delete-certificate", "-Z", fingerprint, *keychain});
      if (!r.ok() && !FailedWith(r, "could not be found")) return base::Fail(*r.error);
      return std::vector<std::string>{"keychain:" + *keychain};
    }
    if (c_.GOOS == "windows") {
      auto cert = ReadCert(cert_path);
      if (!cert) return base::Fail(cert.error());
      auto r = c_.Run(kInstallTimeout, "certutil", {"-user", "-delstore", "Root", x509::SerialHex(cert->get())});
      if (!r.ok()) return base::Fail(*r.error);
      return std::vector<std::string>{"windows:user-root"};
    }
    if (c_.GOOS == "linux") return LinuxUninstall();
    return base::Fail("automatic certificate removal is not supported on this platform");
  }

  bool IsTrusted(std::string_view ca_der, std::string_view probe_der) override {
    if (ca_der.empty() || probe_der.empty()) return false;
    if (c_.GOOS == "darwin") {
      return IsExplicitlyTrustedOnDarwin(ca_der) && c_.VerifySystem && c_.VerifySystem(ca_der, probe_der);
    }
    if (c_.GOOS == "windows") return c_.VerifySystem && c_.VerifySystem(ca_der, probe_der);
    if (c_.GOOS == "linux") return LinuxIsTrusted(ca_der, probe_der);
    return false;
  }

 private:
  base::Result<x509::CertPtr> ReadCert(const std::string& path) const {
    auto pem = ReadSmallFile(path);
    if (!pem) return base::Fail(pem.error());
    return x509::ParseCertificatePEM(*pem);
  }

  base::Result<std::string> Home() const {
    if (!c_.Linux.Home.empty() && c_.GOOS == "linux") return c_.Linux.Home;
    if (!c_.UserHomeDir) return base::Fail("no home directory look-up");
    return c_.UserHomeDir();
  }

  base::Result<std::string> LoginKeychain() const {
    auto home = Home();
    if (!home) return base::Fail(home.error());
    return (fs::path(*home) / "Library/Keychains/login.keychain-db").string();
  }

  // ---- macOS ----

  bool IsExplicitlyTrustedOnDarwin(std::string_view ca_der) {
    auto keychain = LoginKeychain();
    if (!keychain) return false;
    std::string fingerprint = x509::SHA1Hex(ca_der);
    auto decision = ReadDarwinUserTrustDecision(fingerprint);
    if (!decision || !decision->first || !decision->second) return false;
    return DarwinKeychainContains(*keychain, ca_der);
  }

  // (a record exists, it allows SSL).
  base::Result<std::pair<bool, bool>> ReadDarwinUserTrustDecision(const std::string& fingerprint) {
    if (!c_.CreateTempFile) return base::Fail("no temporary files");
    auto file = c_.CreateTempFile(fs::temp_directory_path().string(), "quillon-trust-settings-*.plist");
    if (!file) return base::Fail(file.error());
    struct Remove {
      std::string path;
      ~Remove() { unlink(path.c_str()); }
    } remove{*file};
    auto exported = c_.Run(kQueryTimeout, std::string(kSecurity), {"trust-settings-export", *file});
    if (!exported.ok()) {
      if (FailedWith(exported, "No Trust Settings were found")) return std::pair{false, false};
      return base::Fail(*exported.error);
    }
    auto record =
        c_.Run(kQueryTimeout, std::string(kPlutil), {"-extract", "trustList." + fingerprint, "xml1", "-o", "-", *file});
    if (!record.ok()) {
      if (FailedWith(record, "No value at that key path")) return std::pair{false, false};
      return base::Fail(*record.error);
    }
    auto allows = DarwinTrustRecordAllowsSSL(record.output);
    if (!allows) return base::Fail(allows.error());
    return std::pair{true, *allows};
  }

  bool DarwinKeychainContains(const std::string& keychain, std::string_view ca_der) {
    auto ca = x509::ParseCertificateDER(ca_der);
    if (!ca) return false;
    std::vector<std::string> args = {"find-certificate", "-a", "-p"};
    if (std::string cn = CommonName(ca->get()); !cn.empty()) {
      args.push_back("-c");
      args.push_back(cn);
    }
    args.push_back(keychain);
    auto r = c_.Run(kQueryTimeout, std::string(kSecurity), args);
    if (!r.ok()) return false;
    for (const auto& block : x509::DecodePemBlocks(r.output)) {
      if (block.type == "CERTIFICATE" && block.der == ca_der) return true;
    }
    return false;
  }

  // ---- Linux ----

  struct LinuxPaths {
    std::string nss;
    std::string firefox;
  };

  base::Result<LinuxPaths> Paths() const {
    LinuxPaths p{c_.Linux.NSSDatabase, c_.Linux.FirefoxProfiles};
    if (p.nss.empty() || p.firefox.empty()) {
      auto home = Home();
      if (!home) return base::Fail(home.error());
      if (p.nss.empty()) p.nss = (fs::path(*home) / ".pki/nssdb").string();
      if (p.firefox.empty()) p.firefox = (fs::path(*home) / ".mozilla/firefox").string();
    }
    return p;
  }

  std::vector<std::string> FirefoxProfiles(const std::string& root) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      std::error_code ec2;
      if (entry.is_directory(ec2) && fs::exists(entry.path() / "cert9.db", ec2)) out.push_back(entry.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  procx::RunResult CertUtil(std::vector<std::string> args) const {
    // Listing is part of judging trust, which runs under the manager's lock.
    auto timeout = args[0] == "-L" ? std::chrono::milliseconds(kQueryTimeout) : std::chrono::milliseconds(kNSSTimeout);
    procx::RunResult r = c_.Run(timeout, c_.Linux.CertUtil, args);
    if (r.error && (base::Is(*r.error, procx::ErrNotFound()) || base::Is(*r.error, base::ErrNotExist()))) {
      r.error = base::WrapWith(r.error->Message() + " (install Debian's libnss3-tools)", *r.error);
    }
    return r;
  }

  // Removes every certificate under the CA's nickname (an earlier CA that
  // was replaced included); answers how many went.
  int RemoveNickname(const std::string& db) const {
    int removed = 0;
    for (int i = 0; i < 16; ++i) {
      if (!CertUtil({"-D", "-d", "sql:" + db, "-n", std::string(kCACommonName)}).ok()) break;
      ++removed;
    }
    return removed;
  }

  base::Status AddToNSS(const std::string& db, const std::string& cert_path) const {
    RemoveNickname(db);
    auto r = CertUtil({"-A", "-d", "sql:" + db, "-n", std::string(kCACommonName), "-t", "C,,", "-i", cert_path});
    if (!r.ok()) return base::Fail(*r.error);
    return base::Ok();
  }

  base::Status EnsureNSSDatabase(const std::string& db) const {
    std::error_code ec;
    // A legacy cert8.db is upgraded by NSS itself on the first sql: access.
    if (fs::exists(fs::path(db) / "cert9.db", ec) || fs::exists(fs::path(db) / "cert8.db", ec)) return base::Ok();
    fs::create_directories(db, ec);
    if (ec) return base::Fail(base::ErrnoError("mkdir " + db, ec.value()));
    chmod(db.c_str(), 0700);
    auto r = CertUtil({"-N", "-d", "sql:" + db, "--empty-password"});
    if (!r.ok()) return base::Fail(*r.error);
    return base::Ok();
  }

  std::string AnchorPath() const { return (fs::path(c_.Linux.AnchorsDir) / kAnchorFileName).string(); }

  base::Status RunAnchorsUpdate(bool fresh) const {
    if (c_.Linux.UpdateAnchorsCommand.empty()) return base::Fail("no anchors update command");
    std::vector<std::string> args(c_.Linux.UpdateAnchorsCommand.begin() + 1, c_.Linux.UpdateAnchorsCommand.end());
    if (fresh) args.push_back("--fresh");
    auto r = c_.Run(kAnchorsTimeout, c_.Linux.UpdateAnchorsCommand[0], args);
    if (!r.ok()) return base::Fail(*r.error);
    return base::Ok();
  }

  base::Status AddToAnchors(const std::string& cert_path) const {
    auto pem = ReadSmallFile(cert_path);
    if (!pem) return base::Fail(pem.error());
    std::error_code ec;
    fs::create_directories(c_.Linux.AnchorsDir, ec);
    if (ec) return base::Fail(base::ErrnoError("mkdir " + c_.Linux.AnchorsDir, ec.value()));
    std::string tmp = AnchorPath() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << *pem;
      if (!out.flush()) return base::Fail(base::ErrnoError("write " + tmp, errno));
    }
    chmod(tmp.c_str(), 0644);
    if (rename(tmp.c_str(), AnchorPath().c_str()) != 0) {
      int err = errno;
      unlink(tmp.c_str());
      return base::Fail(base::ErrnoError("rename " + AnchorPath(), err));
    }
    return RunAnchorsUpdate(false);
  }

  base::Result<std::vector<std::string>> LinuxInstall(const std::string& cert_path) const {
    auto paths = Paths();
    if (!paths) return base::Fail(paths.error());
    std::vector<std::string> updated;
    std::vector<std::string> failed;
    auto attempt = [&](const std::string& name, const base::Status& st) {
      if (st) {
        updated.push_back(name);
      } else {
        failed.push_back(name + ": " + st.error().Message());
      }
    };
    base::Status nss = EnsureNSSDatabase(paths->nss);
    if (nss) nss = AddToNSS(paths->nss, cert_path);
    attempt("nss:" + paths->nss, nss);
    for (const auto& profile : FirefoxProfiles(paths->firefox))
      attempt("firefox:" + profile, AddToNSS(profile, cert_path));
    if (c_.Linux.SystemAnchors) attempt("anchors:" + c_.Linux.AnchorsDir, AddToAnchors(cert_path));
    if (!failed.empty()) {
      std::string text = "could not add the certificate to " + JoinLines(failed, "; ");
      if (!updated.empty()) text += " (added to " + JoinLines(updated, ", ") + ")";
      return base::Fail(text);
    }
    return updated;
  }

  base::Result<std::vector<std::string>> LinuxUninstall() const {
    auto paths = Paths();
    if (!paths) return base::Fail(paths.error());
    std::vector<std::string> removed;
    std::vector<std::string> failed;
    std::vector<std::string> dbs;
    std::error_code ec;
    if (fs::exists(fs::path(paths->nss) / "cert9.db", ec)) dbs.push_back(paths->nss);
    for (const auto& profile : FirefoxProfiles(paths->firefox)) dbs.push_back(profile);
    for (const auto& db : dbs) {
      if (RemoveNickname(db) > 0) removed.push_back((db == paths->nss ? "nss:" : "firefox:") + db);
    }
    if (c_.Linux.SystemAnchors && fs::exists(AnchorPath(), ec)) {
      if (unlink(AnchorPath().c_str()) != 0) {
        failed.push_back("anchors:" + c_.Linux.AnchorsDir + ": " +
                         base::ErrnoError("remove " + AnchorPath(), errno).Message());
      } else if (auto st = RunAnchorsUpdate(true); !st) {
        failed.push_back("anchors:" + c_.Linux.AnchorsDir + ": " + st.error().Message());
      } else {
        removed.push_back("anchors:" + c_.Linux.AnchorsDir);
      }
    }
    if (!failed.empty()) return base::Fail("could not remove the certificate from " + JoinLines(failed, "; "));
    return removed;
  }

  bool NSSTrustsForServers(const std::string& db, std::string_view ca_der) const {
    std::error_code ec;
    if (!fs::exists(fs::path(db) / "cert9.db", ec)) return false;
    auto list = CertUtil({"-L", "-d", "sql:" + db});
    if (!list.ok()) return false;
    // Lines are "<nickname>  <ssl>,<smime>,<code>"; "C" in the first field
    // is a CA trusted to issue server certificates.
    bool flagged = false;
    for (const std::string& raw : base::Split(list.output, "\n")) {
      std::string_view line = base::TrimSpace(raw);
      size_t cut = line.find_last_of(" \t");
      if (cut == std::string_view::npos) continue;
      std::string_view flags = line.substr(cut + 1);
      if (std::count(flags.begin(), flags.end(), ',') != 2) continue;
      if (base::TrimSpace(line.substr(0, cut)) != kCACommonName) continue;
      if (Contains(flags.substr(0, flags.find(',')), "C")) flagged = true;
    }
    if (!flagged) return false;
    auto shown = CertUtil({"-L", "-d", "sql:" + db, "-n", std::string(kCACommonName), "-a"});
    if (!shown.ok()) return false;
    for (const auto& block : x509::DecodePemBlocks(shown.output)) {
      if (block.der == ca_der) return true;
    }
    return false;
  }

  bool LinuxIsTrusted(std::string_view ca_der, std::string_view probe_der) const {
    auto probe = x509::ParseCertificateDER(probe_der);
    if (!probe) return false;
    if (x509::VerifyWithDefaultTrust(probe->get(), kTrustProbeHost, c_.Linux.OpenSSLCAFile, c_.Linux.OpenSSLCADir)) {
      return true;
    }
    auto paths = Paths();
    return paths && NSSTrustsForServers(paths->nss, ca_der);
  }

  PlatformTrustConfig c_;
};

}  // namespace

PlatformTrustConfig DefaultPlatformTrustConfig() {
  PlatformTrustConfig c;
  c.GOOS = RunningOS();
  c.Run = RunCommand;
  c.UserHomeDir = []() -> base::Result<std::string> {
    if (const char* home = getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
    if (struct passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr) return std::string(pw->pw_dir);
    return base::Fail("home directory is unknown");
  };
  c.CreateTempFile = [](const std::string& dir, const std::string& pattern) -> base::Result<std::string> {
    size_t star = pattern.find('*');
    std::string prefix = star == std::string::npos ? pattern : pattern.substr(0, star);
    std::string suffix = star == std::string::npos ? "" : pattern.substr(star + 1);
    std::string path = (fs::path(dir) / (prefix + "XXXXXX" + suffix)).string();
    int fd = mkstemps(path.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return base::Fail(base::ErrnoError("create temporary file", errno));
    if (close(fd) != 0) {
      int err = errno;
      unlink(path.c_str());
      return base::Fail(base::ErrnoError("close temporary file", err));
    }
    return path;
  };
  c.VerifySystem = [](std::string_view, std::string_view probe_der) {
    auto probe = x509::ParseCertificateDER(probe_der);
    return probe && x509::VerifyWithDefaultTrust(probe->get(), kTrustProbeHost, "", "");
  };
  c.Linux.SystemAnchors = geteuid() == 0;
  return c;
}

std::shared_ptr<CertificateTrustStore> NewPlatformTrustStore(PlatformTrustConfig config) {
  return std::make_shared<PlatformTrustStore>(std::move(config));
}

}  // namespace quillon::capture
