#include "internal/pkg/capture/certificate_manager.h"

#include <gtest/gtest.h>

#include <future>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/base/temp_dir.h"
#include "common/procx/procx.h"
#include "internal/pkg/capture/trust_store.h"

namespace quillon::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

procx::RunResult OpenSSL(std::vector<std::string> args) { return procx::RunCommand(60s, "openssl", std::move(args)); }

// A trust store that answers what the test sets and counts its calls.
class FakeTrust : public CertificateTrustStore {
 public:
  base::Result<std::vector<std::string>> Install(const std::string& path) override {
    ++installs;
    installed_path = path;
    if (install_hook) install_hook();
    if (install_error) return base::Fail(*install_error);
    return std::vector<std::string>{"fake:store"};
  }
  base::Result<std::vector<std::string>> Uninstall(const std::string&) override {
    trusted = false;
    return std::vector<std::string>{"fake:store"};
  }
  bool IsTrusted(std::string_view ca_der, std::string_view probe_der) override {
    if (trust_hook) trust_hook();
    last_ca_der = std::string(ca_der);
    last_probe_der = std::string(probe_der);
    return trusted;
  }

  std::atomic<int> installs{0};
  std::string installed_path;
  std::optional<base::Error> install_error;
  std::function<void()> install_hook;
  std::function<void()> trust_hook;
  std::atomic<bool> trusted{false};
  std::string last_ca_der, last_probe_der;
};

struct Fixture {
  quillon::testing::TempDir tmp;
  std::string root = tmp / "certificates";
  std::shared_ptr<FakeTrust> trust = std::make_shared<FakeTrust>();
  std::unique_ptr<CertificateManager> manager = std::make_unique<CertificateManager>(root, trust);

  void Reopen() { manager = std::make_unique<CertificateManager>(root, trust); }
};

std::string CAText(const std::string& path) {
  return OpenSSL({"x509", "-in", path, "-noout", "-subject", "-issuer", "-ext", "basicConstraints,keyUsage", "-enddate",
                  "-startdate"})
      .output;
}

TEST(CertificateManagerTest, FirstUseMakesCAFilesWithPrivateModes) {
  Fixture f;
  EXPECT_FALSE(fs::exists(f.root)) << "construction touches no file";
  CertificateStatus s = f.manager->Status(false);
  EXPECT_TRUE(s.Available);
  EXPECT_FALSE(s.Trusted);
  EXPECT_EQ(s.CAPath, f.root + "/quillon-app-capture-ca.crt");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(Mode(f.root), 0700u);
  EXPECT_EQ(Mode(f.root + "/domains"), 0700u);
  EXPECT_EQ(Mode(f.manager->CAKeyPath()), 0600u);
  EXPECT_EQ(Mode(f.manager->CACertPath()), 0644u);
  EXPECT_TRUE(Slurp(f.manager->CAKeyPath()).starts_with("-----BEGIN RSA PRIVATE KEY-----"));

  std::string text = CAText(f.manager->CACertPath());
  EXPECT_NE(text.find("subject=O = Quillon, CN = Quillon App Capture Root CA"), std::string::npos) << text;
  EXPECT_NE(text.find("issuer=O = Quillon, CN = Quillon App Capture Root CA"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:TRUE, pathlen:2"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Certificate Sign, CRL Sign"), std::string::npos) << text;
  auto key_text = OpenSSL({"rsa", "-in", f.manager->CAKeyPath(), "-noout", "-text"});
  EXPECT_NE(key_text.output.find("Private-Key: (2048 bit"), std::string::npos);

  // The trust probe is a leaf the CA signed for the probe name.
  ASSERT_FALSE(f.trust->last_probe_der.empty());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(f.trust->last_probe_der.data());
  X509* probe = d2i_X509(nullptr, &p, static_cast<long>(f.trust->last_probe_der.size()));
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(X509_check_host(probe, "quillon-app-capture.test", 0, 0, nullptr), 1);
  X509_free(probe);

  // The stored status answers until a refresh is asked for.
  f.trust->trusted = true;
  EXPECT_FALSE(f.manager->Status(false).Trusted);
  EXPECT_TRUE(f.manager->Status(true).Trusted);
}

