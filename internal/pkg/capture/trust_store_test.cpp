#include "internal/pkg/capture/trust_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/base/temp_dir.h"
#include "internal/pkg/capture/certificate_manager.h"
#include "internal/pkg/capture/darwin_trust.h"
#include "internal/pkg/capture/plist.h"

namespace quillon::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Call {
  std::chrono::milliseconds timeout;
  std::string name;
  std::vector<std::string> args;
};

// Answers each program by its first argument; everything unscripted fails.
struct FakeTools {
  std::map<std::string, procx::RunResult> answers;  // key: name + " " + args[0]
  std::vector<Call> calls;

  void Answer(const std::string& key, std::string output, std::string error = "") {
    procx::RunResult r;
    r.output = std::move(output);
    if (!error.empty()) {
      r.error = base::Error::New(error);
      r.exit_status = 1;
    } else {
      r.exit_status = 0;
    }
    answers[key] = r;
  }

  CommandRunner Runner() {
    return [this](std::chrono::milliseconds timeout, const std::string& name, const std::vector<std::string>& args) {
      calls.push_back({timeout, name, args});
      auto it = answers.find(name + " " + (args.empty() ? "" : args[0]));
      if (it != answers.end()) return it->second;
      procx::RunResult r;
      r.error = base::Error::New(name + ": not scripted");
      return r;
    };
  }
};

// A CA and a probe leaf from a real certificate manager, as DER.
struct Certs {
  quillon::testing::TempDir tmp;
  std::string ca_der, ca_pem, probe_der;
  std::string ca_path;

  Certs() {
    class Capture : public CertificateTrustStore {
     public:
      explicit Capture(Certs* c) : c_(c) {}
      base::Result<std::vector<std::string>> Install(const std::string&) override { return std::vector<std::string>{}; }
      base::Result<std::vector<std::string>> Uninstall(const std::string&) override {
        return std::vector<std::string>{};
      }
      bool IsTrusted(std::string_view ca, std::string_view probe) override {
        c_->ca_der = ca;
        c_->probe_der = probe;
        return false;
      }
      Certs* c_;
    };
    CertificateManager m(tmp / "certificates", std::make_shared<Capture>(this));
    m.Status(true);
    ca_path = m.CACertPath();
    std::ifstream in(ca_path);
    std::stringstream ss;
    ss << in.rdbuf();
    ca_pem = ss.str();
  }
};

Certs& SharedCerts() {
  static Certs* certs = new Certs();
  return *certs;
}

struct DarwinFixture {
  FakeTools tools;
  quillon::testing::TempDir tmp;
  std::vector<std::string> temp_files;
  bool verify_system = true;
  std::shared_ptr<CertificateTrustStore> store;

  explicit DarwinFixture(std::string goos = "darwin") {
    PlatformTrustConfig c;
    c.GOOS = std::move(goos);
    c.Run = tools.Runner();
    c.UserHomeDir = []() -> base::Result<std::string> { return std::string("/Users/ana"); };
    c.CreateTempFile = [this](const std::string&, const std::string& pattern) -> base::Result<std::string> {
      EXPECT_EQ(pattern, "quillon-trust-settings-*.plist");
      std::string path = tmp / ("settings-" + std::to_string(temp_files.size()) + ".plist");
      std::ofstream(path).close();
      temp_files.push_back(path);
      return path;
    };
    c.VerifySystem = [this](std::string_view, std::string_view) { return verify_system; };
    store = NewPlatformTrustStore(c);
  }
};

std::string Plist(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">)" +
         body + "</plist>\n";
}

// The SSL policy OID as a plist data element (Base64 of its DER body).
const std::string kSSLPolicy = "<key>kSecTrustSettingsPolicy</key><data>\n  KoZIhvdjZAED\n</data>";
const std::string kSSLName = "<key>kSecTrustSettingsPolicyName</key><string>sslServer</string>";

std::string Result(int n) { return "<key>kSecTrustSettingsResult</key><integer>" + std::to_string(n) + "</integer>"; }

