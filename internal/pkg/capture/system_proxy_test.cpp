#include "internal/pkg/capture/system_proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/base/strings.h"
#include "common/base/temp_dir.h"

namespace quillon::capture {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// networksetup with state: services, their HTTP and HTTPS proxies, and a
// hook that makes chosen commands fail.
struct FakeNetworkSetup {
  struct Proxy {
    bool enabled = false;
    std::string server;
    std::string port = "0";
  };
  struct Service {
    std::string name;
    bool disabled = false;
    Proxy web, secure;
  };
  std::vector<Service> services;
  std::vector<Args> calls;
  std::function<bool(const Args&)> fail = [](const Args&) { return false; };

  Service* Find(const std::string& name) {
    for (auto& s : services) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }

  procx::RunResult Handle(const Args& a) {
    procx::RunResult r;
    r.exit_status = 0;
    if (fail(a)) {
      r.output = "** Error: the operation couldn't be completed.";
      r.error = base::Error::New("networksetup: exit status 1: " + r.output);
      r.exit_status = 1;
      return r;
    }
    if (a[0] == "-listallnetworkservices") {
      r.output = "An asterisk (*) denotes that a network service is disabled.";
      for (const auto& s : services) r.output += "\n" + std::string(s.disabled ? "*" : "") + s.name;
      return r;
    }
    Service* s = a.size() > 1 ? Find(a[1]) : nullptr;
    if (s == nullptr) {
      r.error = base::Error::New("networksetup: exit status 1: no such service");
      return r;
    }
    Proxy& p = a[0].find("secure") != std::string::npos ? s->secure : s->web;
    if (a[0] == "-getwebproxy" || a[0] == "-getsecurewebproxy") {
      r.output = "Enabled: " + std::string(p.enabled ? "Yes" : "No") + "\nServer: " + p.server + "\nPort: " + p.port +
                 "\nAuthenticated Proxy Enabled: 0";
    } else if (a[0] == "-setwebproxy" || a[0] == "-setsecurewebproxy") {
      p.server = a[2];
      p.port = a[3];
      p.enabled = true;  // as the real tool does
    } else if (a[0] == "-setwebproxystate" || a[0] == "-setsecurewebproxystate") {
      p.enabled = a[2] == "on";
    }
    return r;
  }

  CommandRunner Runner() {
    return [this](std::chrono::milliseconds timeout, const std::string& name, const Args& args) {
      EXPECT_EQ(timeout, std::chrono::seconds(5));
      EXPECT_EQ(name, "networksetup");
      calls.push_back(args);
      return Handle(args);
    };
  }

  // Commands after the given index that name the service.
  int CallsFor(const std::string& service, size_t from = 0) const {
    int n = 0;
    for (size_t i = from; i < calls.size(); ++i) {
      if (calls[i].size() > 1 && calls[i][1] == service) ++n;
    }
    return n;
  }
};

bool operator==(const FakeNetworkSetup::Proxy& a, const FakeNetworkSetup::Proxy& b) {
  return a.enabled == b.enabled && a.server == b.server && a.port == b.port;
}

struct MacFixture {
  quillon::testing::TempDir tmp;
  FakeNetworkSetup tool;
  std::string record = tmp / "app-capture/system-proxy.json";

