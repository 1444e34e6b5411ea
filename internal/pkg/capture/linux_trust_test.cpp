// The Linux stores with the real tools on temporary stores: Debian's
// certutil on NSS databases, update-ca-certificates on temporary anchors,
// and real clients (curl, headless Chromium) judging a local HTTPS server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/base/strings.h"
#include "common/base/temp_dir.h"
#include "common/procx/procx.h"
#include "internal/pkg/capture/certificate_manager.h"
#include "internal/pkg/capture/tls_test_server.h"
#include "internal/pkg/capture/trust_store.h"
#include "internal/pkg/capture/x509_util.h"

namespace quillon::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kHost = "media.quillon.test";

procx::RunResult Tool(std::vector<std::string> argv, std::optional<std::vector<std::string>> env = std::nullopt,
                      std::chrono::milliseconds timeout = 60s) {
  std::string name = argv[0];
  argv.erase(argv.begin());
  return procx::RunCommand(timeout, procx::Command{name, argv, {}, std::move(env)});
}

bool HaveProgram(const std::string& name) { return Tool({"sh", "-c", "command -v " + name}).ok(); }

// Temporary homes and anchors; nothing outside tmp is read or written.
struct LinuxStores {
  quillon::testing::TempDir tmp;
  std::string home = tmp / "home";
  std::string nssdb = home + "/.pki/nssdb";
  std::string profile = home + "/.mozilla/firefox/abcd1234.default-release";
  std::string anchors = tmp / "anchors";
  std::string bundle = anchors + "/etc/ca-certificates.crt";

  LinuxTrustSettings Settings(bool system_anchors) const {
    LinuxTrustSettings s;
    s.Home = home;
    s.SystemAnchors = system_anchors;
    s.AnchorsDir = anchors + "/local";
    s.UpdateAnchorsCommand = {"update-ca-certificates",
                              "--certsconf",
                              anchors + "/ca-certificates.conf",
                              "--certsdir",
                              anchors + "/share",
                              "--localcertsdir",
                              anchors + "/local",
                              "--etccertsdir",
                              anchors + "/etc",
                              "--hooksdir",
                              anchors + "/hooks"};
    s.OpenSSLCAFile = bundle;
    return s;
  }

  LinuxStores() {
    for (const char* d : {"/share", "/local", "/etc", "/hooks"}) fs::create_directories(anchors + d);
    // One distribution CA of its own, as every real anchors folder has.
    Tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", tmp / "other.key", "-out",
          anchors + "/share/other-root.crt", "-subj", "/CN=Other Root", "-days", "2"});
    std::ofstream(anchors + "/ca-certificates.conf") << "other-root.crt\n";
    fs::create_directories(profile);
  }

  std::shared_ptr<CertificateTrustStore> Store(bool system_anchors) const {
    PlatformTrustConfig c = DefaultPlatformTrustConfig();
    c.GOOS = "linux";
    c.UserHomeDir = []() -> base::Result<std::string> { return base::Fail("the real home must not be used"); };
    c.Linux = Settings(system_anchors);
    return NewPlatformTrustStore(c);
  }

  std::string NSSList(const std::string& db) const { return Tool({"certutil", "-L", "-d", "sql:" + db}).output; }

  // DER of every certificate under the CA's nickname.
  std::vector<std::string> NSSCertificates(const std::string& db) const {
    auto r = Tool({"certutil", "-L", "-d", "sql:" + db, "-n", std::string(kCACommonName), "-a"});
    std::vector<std::string> out;
    if (!r.ok()) return out;
    for (const auto& b : x509::DecodePemBlocks(r.output)) out.push_back(b.der);
    return out;
  }
};

std::string CADer(const CertificateManager& m) {
  std::ifstream in(m.CACertPath());
  std::stringstream ss;
  ss << in.rdbuf();
  auto blocks = x509::DecodePemBlocks(ss.str());
  return blocks.empty() ? std::string() : blocks[0].der;
}