TEST(DarwinTrustStoreTest, InstallRunsSecurityWithTheLoginKeychain) {
  DarwinFixture f;
  f.tools.Answer("/usr/bin/security add-trusted-cert", "");
  auto r = f.store->Install("/data/ca.crt");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(f.tools.calls.size(), 1u);
  EXPECT_EQ(f.tools.calls[0].timeout, 300s);
  EXPECT_EQ(f.tools.calls[0].args,
            (std::vector<std::string>{"add-trusted-cert", "-r", "trustRoot", "-p", "ssl", "-k",
                                      "/Users/ana/Library/Keychains/login.keychain-db", "/data/ca.crt"}));

  f.tools.Answer("/usr/bin/security add-trusted-cert", "SecTrustSettingsSetTrustSettings: The authorization was denied",
                 "/usr/bin/security: exit status 1: SecTrustSettingsSetTrustSettings: The authorization was denied");
  // Removal takes the trust setting and then the keychain entry by its SHA-1.
  f.tools.Answer("/usr/bin/security remove-trusted-cert", "");
  f.tools.Answer("/usr/bin/security delete-certificate", "");
  ASSERT_TRUE(f.store->Uninstall(SharedCerts().ca_path));
  ASSERT_EQ(f.tools.calls.size(), 3u);
  EXPECT_EQ(f.tools.calls[1].args, (std::vector<std::string>{"remove-trusted-cert", SharedCerts().ca_path}));
  ASSERT_EQ(f.tools.calls[2].args.size(), 4u);
  EXPECT_EQ(f.tools.calls[2].args[1], "-Z");
  EXPECT_EQ(f.tools.calls[2].args[2].size(), 40u);
  EXPECT_EQ(f.tools.calls[2].args[3], "/Users/ana/Library/Keychains/login.keychain-db");

  auto failed = f.store->Install("/data/ca.crt");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "/usr/bin/security: exit status 1: SecTrustSettingsSetTrustSettings: The authorization was denied");
}