  std::unique_ptr<SystemProxyManager> Make() {
    SystemProxyOptions o;
    o.GOOS = "darwin";
    o.Run = tool.Runner();
    o.RecordPath = record;
    return std::make_unique<SystemProxyManager>(o);
  }
};

FakeNetworkSetup::Proxy P(bool on, std::string server, std::string port) {
  return {on, std::move(server), std::move(port)};
}

TEST(MacSystemProxyTest, SwitchesEnabledServicesAndRestoresExactly) {
  MacFixture f;
  f.tool.services = {{"Wi-Fi", false, P(true, "proxy.corp", "3128"), P(false, "", "0")},
                     {"Bluetooth PAN", true, P(false, "", "0"), P(false, "", "0")},
                     {"Ethernet", false, P(false, "", "0"), P(false, "old.https", "8443")}};
  auto before = f.tool.services;
  auto m = f.Make();
  SystemProxyStatus on = m->Enable("127.0.0.1", 9000);
  EXPECT_TRUE(on.Supported);
  EXPECT_TRUE(on.Enabled);
  EXPECT_EQ(on.Mode, "auto");
  EXPECT_EQ(on.Error, "");
  for (const char* name : {"Wi-Fi", "Ethernet"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(f.tool.Find(name)->web, P(true, "127.0.0.1", "9000"));
    EXPECT_EQ(f.tool.Find(name)->secure, P(true, "127.0.0.1", "9000"));
  }
  EXPECT_EQ(f.tool.CallsFor("Bluetooth PAN"), 0) << "a disabled service is left alone";
  struct stat st {};
  ASSERT_EQ(stat(f.record.c_str(), &st), 0) << "the record is kept on disk while switched on";
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  size_t mark = f.tool.calls.size();
  SystemProxyStatus off = m->Restore();
  EXPECT_TRUE(off.Supported);
  EXPECT_FALSE(off.Enabled);
  EXPECT_EQ(off.Mode, "auto");
  EXPECT_EQ(off.Error, "");
  EXPECT_EQ(f.tool.Find("Wi-Fi")->web, before[0].web);
  EXPECT_EQ(f.tool.Find("Ethernet")->secure, before[2].secure);
  // Never configured: switched off, no server command, the capture address
  // left in place as it was off before.
  EXPECT_EQ(f.tool.Find("Ethernet")->web, P(false, "127.0.0.1", "9000"));
  EXPECT_EQ(f.tool.Find("Wi-Fi")->secure.enabled, false);
  for (size_t i = mark; i < f.tool.calls.size(); ++i) {
    const Args& a = f.tool.calls[i];
    EXPECT_FALSE(a[0] == "-setwebproxy" && a[1] == "Ethernet");
  }
  EXPECT_FALSE(fs::exists(f.record));

  // Nothing recorded: nothing runs.
  mark = f.tool.calls.size();
  EXPECT_FALSE(m->Restore().Enabled);
  EXPECT_EQ(f.tool.calls.size(), mark);
}

TEST(MacSystemProxyTest, FailedSwitchOnIsUndoneAndReportedManual) {
  MacFixture f;
  for (const char* name : {"A", "B", "C", "D"})
    f.tool.services.push_back({name, false, P(true, "p", "1"), P(false, "", "0")});
  auto before = f.tool.services;
  bool failing = true;
  f.tool.fail = [&](const Args& a) { return failing && a[0] == "-setsecurewebproxy" && a[1] == "C"; };
  auto m = f.Make();
  SystemProxyStatus s = m->Enable("127.0.0.1", 9000);
  EXPECT_TRUE(s.Supported);
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Mode, "manual");
  EXPECT_EQ(s.Error, "networksetup: exit status 1: ** Error: the operation couldn't be completed.");
  // D was never switched on; A to C are back as they were.
  size_t first_set = 0;
  while (f.tool.calls[first_set][0].find("-set") != 0) ++first_set;
  int d_switch = 0;
  for (size_t i = first_set; i < f.tool.calls.size(); ++i) {
    if (f.tool.calls[i][1] == "D" && f.tool.calls[i][0] == "-setwebproxy") ++d_switch;
  }
  EXPECT_EQ(d_switch, 1) << "D only sees its restore";
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(f.tool.services[i].web, before[i].web) << before[i].name;
    EXPECT_FALSE(f.tool.services[i].secure.enabled) << before[i].name;
  }
  EXPECT_EQ(m->Status().Mode, "manual");
  EXPECT_FALSE(fs::exists(f.record)) << "undone completely";

  // The undo failing as well: both texts, and the record stays for later.
  f.tool.fail = [&](const Args& a) {
    return (a[0] == "-setsecurewebproxy" && a[1] == "C") ||
           (a[0] == "-setwebproxystate" && a[1] == "A" && a[2] == "on" && failing);
  };
  s = m->Enable("127.0.0.1", 9000);
  EXPECT_EQ(s.Mode, "manual");
  EXPECT_NE(s.Error.find("\n"), std::string::npos) << s.Error;
  EXPECT_TRUE(fs::exists(f.record));
}