TEST(CertificateManagerTest, HostCertificatesVerifyWithOpenSSL) {
  struct Case {
    std::string host;                 // as a CONNECT line gives it
    std::string file_name;            // base name of its files
    std::vector<std::string> verify;  // openssl verify options naming the identity
  };
  const Case cases[] = {
      {"media.example.com", "media.example.com", {"-verify_hostname", "media.example.com"}},
      {"CDN.Example.COM", "cdn.example.com", {"-verify_hostname", "cdn.example.com"}},
      {"127.0.0.1", "127.0.0.1", {"-verify_ip", "127.0.0.1"}},
      {"[::1]", "__1", {"-verify_ip", "::1"}},
      {"2001:DB8:0:0::1", "2001_db8__1", {"-verify_ip", "2001:db8::1"}},
      {"cdn-7.media.example.com", "cdn-7.media.example.com", {"-verify_hostname", "cdn-7.media.example.com"}},
  };
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto cert = f.manager->GetCertificateForHost(c.host);
    ASSERT_TRUE(cert) << cert.error().Message();
    const std::string key_path = f.manager->DomainRoot() + "/" + c.file_name + ".key";
    const std::string crt_path = f.manager->DomainRoot() + "/" + c.file_name + ".crt";
    EXPECT_EQ(Mode(key_path), 0600u);
    EXPECT_EQ(Mode(crt_path), 0644u);
    EXPECT_EQ(Slurp(crt_path), (*cert)->LeafPEM) << "the file holds the host certificate alone";
    EXPECT_EQ((*cert)->ChainPEM, (*cert)->LeafPEM + Slurp(f.manager->CACertPath()));

    std::vector<std::string> args = {"verify",       "-purpose", "sslserver",
                                     "-x509_strict", "-CAfile",  f.manager->CACertPath()};
    args.insert(args.end(), c.verify.begin(), c.verify.end());
    args.push_back(crt_path);
    auto verified = OpenSSL(args);
    EXPECT_TRUE(verified.ok()) << verified.output;

    // The host key belongs to the certificate.
    std::string key_file = f.tmp / "key.pem";
    Spit(key_file, (*cert)->KeyPEM);
    auto cert_mod = OpenSSL({"x509", "-in", crt_path, "-noout", "-modulus"});
    auto key_mod = OpenSSL({"rsa", "-in", key_file, "-noout", "-modulus"});
    EXPECT_EQ(cert_mod.output, key_mod.output);
  }
  // An IP literal carries an IP address entry, never a DNS name.
  auto ip = OpenSSL({"x509", "-in", f.manager->DomainRoot() + "/127.0.0.1.crt", "-noout", "-ext",
                     "subjectAltName,extendedKeyUsage,keyUsage"});
  EXPECT_NE(ip.output.find("IP Address:127.0.0.1"), std::string::npos) << ip.output;
  EXPECT_EQ(ip.output.find("DNS:"), std::string::npos) << ip.output;
  EXPECT_NE(ip.output.find("TLS Web Server Authentication"), std::string::npos) << ip.output;
  EXPECT_EQ(ip.output.find("Client"), std::string::npos) << ip.output;
  EXPECT_NE(ip.output.find("Digital Signature, Key Encipherment"), std::string::npos) << ip.output;
}

TEST(CertificateManagerTest, NamesDifferingInCaseShareOneCertificateAndFilesAreReused) {
  Fixture f;
  auto a = f.manager->GetCertificateForHost("Video.Example.com");
  auto b = f.manager->GetCertificateForHost("video.EXAMPLE.com");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(f.manager->DomainRoot())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"video.example.com.crt", "video.example.com.key"}));

  // A later run uses the files instead of making a new key.
  f.Reopen();
  auto c = f.manager->GetCertificateForHost("video.example.com");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->LeafPEM, (*a)->LeafPEM);
  EXPECT_EQ((*c)->KeyPEM, (*a)->KeyPEM);
}

