#include "internal/pkg/capture/trust_store.h"

namespace quillon::capture {

std::string RunningOS() { return "linux"; }
PlatformTrustConfig DefaultPlatformTrustConfig() {
  PlatformTrustConfig c;
  c.GOOS = RunningOS();
  c.Run = RunCommand;
  return c;
}
std::shared_ptr<CertificateTrustStore> NewPlatformTrustStore(PlatformTrustConfig) { return nullptr; }

}  // namespace quillon::capture