TEST(MacSystemProxyTest, SecondEnableKeepsFirstRecordAndRestoreRetries) {
  MacFixture f;
  f.tool.services = {{"Wi-Fi", false, P(true, "proxy.corp", "3128"), P(true, "proxy.corp", "3129")},
                     {"Ethernet", false, P(false, "", "0"), P(false, "", "0")}};
  auto before = f.tool.services;
  auto m = f.Make();
  ASSERT_TRUE(m->Enable("127.0.0.1", 9000).Enabled);
  ASSERT_TRUE(m->Enable("127.0.0.1", 9001).Enabled);
  EXPECT_EQ(f.tool.Find("Wi-Fi")->web, P(true, "127.0.0.1", "9001"));

  // One command fails: everything else is put back, the record stays.
  bool broken = true;
  f.tool.fail = [&](const Args& a) { return broken && a[0] == "-setwebproxy" && a[1] == "Wi-Fi"; };
  SystemProxyStatus s = m->Restore();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Mode, "auto");
  EXPECT_NE(s.Error, "");
  EXPECT_EQ(f.tool.Find("Wi-Fi")->secure, before[0].secure);
  EXPECT_FALSE(f.tool.Find("Ethernet")->web.enabled);
  EXPECT_TRUE(fs::exists(f.record));

  broken = false;
  s = m->Restore();
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(f.tool.Find("Wi-Fi")->web, before[0].web) << "the settings from before the first switch-on";
  EXPECT_FALSE(fs::exists(f.record));
}

TEST(MacSystemProxyTest, RecordLeftByACrashIsRestoredAtNextStart) {
  MacFixture f;
  f.tool.services = {{"Wi-Fi", false, P(true, "proxy.corp", "3128"), P(false, "", "0")}};
  auto before = f.tool.services;
  {
    auto crashed = f.Make();
    ASSERT_TRUE(crashed->Enable("127.0.0.1", 9000).Enabled);
  }  // ends without Restore
  ASSERT_TRUE(fs::exists(f.record));

  // A switch-on before the leftover is handled still puts back the settings
  // from before the crashed run.
  auto next = f.Make();
  ASSERT_TRUE(next->Enable("127.0.0.1", 9100).Enabled);
  ASSERT_FALSE(next->Restore().Enabled);
  EXPECT_EQ(f.tool.Find("Wi-Fi")->web, before[0].web);

  {
    auto crashed = f.Make();
    ASSERT_TRUE(crashed->Enable("127.0.0.1", 9000).Enabled);
  }
  auto start = f.Make();
  SystemProxyStatus s = start->RestoreLeftover();
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(f.tool.Find("Wi-Fi")->web, before[0].web);
  EXPECT_EQ(f.tool.Find("Wi-Fi")->secure.enabled, false);
  EXPECT_FALSE(fs::exists(f.record));
  size_t mark = f.tool.calls.size();
  start->RestoreLeftover();
  EXPECT_EQ(f.tool.calls.size(), mark) << "nothing left to do";

  // A damaged record is dropped and reported, not retried forever.
  fs::create_directories(fs::path(f.record).parent_path());
  std::ofstream(f.record) << "{not json";
  s = f.Make()->RestoreLeftover();
  EXPECT_NE(s.Error.find("system proxy record"), std::string::npos) << s.Error;
  EXPECT_FALSE(fs::exists(f.record));
}