TEST(CertificateManagerTest, UnusableHostFilesAreReplaced) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, const std::string& key, const std::string& crt)> spoil;
  };
  const Case cases[] = {
      {"key file not PEM", [](Fixture&, const std::string& key, const std::string&) { Spit(key, "garbage"); }},
      {"half a certificate",
       [](Fixture&, const std::string&, const std::string& crt) {
         std::string pem = Slurp(crt);
         Spit(crt, pem.substr(0, pem.size() / 2));
       }},
      {"certificate of another host",
       [](Fixture& f, const std::string& key, const std::string& crt) {
         auto other = f.manager->GetCertificateForHost("other.example.com");
         Spit(crt, (*other)->LeafPEM);
         Spit(key, (*other)->KeyPEM);
       }},
      {"signed by an earlier CA",
       [](Fixture& f, const std::string&, const std::string&) {
         fs::remove(f.manager->CAKeyPath());
         fs::remove(f.manager->CACertPath());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto first = f.manager->GetCertificateForHost("media.example.com");
    ASSERT_TRUE(first);
    std::string key = f.manager->DomainRoot() + "/media.example.com.key";
    std::string crt = f.manager->DomainRoot() + "/media.example.com.crt";
    c.spoil(f, key, crt);
    f.Reopen();
    auto again = f.manager->GetCertificateForHost("media.example.com");
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_NE((*again)->LeafPEM, (*first)->LeafPEM);
    EXPECT_EQ(Slurp(crt), (*again)->LeafPEM);
    auto verified = OpenSSL({"verify", "-purpose", "sslserver", "-verify_hostname", "media.example.com", "-CAfile",
                             f.manager->CACertPath(), crt});
    EXPECT_TRUE(verified.ok()) << verified.output;
  }
}

TEST(CertificateManagerTest, DamagedCAIsReplacedAndPKCS8RSAIsAccepted) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    bool kept;  // the CA from before survives
  };
  const Case cases[] = {
      {"key file not PEM", [](Fixture& f) { Spit(f.manager->CAKeyPath(), "not a key"); }, false},
      {"certificate file empty", [](Fixture& f) { Spit(f.manager->CACertPath(), ""); }, false},
      {"certificate without the CA flag",
       [](Fixture& f) {
         auto leaf = f.manager->GetCertificateForHost("leaf.example.com");
         Spit(f.manager->CACertPath(), (*leaf)->LeafPEM);
         Spit(f.manager->CAKeyPath(), (*leaf)->KeyPEM);
       },
       false},
      {"key of another certificate",
       [](Fixture& f) { Spit(f.manager->CAKeyPath(), (*f.manager->GetCertificateForHost("x.example.com"))->KeyPEM); },
       false},
      {"key stored as PKCS #8 RSA",
       [](Fixture& f) {
         auto p8 = OpenSSL({"pkcs8", "-topk8", "-nocrypt", "-in", f.manager->CAKeyPath()});
         ASSERT_TRUE(p8.ok()) << p8.output;
         ASSERT_TRUE(p8.output.starts_with("-----BEGIN PRIVATE KEY-----"));
         Spit(f.manager->CAKeyPath(), p8.output + "\n");
       },
       true},
      {"key stored as PKCS #8 of another type",
       [](Fixture& f) {
         auto ec = OpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
         ASSERT_TRUE(ec.ok()) << ec.output;
         Spit(f.manager->CAKeyPath(), ec.output + "\n");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.manager->Status(false).Available);
    std::string before = Slurp(f.manager->CACertPath());
    c.change(f);
    f.Reopen();
    CertificateStatus s = f.manager->Status(false);
    EXPECT_TRUE(s.Available) << s.Error;
    std::string after = Slurp(f.manager->CACertPath());
    EXPECT_EQ(after == before, c.kept);
    EXPECT_TRUE(Slurp(f.manager->CAKeyPath()).find("PRIVATE KEY-----") != std::string::npos);
    auto leaf = f.manager->GetCertificateForHost("check.example.com");
    ASSERT_TRUE(leaf);
    auto verified = OpenSSL({"verify", "-purpose", "sslserver", "-CAfile", f.manager->CACertPath(),
                             f.manager->DomainRoot() + "/check.example.com.crt"});
    EXPECT_TRUE(verified.ok()) << verified.output;
  }
}

