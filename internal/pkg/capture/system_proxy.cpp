#include "internal/pkg/capture/system_proxy.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/base/file.h"
#include "common/base/format.h"
#include "common/base/strings.h"
#include "internal/pkg/capture/trust_store.h"

namespace quillon::capture {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kToolTimeout = 5s;

struct ProxyConfig {
  bool Enabled = false;
  std::string Server;
  std::string Port;
};

struct MacService {
  std::string Name;
  ProxyConfig Web;
  ProxyConfig SecureWeb;
};

// One GSettings key and the value it had, in GVariant text as `gsettings
// get` prints it (which `gsettings set` reads back unchanged).
struct GSettingsKey {
  std::string Schema;
  std::string Key;
  std::string Value;
  // The key was at its default (no value of the user's): restoring resets
  // it, so later changes of the desktop's default reach the user again.
  bool Unset = false;
};

// What a switch-on changed, to be put back.
struct Record {
  std::string Platform;  // "darwin" or "linux"
  std::vector<MacService> Mac;
  std::vector<GSettingsKey> GSettings;
};

constexpr std::string_view kProxySchema = "org.gnome.system.proxy";
constexpr std::string_view kHTTPSchema = "org.gnome.system.proxy.http";
constexpr std::string_view kHTTPSSchema = "org.gnome.system.proxy.https";

// Every key a switch-on changes, in the order they are recorded.
constexpr std::pair<std::string_view, std::string_view> kGSettingsKeys[] = {
    {kProxySchema, "mode"}, {kProxySchema, "autoconfig-url"}, {kHTTPSchema, "host"},
    {kHTTPSchema, "port"},  {kHTTPSSchema, "host"},           {kHTTPSSchema, "port"}};

// Desktops that read their proxy from org.gnome.system.proxy.
constexpr std::string_view kGSettingsDesktops[] = {"gnome",           "ubuntu",       "unity",          "cinnamon",
                                                   "x-cinnamon",      "budgie",       "budgie-desktop", "pantheon",
                                                   "gnome-flashback", "gnome-classic"};

std::string MatchLineValue(const std::string& text, const RE2& pattern) {
  std::string value;
  if (!RE2::PartialMatch(text, pattern, &value)) return {};
  return std::string(base::TrimSpace(value));
}

base::OrderedJson ConfigJson(const ProxyConfig& c) {
  return base::OrderedJson{{"enabled", c.Enabled}, {"server", c.Server}, {"port", c.Port}};
}

ProxyConfig ConfigFromJson(const base::OrderedJson& j) {
  ProxyConfig c;
  c.Enabled = j.value("enabled", false);
  c.Server = j.value("server", "");
  c.Port = j.value("port", "");
  return c;
}

std::string RecordText(const Record& r) {
  base::OrderedJson j;
  j["platform"] = r.Platform;
  j["services"] = base::OrderedJson::array();
  for (const auto& s : r.Mac) {
    j["services"].push_back({{"name", s.Name}, {"web", ConfigJson(s.Web)}, {"secureWeb", ConfigJson(s.SecureWeb)}});
  }
  j["gsettings"] = base::OrderedJson::array();
  for (const auto& k : r.GSettings)
    j["gsettings"].push_back({{"schema", k.Schema}, {"key", k.Key}, {"value", k.Value}, {"unset", k.Unset}});
  return j.dump(2) + "\n";
}

base::Result<Record> ParseRecord(std::string_view text) {
  auto j = base::ParseOrderedJson(text);
  if (!j) return base::Fail(j.error());
  try {
    Record r;
    r.Platform = j->at("platform").get<std::string>();
    for (const auto& s : j->value("services", base::OrderedJson::array())) {
      r.Mac.push_back(
          {s.at("name").get<std::string>(), ConfigFromJson(s.at("web")), ConfigFromJson(s.at("secureWeb"))});
    }
    for (const auto& k : j->value("gsettings", base::OrderedJson::array())) {
      GSettingsKey key{k.at("schema").get<std::string>(), k.at("key").get<std::string>(),
                       k.at("value").get<std::string>(), k.value("unset", false)};
      // Only the keys a switch-on changes are ever put back, whatever the
      // file says.
      bool known = false;
      for (auto [schema, name] : kGSettingsKeys) known = known || (key.Schema == schema && key.Key == name);
      if (!known) return base::Fail("malformed record: unexpected key " + key.Schema + " " + key.Key);
      r.GSettings.push_back(std::move(key));
    }
    return r;
  } catch (const std::exception& e) {
    return base::Fail(std::string("malformed record: ") + e.what());
  }
}

std::string JoinErrors(const std::vector<std::string>& errors) { return base::Join(errors, "\n"); }

}  // namespace