// The real gsettings on a temporary keyfile backend.
struct GnomeFixture {
  quillon::testing::TempDir tmp;
  std::vector<std::string> env = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + tmp.Join("config")};
  CommandRunner run = RunnerWithEnv(env);
  std::string record = tmp / "app-capture/system-proxy.json";
  std::map<std::string, std::string> vars = {{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}};

  SystemProxyOptions Options() {
    SystemProxyOptions o;
    o.GOOS = "linux";
    o.Run = run;
    o.RecordPath = record;
    o.Getenv = [this](const std::string& name) { return vars.count(name) ? vars[name] : std::string(); };
    return o;
  }

  std::string Get(const std::string& schema, const std::string& key) {
    return run(std::chrono::seconds(10), "gsettings", {"get", schema, key}).output;
  }
  void Set(const std::string& schema, const std::string& key, const std::string& value) {
    auto r = run(std::chrono::seconds(10), "gsettings", {"set", schema, key, value});
    ASSERT_TRUE(r.ok()) << r.output;
  }
  std::map<std::string, std::string> All() {
    std::map<std::string, std::string> out;
    for (const char* schema :
         {"org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
      auto r = run(std::chrono::seconds(10), "gsettings", {"list-recursively", schema});
      for (const std::string& line : base::Split(r.output, "\n")) out[line] = "";
    }
    return out;
  }
};

bool HaveGnomeProxySchema() {
  return RunnerWithEnv({})(std::chrono::seconds(10), "gsettings", {"list-keys", "org.gnome.system.proxy"}).ok();
}