procx::RunResult Curl(const LinuxStores& s, int port) {
  std::string url = "https://" + std::string(kHost) + ":" + std::to_string(port) + "/";
  return Tool({"curl", "-sS", "--max-time", "20", "--noproxy", "*", "--cacert", s.bundle, "--resolve",
               std::string(kHost) + ":" + std::to_string(port) + ":127.0.0.1", url});
}

// Loads the page in headless Chromium with HOME at the temporary home, so
// its NSS database is the one under test. Every other name resolves nowhere.
procx::RunResult Chromium(const LinuxStores& s, int port, const std::string& profile_dir) {
  std::vector<std::string> env = {"HOME=" + s.home, "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + s.home + "/.config",
                                  "XDG_CACHE_HOME=" + s.home + "/.cache", "XDG_RUNTIME_DIR=" + s.tmp.path()};
  std::string url = "https://" + std::string(kHost) + ":" + std::to_string(port) + "/";
  return Tool({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-proxy-server",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--disable-dev-shm-usage", "--user-data-dir=" + profile_dir,
               "--host-resolver-rules=MAP " + std::string(kHost) + " 127.0.0.1, MAP * ~NOTFOUND", "--dump-dom", url},
              env, 90s);
}

TEST(LinuxTrustStoreTest, NSSAndFirefoxInstallTrustAndRemoval) {
  if (!HaveProgram("certutil")) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
  LinuxStores s;
  ASSERT_TRUE(Tool({"certutil", "-N", "-d", "sql:" + s.profile, "--empty-password"}).ok());
  CertificateManager m(s.tmp / "certificates", s.Store(false));
  EXPECT_FALSE(m.Status(true).Trusted);
  EXPECT_FALSE(fs::exists(s.nssdb)) << "judging trust creates no database";

  CertificateInstallResult r = m.Install();
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_TRUE(r.status.Trusted);
  EXPECT_EQ(r.status.Stores, (std::vector<std::string>{"nss:" + s.nssdb, "firefox:" + s.profile}));
  for (const std::string& db : {s.nssdb, s.profile}) {
    SCOPED_TRACE(db);
    EXPECT_NE(s.NSSList(db).find("C,,"), std::string::npos) << s.NSSList(db);
    EXPECT_EQ(s.NSSCertificates(db), std::vector<std::string>{CADer(m)});
  }

  // The trust flag is what counts, not the presence of the certificate.
  ASSERT_TRUE(Tool({"certutil", "-M", "-d", "sql:" + s.nssdb, "-n", std::string(kCACommonName), "-t", "c,,"}).ok());
  EXPECT_FALSE(m.Status(true).Trusted);

  // A CA replaced because its files were damaged leaves the stores when the
  // new one is added.
  std::string old_der = CADer(m);
  std::ofstream(m.CAKeyPath(), std::ios::trunc) << "damaged";
  CertificateManager replaced(s.tmp / "certificates", s.Store(false));
  ASSERT_TRUE(replaced.Install().ok());
  ASSERT_NE(CADer(replaced), old_der);
  EXPECT_EQ(s.NSSCertificates(s.nssdb), std::vector<std::string>{CADer(replaced)});
  EXPECT_EQ(s.NSSCertificates(s.profile), std::vector<std::string>{CADer(replaced)});

  CertificateInstallResult removed = replaced.Uninstall();
  ASSERT_TRUE(removed.ok()) << removed.error->Message();
  EXPECT_FALSE(removed.status.Trusted);
  EXPECT_EQ(removed.status.Stores, (std::vector<std::string>{"nss:" + s.nssdb, "firefox:" + s.profile}));
  EXPECT_TRUE(s.NSSCertificates(s.nssdb).empty());
  EXPECT_TRUE(s.NSSCertificates(s.profile).empty());
}