TEST(CertificateManagerTest, HostileHostNamesNeverLeaveTheFolderNorMakeACertificate) {
  Fixture f;
  const std::string cases[] = {
      "../../etc/passwd",
      "..",
      "a/../../b",
      std::string("evil\0/../x", 10),
      std::string(300, 'a'),
      std::string(64, 'a') + ".com",  // a label over 63 characters
      "a b.com",
      "",
      "[]",
      "exa\nmple.com",
      "caf\xc3\xa9.com",
      "__1",
      "x*y?",
      "-rf",
      "a-.example.com",
      "a_b.example.com",
      "a/b",
      "a\\b.com",
      "*.example.com",
      "example.com.",
      "[example.com]",
      "a:b",
  };
  for (const std::string& host : cases) {
    SCOPED_TRACE(host);
    auto cert = f.manager->GetCertificateForHost(host);
    if (cert) {
      ADD_FAILURE() << "got a certificate named " << (*cert)->Host;
      continue;
    }
    EXPECT_TRUE(base::Is(cert.error(), ErrInvalidHostname())) << cert.error().Message();
  }
  // Only the CA files exist, all inside the certificate folder.
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(f.tmp.path())) {
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), f.tmp.path()).string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"certificates/quillon-app-capture-ca.crt",
                                          "certificates/quillon-app-capture-ca.key"}));

  // Hyphens inside labels and digits are DNS names.
  ASSERT_TRUE(f.manager->GetCertificateForHost("cdn-1.Example.COM"));
  EXPECT_TRUE(fs::exists(f.manager->DomainRoot() + "/cdn-1.example.com.crt"));

  // A long but valid name gets a certificate that names it in the
  // alternative name (a common name holds at most 64 characters).
  std::string long_name = std::string(60, 'a') + "." + std::string(60, 'b') + ".example.com";
  auto cert = f.manager->GetCertificateForHost(long_name);
  ASSERT_TRUE(cert) << cert.error().Message();
  auto verified = OpenSSL({"verify", "-purpose", "sslserver", "-verify_hostname", long_name, "-CAfile",
                           f.manager->CACertPath(), f.manager->DomainRoot() + "/" + long_name + ".crt"});
  EXPECT_TRUE(verified.ok()) << verified.output;
}