base::OrderedJson ToJson(const SystemProxyStatus& status) {
  base::OrderedJson j;
  j["supported"] = status.Supported;
  j["enabled"] = status.Enabled;
  j["mode"] = status.Mode;
  if (!status.Error.empty()) j["error"] = status.Error;
  return j;
}

SystemProxyOptions DefaultSystemProxyOptions(const std::string& data_dir) {
  SystemProxyOptions o;
  o.GOOS = RunningOS();
  o.Run = RunCommand;
  o.RecordPath = data_dir.empty() ? std::string() : (fs::path(data_dir) / "system-proxy.json").string();
  o.Getenv = [](const std::string& name) {
    const char* v = getenv(name.c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  return o;
}

struct SystemProxyManager::Impl {
  SystemProxyOptions o;
  std::mutex mu;
  SystemProxyStatus status;
  std::optional<Record> record;
  // Why switching is impossible here; decided on first use, as it may run
  // gsettings.
  std::optional<std::string> unsupported;
  bool probed = false;

  RE2 enabled_re{R"((?i)Enabled:\s*Yes)"};
  RE2 server_re{R"((?i)Server:\s*(.*))"};
  RE2 port_re{R"((?i)Port:\s*(.*))"};

  procx::RunResult Tool(const std::string& program, std::vector<std::string> args) {
    return o.Run(kToolTimeout, program, args);
  }
  procx::RunResult NetworkSetup(std::vector<std::string> args) { return Tool(o.NetworkSetup, std::move(args)); }
  procx::RunResult GSettings(std::vector<std::string> args) { return Tool(o.GSettings, std::move(args)); }

  std::string Env(const std::string& name) const { return o.Getenv ? o.Getenv(name) : std::string(); }

  // Caller holds mu.
  void Probe() {
    if (probed) return;
    probed = true;
    if (o.GOOS == "darwin") return;
    if (o.GOOS != "linux") {
      unsupported = "system proxy switching is not supported on this platform";
      return;
    }
    std::string desktop = Env("XDG_CURRENT_DESKTOP");
    bool gsettings_desktop = !Env("GSETTINGS_BACKEND").empty();
    for (const std::string& name : base::Split(base::ToLower(desktop), ":")) {
      for (std::string_view known : kGSettingsDesktops) {
        if (name == known) gsettings_desktop = true;
      }
    }
    if (!gsettings_desktop) {
      unsupported = base::Sprintf(
          "system proxy switching needs a desktop that keeps its proxy settings in GSettings (GNOME and alike); "
          "XDG_CURRENT_DESKTOP is %q",
          desktop);
      return;
    }
    auto keys = GSettings({"list-keys", std::string(kProxySchema)});
    if (!keys.ok()) {
      unsupported =
          "system proxy switching needs gsettings with the org.gnome.system.proxy schema: " + keys.error->Message();
    }
  }

  SystemProxyStatus Unsupported(std::string_view mode) {
    status = SystemProxyStatus{false, false, std::string(mode), *unsupported};
    return status;
  }

  // ---- the record on disk ----

  base::Status SaveRecord() {
    if (o.RecordPath.empty() || !record) return base::Ok();
    fs::path path(o.RecordPath);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return base::Fail(base::ErrnoError("mkdir " + path.parent_path().string(), ec.value()));
    return base::WriteFileAtomic(o.RecordPath, RecordText(*record), 0600);
  }

  void DropRecord() {
    record.reset();
    if (!o.RecordPath.empty()) unlink(o.RecordPath.c_str());
  }

  // A record on disk from a run that never put the settings back: the
  // settings it holds are the ones from before any switch-on.
  base::Result<std::optional<Record>> LoadRecord() {
    if (o.RecordPath.empty()) return std::optional<Record>();
    std::ifstream in(o.RecordPath, std::ios::binary);
    if (!in) return std::optional<Record>();
    std::stringstream ss;
    ss << in.rdbuf();
    auto r = ParseRecord(ss.str());
    if (!r) return base::Fail(base::Wrap(r.error(), "system proxy record " + o.RecordPath));
    return std::optional<Record>(std::move(*r));
  }

  // ---- macOS ----

  base::Result<ProxyConfig> GetMacProxyConfig(const std::string& command, const std::string& service) {
    auto r = NetworkSetup({command, service});
    if (!r.ok()) return base::Fail(*r.error);
    ProxyConfig c;
    c.Enabled = RE2::PartialMatch(r.output, enabled_re);
    c.Server = MatchLineValue(r.output, server_re);
    c.Port = MatchLineValue(r.output, port_re);
    return c;
  }

  base::Result<std::vector<MacService>> SnapshotMacServices() {
    auto listing = NetworkSetup({"-listallnetworkservices"});
    if (!listing.ok()) return base::Fail(*listing.error);
    std::vector<MacService> services;
    for (const std::string& raw : base::Split(listing.output, "\n")) {
      std::string name(base::TrimSpace(raw));
      if (name.empty() || name.starts_with("An asterisk") || name.starts_with("*")) continue;
      MacService s{name, {}, {}};
      auto web = GetMacProxyConfig("-getwebproxy", name);
      if (!web) return base::Fail(web.error());
      auto secure = GetMacProxyConfig("-getsecurewebproxy", name);
      if (!secure) return base::Fail(secure.error());
      s.Web = *web;
      s.SecureWeb = *secure;
      services.push_back(std::move(s));
    }
    return services;
  }

  base::Status EnableMac(const std::string& host, const std::string& port) {
    for (const auto& s : record->Mac) {
      for (std::vector<std::string> args : {std::vector<std::string>{"-setwebproxy", s.Name, host, port},
                                            {"-setwebproxystate", s.Name, "on"},
                                            {"-setsecurewebproxy", s.Name, host, port},
                                            {"-setsecurewebproxystate", s.Name, "on"}}) {
        auto r = NetworkSetup(args);
        if (!r.ok()) return base::Fail(*r.error);
      }
    }
    return base::Ok();
  }

  base::Status RestoreMacProxyKind(const std::string& service, std::string_view kind, const ProxyConfig& c) {
    bool secure = kind == "secureWeb";
    std::string set = secure ? "-setsecurewebproxy" : "-setwebproxy";
    std::string state = secure ? "-setsecurewebproxystate" : "-setwebproxystate";
    if (!c.Server.empty() && !c.Port.empty() && c.Port != "0") {
      auto r = NetworkSetup({set, service, c.Server, c.Port});
      if (!r.ok()) return base::Fail(*r.error);
    }
    auto r = NetworkSetup({state, service, c.Enabled ? "on" : "off"});
    if (!r.ok()) return base::Fail(*r.error);
    return base::Ok();
  }

  std::vector<std::string> RestoreMac() {
    std::vector<std::string> errors;
    for (const auto& s : record->Mac) {
      if (auto st = RestoreMacProxyKind(s.Name, "web", s.Web); !st) errors.push_back(st.error().Message());
      if (auto st = RestoreMacProxyKind(s.Name, "secureWeb", s.SecureWeb); !st) errors.push_back(st.error().Message());
    }
    return errors;
  }

  // ---- GSettings ----

  base::Result<std::vector<GSettingsKey>> SnapshotGSettings() {
    std::vector<GSettingsKey> keys;
    for (auto [schema, key] : kGSettingsKeys) {
      auto r = GSettings({"get", std::string(schema), std::string(key)});
      if (!r.ok()) return base::Fail(*r.error);
      keys.push_back({std::string(schema), std::string(key), r.output, IsDefault(schema, key, r.output)});
    }
    return keys;
  }

  // Whether value is the schema's default, read through GSettings' memory
  // backend, which holds no value of the user's. A key the user set to
  // exactly its default counts as unset too; it reads the same either way.
  // When the default cannot be read the key counts as set (restored by
  // value, as before).
  bool IsDefault(std::string_view schema, std::string_view key, const std::string& value) {
    auto r = Tool("env", {"GSETTINGS_BACKEND=memory", o.GSettings, "get", std::string(schema), std::string(key)});
    return r.ok() && r.output == value;
  }

  static std::string Quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "'";
  }

  base::Status EnableGSettings(const std::string& host, const std::string& port) {
    // The mode goes last, so the desktop switches over once host and port
    // are in place.
    const std::vector<std::vector<std::string>> sets = {{"set", std::string(kHTTPSchema), "host", Quote(host)},
                                                        {"set", std::string(kHTTPSchema), "port", port},
                                                        {"set", std::string(kHTTPSSchema), "host", Quote(host)},
                                                        {"set", std::string(kHTTPSSchema), "port", port},
                                                        {"set", std::string(kProxySchema), "autoconfig-url", "''"},
                                                        {"set", std::string(kProxySchema), "mode", "'manual'"}};
    for (const auto& args : sets) {
      auto r = GSettings(args);
      if (!r.ok()) return base::Fail(*r.error);
    }
    return base::Ok();
  }

  std::vector<std::string> RestoreGSettings() {
    std::vector<std::string> errors;
    // The mode first: the desktop stops using the capture proxy at once.
    std::vector<const GSettingsKey*> order;
    for (const auto& k : record->GSettings) {
      if (k.Key == "mode" && k.Schema == kProxySchema) order.insert(order.begin(), &k);
      else order.push_back(&k);
    }
    for (const GSettingsKey* k : order) {
      auto r = k->Unset ? GSettings({"reset", k->Schema, k->Key}) : GSettings({"set", k->Schema, k->Key, k->Value});
      if (!r.ok()) errors.push_back(r.error->Message());
    }
    return errors;
  }

  // ---- shared steps ----

  base::Status TakeRecord() {
    Record r;
    r.Platform = o.GOOS;
    if (o.GOOS == "darwin") {
      auto services = SnapshotMacServices();
      if (!services) return base::Fail(services.error());
      r.Mac = std::move(*services);
    } else {
      auto keys = SnapshotGSettings();
      if (!keys) return base::Fail(keys.error());
      r.GSettings = std::move(*keys);
    }
    record = std::move(r);
    // Kept on disk before anything changes, so a crash in between still
    // leaves what to put back.
    if (auto st = SaveRecord(); !st) {
      record.reset();
      return st;
    }
    return base::Ok();
  }

  // Puts the held record back; an empty list means done (record dropped).
  std::vector<std::string> RestoreRecord() {
    if (!record) return {};
    std::vector<std::string> errors = record->Platform == "darwin" ? RestoreMac() : RestoreGSettings();
    if (errors.empty()) DropRecord();
    return errors;
  }

  SystemProxyStatus RestoreLocked() {
    auto errors = RestoreRecord();
    if (errors.empty()) {
      status = SystemProxyStatus{true, false, std::string(kSystemProxyModeAuto), ""};
    } else {
      status = SystemProxyStatus{true, true, std::string(kSystemProxyModeAuto), JoinErrors(errors)};
    }
    return status;
  }
};

SystemProxyManager::SystemProxyManager(SystemProxyOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->o = std::move(options);
  impl_->status = SystemProxyStatus{true, false, std::string(kSystemProxyModeAuto), ""};
}

SystemProxyManager::~SystemProxyManager() = default;

SystemProxyStatus SystemProxyManager::Status() {
  std::lock_guard lock(impl_->mu);
  impl_->Probe();
  if (impl_->unsupported && !impl_->record) {
    SystemProxyStatus s = impl_->status;
    s.Supported = false;
    s.Error = *impl_->unsupported;
    return s;
  }
  return impl_->status;
}

SystemProxyStatus SystemProxyManager::Enable(std::string_view host, int port) {
  std::lock_guard lock(impl_->mu);
  impl_->Probe();
  if (impl_->unsupported) {
    // Nothing to switch: the proxy runs and the user points programs at it
    // by hand. The reason stays visible in Status.
    impl_->Unsupported(kSystemProxyModeManual);
    return SystemProxyStatus{false, false, std::string(kSystemProxyModeManual), ""};
  }
  std::string host_text(host);
  std::string port_text = std::to_string(port);
  base::Status result = base::Ok();
  if (!impl_->record) {
    auto leftover = impl_->LoadRecord();
    if (leftover && *leftover && (*leftover)->Platform == impl_->o.GOOS) impl_->record = std::move(**leftover);
  }
  if (!impl_->record) result = impl_->TakeRecord();
  if (result) {
    result = impl_->o.GOOS == "darwin" ? impl_->EnableMac(host_text, port_text)
                                       : impl_->EnableGSettings(host_text, port_text);
  }
  if (result) {
    impl_->status = SystemProxyStatus{true, true, std::string(kSystemProxyModeAuto), ""};
    return impl_->status;
  }
  std::string text = result.error().Message();
  if (impl_->record) {
    auto errors = impl_->RestoreRecord();
    if (!errors.empty()) text += "\n" + JoinErrors(errors);
  }
  impl_->status = SystemProxyStatus{true, false, std::string(kSystemProxyModeManual), text};
  return impl_->status;
}

SystemProxyStatus SystemProxyManager::Restore() {
  std::lock_guard lock(impl_->mu);
  impl_->Probe();
  if (impl_->unsupported && !impl_->record) {
    impl_->Unsupported(kSystemProxyModeAuto);
    return SystemProxyStatus{false, false, std::string(kSystemProxyModeAuto), ""};
  }
  return impl_->RestoreLocked();
}

SystemProxyStatus SystemProxyManager::RestoreLeftover() {
  std::lock_guard lock(impl_->mu);
  impl_->Probe();
  if (impl_->record) return impl_->status;
  auto leftover = impl_->LoadRecord();
  if (!leftover) {
    // A record that cannot be read can never be put back; keeping it would
    // only block every later switch-on.
    impl_->DropRecord();
    impl_->status.Error = leftover.error().Message();
    return impl_->status;
  }
  if (!*leftover || (*leftover)->Platform != impl_->o.GOOS) {
    if (*leftover) impl_->DropRecord();
    if (impl_->unsupported) return impl_->Unsupported(kSystemProxyModeAuto);
    return impl_->status;
  }
  impl_->record = std::move(**leftover);
  return impl_->RestoreLocked();
}

}  // namespace quillon::capture