TEST(DarwinTrustStoreTest, WindowsAndOtherSystems) {
  DarwinFixture win("windows");
  win.tools.Answer("certutil -user", "CertUtil: -addstore command completed successfully.");
  ASSERT_TRUE(win.store->Install("C:\\data\\ca.crt"));
  EXPECT_EQ(win.tools.calls[0].args, (std::vector<std::string>{"-user", "-addstore", "Root", "C:\\data\\ca.crt"}));
  win.verify_system = true;
  EXPECT_TRUE(win.store->IsTrusted(SharedCerts().ca_der, SharedCerts().probe_der));
  win.verify_system = false;
  EXPECT_FALSE(win.store->IsTrusted(SharedCerts().ca_der, SharedCerts().probe_der));
  // Removal names the certificate by serial number.
  ASSERT_TRUE(win.store->Uninstall(SharedCerts().ca_path));
  ASSERT_EQ(win.tools.calls.back().args.size(), 4u);
  EXPECT_EQ(win.tools.calls.back().args[1], "-delstore");
  EXPECT_EQ(win.tools.calls.back().args[3].size(), 32u) << "a 128-bit serial in hex";

  DarwinFixture other("freebsd");
  auto r = other.store->Install("/data/ca.crt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "automatic certificate installation is not supported on this platform");
  EXPECT_FALSE(other.store->IsTrusted(SharedCerts().ca_der, SharedCerts().probe_der));
  EXPECT_TRUE(other.tools.calls.empty());
}

TEST(DarwinTrustStoreTest, IsTrustedReadsTrustSettingsAndKeychain) {
  const Certs& certs = SharedCerts();
  struct Case {
    std::string name;
    std::function<void(FakeTools&)> script;
    bool verify_system;
    bool trusted;
  };
  auto keychain_has_ca = [&](FakeTools& t) { t.Answer("/usr/bin/security find-certificate", certs.ca_pem); };
  auto exported = [](FakeTools& t) { t.Answer("/usr/bin/security trust-settings-export", ""); };
  const Case cases[] = {
      {"no trust settings at all",
       [&](FakeTools& t) {
         t.Answer("/usr/bin/security trust-settings-export",
                  "SecTrustSettingsCreateExternalRepresentation: No Trust Settings were found.",
                  "/usr/bin/security: exit status 1: SecTrustSettingsCreateExternalRepresentation: No Trust Settings "
                  "were found.");
         keychain_has_ca(t);
       },
       true, false},
      {"no record for the CA",
       [&](FakeTools& t) {
         exported(t);
         t.Answer("/usr/bin/plutil -extract", "",
                  "/usr/bin/plutil: exit status 1: Could not extract value, error: No value at that key path or "
                  "invalid key path: trustList.X");
         keychain_has_ca(t);
       },
       true, false},
      {"record without constraints, CA in the keychain",
       [&](FakeTools& t) {
         exported(t);
         t.Answer("/usr/bin/plutil -extract", Plist("<dict><key>issuerName</key><data>AA==</data></dict>"));
         keychain_has_ca(t);
       },
       true, true},
      {"record allows SSL but the system does not verify",
       [&](FakeTools& t) {
         exported(t);
         t.Answer("/usr/bin/plutil -extract", Plist("<dict><key>trustSettings</key><array/></dict>"));
         keychain_has_ca(t);
       },
       false, false},
      {"record allows SSL but the keychain lacks the CA",
       [&](FakeTools& t) {
         exported(t);
         t.Answer("/usr/bin/plutil -extract", Plist("<dict><key>trustSettings</key><array/></dict>"));
         t.Answer("/usr/bin/security find-certificate", "");
       },
       true, false},
      {"record denies SSL",
       [&](FakeTools& t) {
         exported(t);
         t.Answer("/usr/bin/plutil -extract", Plist("<dict><key>trustSettings</key><array><dict>" + kSSLPolicy +
                                                    Result(3) + "</dict></array></dict>"));
         keychain_has_ca(t);
       },
       true, false},
      {"export fails otherwise",
       [&](FakeTools& t) {
         t.Answer("/usr/bin/security trust-settings-export", "", "/usr/bin/security: exit status 1: boom");
         keychain_has_ca(t);
       },
       true, false},
      {"damaged record",
       [&](FakeTools& t) {
         exported(t);
         t.Answer("/usr/bin/plutil -extract", "<plist><dict><key>a</key>");
         keychain_has_ca(t);
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DarwinFixture f;
    c.script(f.tools);
    f.verify_system = c.verify_system;
    EXPECT_EQ(f.store->IsTrusted(certs.ca_der, certs.probe_der), c.trusted);
    for (const auto& path : f.temp_files) EXPECT_FALSE(fs::exists(path)) << "temporary export left behind";
    for (const Call& call : f.tools.calls) {
      EXPECT_EQ(call.timeout, 5s);
      if (call.args[0] == "-extract") {
        ASSERT_EQ(call.args.size(), 6u);
        EXPECT_EQ(call.args[1].substr(0, 10), "trustList.");
        EXPECT_EQ(call.args[1].size(), 10u + 40u);
        EXPECT_EQ(call.args[1].find_first_not_of("0123456789ABCDEF", 10), std::string::npos);
        EXPECT_EQ(call.args[5], f.temp_files.at(0));
      }
      if (call.args[0] == "find-certificate") {
        EXPECT_EQ(call.args,
                  (std::vector<std::string>{"find-certificate", "-a", "-p", "-c", "Quillon App Capture Root CA",
                                            "/Users/ana/Library/Keychains/login.keychain-db"}));
      }
    }
  }
  DarwinFixture f;
  EXPECT_FALSE(f.store->IsTrusted("", certs.probe_der));
  EXPECT_TRUE(f.tools.calls.empty());
}

TEST(DarwinTrustRecordTest, Constraints) {
  struct Case {
    std::string name;
    std::string constraints;  // the elements of the trustSettings array; "-" for no entry at all
    std::string error;        // empty: no error
    bool allowed;
  };
  const std::string ssl1 = "<dict>" + kSSLPolicy + kSSLName + Result(1) + "</dict>";
  const std::string ssl3 = "<dict>" + kSSLPolicy + Result(3) + "</dict>";
  const Case cases[] = {
      {"no trustSettings entry", "-", "", true},
      {"empty array", "", "", true},
      {"ssl root", ssl1, "", true},
      {"result absent means root", "<dict>" + kSSLPolicy + "</dict>", "", true},
      {"applies to every policy", "<dict>" + Result(1) + "</dict>", "", true},
      {"root then deny", ssl1 + ssl3, "", false},
      {"deny then root", ssl3 + ssl1, "", false},
      {"unspecified result only", "<dict>" + kSSLPolicy + Result(4) + "</dict>", "", false},
      {"application-limited is ignored",
       "<dict><key>kSecTrustSettingsApplication</key><data>AA==</data>" + kSSLPolicy + Result(1) + "</dict>", "",
       false},
      {"application-limited deny is ignored",
       ssl1 + "<dict><key>kSecTrustSettingsApplication</key><data>AA==</data>" + Result(3) + "</dict>", "", true},
      {"other policy", "<dict><key>kSecTrustSettingsPolicy</key><data>KoZIhvdjZAEC</data>" + Result(1) + "</dict>", "",
       false},
      {"ssl policy with another name",
       "<dict>" + kSSLPolicy + "<key>kSecTrustSettingsPolicyName</key><string>basicX509</string>" + Result(1) +
           "</dict>",
       "", false},
      {"name without policy", "<dict>" + kSSLName + Result(1) + "</dict>",
       "trust policy name is present without policy data", false},
      {"policy not data", "<dict><key>kSecTrustSettingsPolicy</key><string>x</string></dict>",
       "trust policy is not data", false},
      {"policy not base64", "<dict><key>kSecTrustSettingsPolicy</key><data>*</data></dict>", "illegal base64", false},
      {"result not integer", "<dict><key>kSecTrustSettingsResult</key><string>1</string></dict>",
       "trust result is not an integer", false},
      {"result not a number", "<dict><key>kSecTrustSettingsResult</key><integer>one</integer></dict>",
       "not a decimal number", false},
      {"constraint not a dict", "<string>x</string>", "trust constraint is not a dictionary", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body =
        c.constraints == "-" ? "<dict/>" : "<dict><key>trustSettings</key><array>" + c.constraints + "</array></dict>";
    auto r = DarwinTrustRecordAllowsSSL(Plist(body));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.allowed);
  }
  auto not_dict = DarwinTrustRecordAllowsSSL(Plist("<array/>"));
  ASSERT_FALSE(not_dict);
  EXPECT_EQ(not_dict.error().Message(), "trust settings record is not a dictionary");
  auto not_array = DarwinTrustRecordAllowsSSL(Plist("<dict><key>trustSettings</key><dict/></dict>"));
  ASSERT_FALSE(not_array);
  EXPECT_EQ(not_array.error().Message(), "trustSettings is not an array");
}

TEST(PlistTest, DecodesValues) {
  auto v = DecodePlist(Plist(R"(<dict>
    <key>name</key> <string>  spaced text  </string>
    <key>n</key><integer> 42 </integer>
    <key>yes</key><true/>
    <key>list</key><array><real>1.5</real><date>2026-01-01T00:00:00Z</date><false/></array>
    <!-- a comment -->
    <key>n</key><integer>7</integer>
    <key>empty</key><dict/>
  </dict>)"));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->kind, "dict");
  EXPECT_EQ(v->Find("name")->text, "spaced text");
  EXPECT_EQ(v->Find("n")->text, "7") << "a later duplicate key wins";
  EXPECT_EQ(v->Find("yes")->kind, "true");
  EXPECT_EQ(v->Find("yes")->text, "true");
  ASSERT_EQ(v->Find("list")->array.size(), 3u);
  EXPECT_EQ(v->Find("list")->array[0].text, "1.5");
  EXPECT_EQ(v->Find("list")->array[2].kind, "false");
  EXPECT_EQ(v->Find("empty")->kind, "dict");
  auto data = DecodePlistData(PlistValue{"data", "KoZI\n hvdj ZAED", {}, {}});
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, kDarwinSSLServerPolicyOID);
}

TEST(PlistTest, Errors) {
  std::string deep;
  for (int i = 0; i < kMaxPlistDepth + 5; ++i) deep += "<array>";
  for (int i = 0; i < kMaxPlistDepth + 5; ++i) deep += "</array>";
  const std::pair<std::string, std::string> cases[] = {
      {Plist("<dict><string>x</string></dict>"), "unexpected <string> in plist dictionary"},
      {Plist("<set/>"), "unsupported plist value <set>"},
      {"<plist><dict><key>a</key>", "plist:"},
      {"<plist><dict></plist>", "plist:"},
      {"", "plist:"},
      {"<plist></plist>", "plist has no value"},
      {Plist("<dict><key>a</key></dict>"), "plist key \"a\" has no value"},
      {R"(<?xml version="1.0"?><!DOCTYPE plist [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]><plist><string>&b;</string></plist>)",
       "plist declares entities"},
      {Plist(deep), "plist nesting is too deep"},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    auto v = DecodePlist(input);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().Message().find(error), std::string::npos) << v.error().Message();
  }
}

}  // namespace
}  // namespace quillon::capture