TEST(CertificateManagerTest, ConcurrentRequestsMakeOneKeyPerHostAndNoTornFiles) {
  Fixture f;
  constexpr int kHosts = 50;
  constexpr int kThreads = 200;
  ASSERT_TRUE(f.manager->Status(false).Available);

  // Another process reads every host file while they are being written:
  // each one that exists must be a whole PEM.
  const std::string stop = f.tmp / "stop";
  const std::string script = R"(
    d=$1; n=0
    while [ ! -e "$2" ] || [ $n -eq 0 ]; do
      for f in "$d"/*.crt; do [ -e "$f" ] && { grep -q -- '-----END CERTIFICATE-----' "$f" || echo "torn $f"; }; done
      for f in "$d"/*.key; do [ -e "$f" ] && { grep -q -- '-----END RSA PRIVATE KEY-----' "$f" || echo "torn $f"; }; done
      n=$((n+1))
    done
    echo "passes $n")";
  auto reader =
      procx::Start(procx::Command{"sh", {"-c", script, "reader", f.manager->DomainRoot(), stop}, {}, std::nullopt});
  ASSERT_TRUE(reader) << reader.error().Message();

  std::vector<HostCertificatePtr> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto cert = f.manager->GetCertificateForHost("host" + std::to_string(i % kHosts) + ".example.com");
      if (cert) got[i] = *cert;
    });
  }
  for (auto& t : threads) t.join();
  std::ofstream(stop).close();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  procx::RunResult read = (*reader)->Wait(ctx);
  cancel();
  ASSERT_TRUE(read.ok()) << read.output;

  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(got[i], nullptr) << i;
    EXPECT_EQ(got[i].get(), got[i % kHosts].get()) << "one certificate per host";
  }
  std::set<std::string> keys;
  for (int i = 0; i < kHosts; ++i) keys.insert(got[i]->KeyPEM);
  EXPECT_EQ(keys.size(), size_t{kHosts});
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(f.manager->DomainRoot())) {
    ++files;
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
  }
  EXPECT_EQ(files, size_t{2 * kHosts});
  for (int i = 0; i < kHosts; ++i) {
    std::string host = "host" + std::to_string(i) + ".example.com";
    EXPECT_EQ(Slurp(f.manager->DomainRoot() + "/" + host + ".crt"), got[i]->LeafPEM);
    EXPECT_EQ(Slurp(f.manager->DomainRoot() + "/" + host + ".key"), got[i]->KeyPEM);
  }
  EXPECT_EQ(read.output.find("torn"), std::string::npos) << read.output;
  EXPECT_NE(read.output.find("passes "), std::string::npos) << read.output;
}

TEST(CertificateManagerTest, InstallOutcomes) {
  struct Case {
    std::string name;
    std::optional<std::string> install_error;
    bool trusted_after;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"installed and trusted", std::nullopt, true, ""},
      {"trusted although the command failed", "security: exit status 1: user cancelled", true, ""},
      {"command failed", "security: exit status 1: user cancelled", false, "security: exit status 1: user cancelled"},
      {"installed, not trusted", std::nullopt, false,
       "certificate was installed, but explicit trust could not be verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.install_error) f.trust->install_error = base::Error::New(*c.install_error);
    f.trust->install_hook = [&] { f.trust->trusted = c.trusted_after; };
    CertificateInstallResult r = f.manager->Install();
    EXPECT_EQ(f.trust->installed_path, f.manager->CACertPath());
    EXPECT_EQ(r.status.Trusted, c.trusted_after);
    EXPECT_TRUE(r.status.Available);
    EXPECT_EQ(r.ok(), c.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error->Message(), c.error);
      EXPECT_EQ(r.status.Error, c.error);
      EXPECT_EQ(f.manager->Status(false).Error, c.error) << "the failed status is the stored one";
    }
  }
}

TEST(CertificateManagerTest, InstallWaitsWithoutBlockingCertificatesOrStatus) {
  Fixture f;
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  f.trust->install_hook = [&] {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::thread installer([&] { f.manager->Install(); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return entered; }));
  }
  // The dialog is "open": other work goes on.
  EXPECT_TRUE(f.manager->GetCertificateForHost("during.example.com"));
  EXPECT_TRUE(f.manager->Status(false).Available);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  installer.join();
  EXPECT_EQ(f.trust->installs.load(), 1);
}

// Judging trust runs platform tools (certutil, security) that may take
// seconds; a refresh must hold up neither intercepted hosts nor status
// queries meanwhile.
TEST(CertificateManagerTest, TrustCheckHoldsUpNeitherCertificatesNorStoredStatus) {
  Fixture f;
  ASSERT_TRUE(f.manager->Status(false).Available);
  ASSERT_TRUE(f.manager->GetCertificateForHost("cached.example.com"));
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  f.trust->trust_hook = [&] {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto refresh = std::async(std::launch::async, [&] { return f.manager->Status(true); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return entered; }));
  }
  auto cached = std::async(std::launch::async, [&] { return f.manager->GetCertificateForHost("cached.example.com"); });
  auto fresh = std::async(std::launch::async, [&] { return f.manager->GetCertificateForHost("new.example.com"); });
  auto stored = std::async(std::launch::async, [&] { return f.manager->Status(false); });
  EXPECT_EQ(cached.wait_for(30s), std::future_status::ready) << "a cached host waited for the trust check";
  EXPECT_EQ(fresh.wait_for(30s), std::future_status::ready) << "a new host waited for the trust check";
  EXPECT_EQ(stored.wait_for(30s), std::future_status::ready) << "the stored status waited for the trust check";
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(refresh.get().Available);
  EXPECT_TRUE(cached.get());
  EXPECT_TRUE(fresh.get());
  EXPECT_TRUE(stored.get().Available);
}

std::set<std::string> HostFiles(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Many hosts leave a bounded number of certificates in memory and on disk:
// the least recently used go, whole (key and certificate together).
TEST(CertificateManagerTest, HostCertificatesAreBoundedInMemoryAndOnDisk) {
  Fixture f;
  f.manager->SetHostLimits({2, 3});
  auto get = [&](int i) {
    auto c = f.manager->GetCertificateForHost("h" + std::to_string(i) + ".example.com");
    EXPECT_TRUE(c) << i;
    return c ? *c : nullptr;
  };
  HostCertificatePtr h0 = get(0);
  HostCertificatePtr h1 = get(1);
  EXPECT_EQ(get(0), h0) << "still in memory";
  HostCertificatePtr h2 = get(2);  // h1 was used longest ago
  EXPECT_EQ(get(2), h2);
  EXPECT_NE(get(1), h1) << "h1 should have left memory";
  for (int i = 3; i < 8; ++i) get(i);
  EXPECT_EQ(HostFiles(f.manager->DomainRoot()),
            (std::set<std::string>{"h5.example.com.crt", "h5.example.com.key", "h6.example.com.crt",
                                   "h6.example.com.key", "h7.example.com.crt", "h7.example.com.key"}));
  // A host whose files went is made again, and verifies.
  HostCertificatePtr again = get(0);
  ASSERT_TRUE(again);
  auto verified = OpenSSL({"verify", "-purpose", "sslserver", "-verify_hostname", "h0.example.com", "-CAfile",
                           f.manager->CACertPath(), f.manager->DomainRoot() + "/h0.example.com.crt"});
  EXPECT_TRUE(verified.ok()) << verified.output;
  EXPECT_EQ(HostFiles(f.manager->DomainRoot()).size(), 6u);
}

TEST(CertificateManagerTest, FolderThatCannotBeMadeIsReportedAndNothingRetained) {
  Fixture f;
  Spit(f.tmp / "file", "a file where the folder should be");
  CertificateManager m(f.tmp / "file/certificates", f.trust);
  CertificateStatus s = m.Status(false);
  EXPECT_FALSE(s.Available);
  EXPECT_FALSE(s.Trusted);
  EXPECT_NE(s.Error.find("not a directory"), std::string::npos) << s.Error;
  EXPECT_FALSE(m.GetCertificateForHost("a.example.com"));
  CertificateInstallResult r = m.Install();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(f.trust->installs.load(), 0);
}

TEST(CertificateManagerTest, StatusJson) {
  CertificateStatus s{true, false, "/d/ca.crt", "", {}};
  EXPECT_EQ(ToJson(s).dump(), R"({"available":true,"trusted":false,"caPath":"/d/ca.crt"})");
  s.Error = "boom";
  s.Stores = {"nss:/h/.pki/nssdb"};
  EXPECT_EQ(ToJson(s).dump(),
            R"({"available":true,"trusted":false,"caPath":"/d/ca.crt","error":"boom","stores":["nss:/h/.pki/nssdb"]})");
}

TEST(NormalizeHostnameTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Example.COM", "example.com"},
      {"[::1]", "__1"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"[[x]]", "x"},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalizeHostname(in), out) << in;
}

}  // namespace
}  // namespace quillon::capture
