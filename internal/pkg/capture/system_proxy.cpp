#include "internal/pkg/capture/system_proxy.h"

namespace quillon::capture {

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
  o.GOOS = "linux";
  o.Run = RunCommand;
  o.RecordPath = data_dir + "/system-proxy.json";
  return o;
}

struct SystemProxyManager::Impl {
  SystemProxyOptions options;
  SystemProxyStatus status;
};

SystemProxyManager::SystemProxyManager(SystemProxyOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}
SystemProxyManager::~SystemProxyManager() = default;
SystemProxyStatus SystemProxyManager::Status() { return impl_->status; }
SystemProxyStatus SystemProxyManager::Enable(std::string_view, int) { return impl_->status; }
SystemProxyStatus SystemProxyManager::Restore() { return impl_->status; }
SystemProxyStatus SystemProxyManager::RestoreLeftover() { return impl_->status; }

}  // namespace quillon::capture