TEST(LinuxTrustStoreTest, FailingStoreIsNamed) {
  if (!HaveProgram("certutil")) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
  LinuxStores s;
  // A Firefox profile whose database cannot be opened.
  fs::create_directories(s.profile + "/cert9.db");
  CertificateManager m(s.tmp / "certificates", s.Store(false));
  ASSERT_TRUE(m.Status(true).Available);
  auto r = s.Store(false)->Install(m.CACertPath());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("firefox:" + s.profile + ": certutil: "), std::string::npos)
      << r.error().Message();
  EXPECT_NE(r.error().Message().find("(added to nss:" + s.nssdb + ")"), std::string::npos) << r.error().Message();
  // The CA is trusted through the user's database all the same, which is
  // what an installation is judged by.
  CertificateInstallResult installed = m.Install();
  EXPECT_TRUE(installed.ok());
  EXPECT_TRUE(installed.status.Trusted);
}

TEST(LinuxTrustStoreTest, MissingCertUtilIsNamed) {
  LinuxStores s;
  PlatformTrustConfig c = DefaultPlatformTrustConfig();
  c.GOOS = "linux";
  c.Linux = s.Settings(false);
  c.Linux.CertUtil = "quillon-no-such-certutil";
  CertificateManager m(s.tmp / "certificates", NewPlatformTrustStore(c));
  CertificateInstallResult r = m.Install();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->Message().find("nss:" + s.nssdb + ": "), std::string::npos) << r.error->Message();
  EXPECT_NE(r.error->Message().find("libnss3-tools"), std::string::npos) << r.error->Message();
  EXPECT_FALSE(r.status.Trusted);
}

TEST(LinuxTrustStoreTest, RealClientsTrustInstalledCAAndRefuseAfterRemoval) {
  for (const char* tool : {"certutil", "update-ca-certificates", "curl", "chromium"}) {
    if (!HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  LinuxStores s;
  CertificateManager m(s.tmp / "certificates", s.Store(true));
  auto cert = m.GetCertificateForHost(kHost);
  ASSERT_TRUE(cert) << cert.error().Message();
  testing::TLSTestServer server(**cert);
  ASSERT_GT(server.Port(), 0);

  // The server presents two certificates: the host's and the CA's.
  auto shown = Tool({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.Port()), "-servername",
                     std::string(kHost), "-showcerts", "-verify_return_error", "-CAfile", m.CACertPath(),
                     "-verify_hostname", std::string(kHost)});
  EXPECT_TRUE(shown.ok()) << shown.output;
  size_t blocks = 0;
  for (size_t at = shown.output.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = shown.output.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 2u) << shown.output;

  // Before installation both clients refuse.
  EXPECT_FALSE(Curl(s, server.Port()).ok());
  EXPECT_EQ(Chromium(s, server.Port(), s.tmp / "chrome-0").output.find(testing::kTestPageText), std::string::npos);

  CertificateInstallResult r = m.Install();
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_TRUE(r.status.Trusted);
  EXPECT_EQ(r.status.Stores, (std::vector<std::string>{"nss:" + s.nssdb, "anchors:" + s.anchors + "/local"}));
  ASSERT_TRUE(fs::exists(s.bundle));

  auto curl = Curl(s, server.Port());
  EXPECT_TRUE(curl.ok()) << curl.output;
  EXPECT_NE(curl.output.find(testing::kTestPageText), std::string::npos) << curl.output;
  auto page = Chromium(s, server.Port(), s.tmp / "chrome-1");
  EXPECT_NE(page.output.find(testing::kTestPageText), std::string::npos) << page.output;

  CertificateInstallResult removed = m.Uninstall();
  ASSERT_TRUE(removed.ok()) << removed.error->Message();
  EXPECT_FALSE(removed.status.Trusted);
  EXPECT_FALSE(fs::exists(s.anchors + "/local/quillon-app-capture-ca.crt"));
  auto refused = Curl(s, server.Port());
  EXPECT_FALSE(refused.ok()) << refused.output;
  EXPECT_EQ(refused.exit_status, 60) << "curl's certificate verification failure: " << refused.output;
  EXPECT_EQ(Chromium(s, server.Port(), s.tmp / "chrome-2").output.find(testing::kTestPageText), std::string::npos);
}

}  // namespace
}  // namespace quillon::capture