TEST(GnomeSystemProxyTest, SwitchesAndRestoresEveryKeyExactly) {
  if (!HaveGnomeProxySchema()) GTEST_SKIP() << "gsettings or gsettings-desktop-schemas is not installed";
  GnomeFixture f;
  f.Set("org.gnome.system.proxy", "mode", "'auto'");
  f.Set("org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp/proxy.pac'");
  f.Set("org.gnome.system.proxy.http", "host", "'proxy.corp'");
  f.Set("org.gnome.system.proxy.http", "port", "3128");
  f.Set("org.gnome.system.proxy", "ignore-hosts", "['localhost', '*.corp']");
  auto before = f.All();

  SystemProxyManager m(f.Options());
  EXPECT_TRUE(m.Status().Supported) << m.Status().Error;
  SystemProxyStatus on = m.Enable("127.0.0.1", 9000);
  ASSERT_TRUE(on.Enabled) << on.Error;
  EXPECT_EQ(f.Get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(f.Get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(f.Get("org.gnome.system.proxy.http", "port"), "9000");
  EXPECT_EQ(f.Get("org.gnome.system.proxy.https", "host"), "'127.0.0.1'");
  EXPECT_EQ(f.Get("org.gnome.system.proxy.https", "port"), "9000");
  EXPECT_EQ(f.Get("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '*.corp']") << "other keys are untouched";

  SystemProxyStatus off = m.Restore();
  EXPECT_FALSE(off.Enabled);
  EXPECT_EQ(off.Error, "");
  EXPECT_EQ(f.All(), before);
  EXPECT_FALSE(fs::exists(f.record));
}

// Keys at their default before the switch-on are at their default after
// the restore: no value of the user's is left in the settings store, so a
// later change of the desktop's default still reaches the user.
TEST(GnomeSystemProxyTest, KeysThatWereUnsetAreResetNotWritten) {
  if (!HaveGnomeProxySchema()) GTEST_SKIP() << "gsettings or gsettings-desktop-schemas is not installed";
  GnomeFixture f;
  f.Set("org.gnome.system.proxy.https", "host", "'proxy.corp'");  // the one key of the user's
  std::string keyfile = f.tmp / "config/glib-2.0/settings/keyfile";
  auto user_keys = [&] {
    std::ifstream in(keyfile);
    std::vector<std::string> out;
    std::string line, group;
    while (std::getline(in, line)) {
      if (line.starts_with("[")) group = line;
      else if (line.find('=') != std::string::npos) out.push_back(group + line.substr(0, line.find('=')));
    }
    return out;
  };
  ASSERT_EQ(user_keys(), std::vector<std::string>{"[system/proxy/https]host"});
  auto before = f.All();

  SystemProxyManager m(f.Options());
  ASSERT_TRUE(m.Enable("127.0.0.1", 9000).Enabled);
  EXPECT_GT(user_keys().size(), 1u);
  SystemProxyStatus off = m.Restore();
  EXPECT_EQ(off.Error, "");
  EXPECT_EQ(f.All(), before);
  EXPECT_EQ(user_keys(), std::vector<std::string>{"[system/proxy/https]host"});

  // The same after a crash: the record on disk keeps which keys were unset.
  {
    SystemProxyManager crashed(f.Options());
    ASSERT_TRUE(crashed.Enable("127.0.0.1", 9001).Enabled);
  }
  EXPECT_EQ(SystemProxyManager(f.Options()).RestoreLeftover().Error, "");
  EXPECT_EQ(user_keys(), std::vector<std::string>{"[system/proxy/https]host"});
  EXPECT_EQ(f.All(), before);
}

TEST(GnomeSystemProxyTest, RecordLeftByACrashIsRestoredAtNextStart) {
  if (!HaveGnomeProxySchema()) GTEST_SKIP() << "gsettings or gsettings-desktop-schemas is not installed";
  GnomeFixture f;
  f.Set("org.gnome.system.proxy.https", "host", R"("it's.corp")");
  auto before = f.All();
  {
    SystemProxyManager crashed(f.Options());
    ASSERT_TRUE(crashed.Enable("127.0.0.1", 9000).Enabled);
  }
  EXPECT_EQ(f.Get("org.gnome.system.proxy", "mode"), "'manual'");
  SystemProxyManager next(f.Options());
  SystemProxyStatus s = next.RestoreLeftover();
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(f.All(), before);
  EXPECT_FALSE(fs::exists(f.record));

  // A record naming any other key is refused whole.
  fs::create_directories(fs::path(f.record).parent_path());
  std::ofstream(f.record) << R"({"platform":"linux","services":[],"gsettings":[)"
                          << R"({"schema":"org.gnome.system.proxy","key":"mode","value":"'none'"},)"
                          << R"({"schema":"org.gnome.desktop.background","key":"picture-uri","value":"'file:///x'"}]})";
  s = SystemProxyManager(f.Options()).RestoreLeftover();
  EXPECT_NE(s.Error.find("unexpected key org.gnome.desktop.background picture-uri"), std::string::npos) << s.Error;
  EXPECT_EQ(f.All(), before) << "nothing of it was applied";
}

TEST(GnomeSystemProxyTest, UnsupportedDesktopsChangeNothing) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string gsettings;
    std::string reason;
  };
  const Case cases[] = {
      {"no GSettings desktop", {{"XDG_CURRENT_DESKTOP", "KDE"}}, "gsettings", "XDG_CURRENT_DESKTOP is \"KDE\""},
      {"no gsettings program", {{"XDG_CURRENT_DESKTOP", "GNOME"}}, "/nonexistent/gsettings", "needs gsettings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GnomeFixture f;
    f.vars = c.vars;
    int calls = 0;
    SystemProxyOptions o = f.Options();
    o.GSettings = c.gsettings;
    o.Run = [&](std::chrono::milliseconds t, const std::string& name, const Args& args) {
      ++calls;
      return f.run(t, name, args);
    };
    SystemProxyManager m(o);
    SystemProxyStatus s = m.Status();
    EXPECT_FALSE(s.Supported);
    EXPECT_NE(s.Error.find(c.reason), std::string::npos) << s.Error;
    int probes = calls;
    // A caller that treats Error as failure still runs its proxy: the
    // switch-on answers "manual" without error; the reason stays in Status.
    SystemProxyStatus e = m.Enable("127.0.0.1", 9000);
    EXPECT_FALSE(e.Supported);
    EXPECT_FALSE(e.Enabled);
    EXPECT_EQ(e.Mode, "manual");
    EXPECT_EQ(e.Error, "");
    EXPECT_EQ(m.Status().Mode, "manual");
    EXPECT_EQ(m.Restore().Error, "");
    EXPECT_EQ(calls, probes) << "nothing runs after the first look";
    EXPECT_FALSE(fs::exists(f.record));
  }
}

TEST(SystemProxyStatusTest, Json) {
  EXPECT_EQ(ToJson(SystemProxyStatus{}).dump(), R"({"supported":false,"enabled":false,"mode":"auto"})");
  EXPECT_EQ(ToJson(SystemProxyStatus{true, true, "manual", "x"}).dump(),
            R"({"supported":true,"enabled":true,"mode":"manual","error":"x"})");
}

}  // namespace
}  // namespace quillon::capture
