#include "internal/pkg/capture/certificate_manager.h"

#include "internal/pkg/capture/trust_store.h"

namespace quillon::capture {

struct CertificateManager::Impl {
  std::string root, domain_root, ca_key_path, ca_cert_path;
  std::shared_ptr<CertificateTrustStore> trust;
};

const base::Error& ErrInvalidHostname() {
  static const base::Error err = base::Error::Sentinel("invalid host name");
  return err;
}

std::string NormalizeHostname(std::string_view host) { return std::string(host); }

base::OrderedJson ToJson(const CertificateStatus& status) {
  base::OrderedJson j;
  j["available"] = status.Available;
  j["trusted"] = status.Trusted;
  if (!status.CAPath.empty()) j["caPath"] = status.CAPath;
  if (!status.Error.empty()) j["error"] = status.Error;
  if (!status.Stores.empty()) j["stores"] = status.Stores;
  return j;
}

CertificateManager::CertificateManager(std::string root) : CertificateManager(root, nullptr) {}
CertificateManager::CertificateManager(std::string root, std::shared_ptr<CertificateTrustStore> trust)
    : impl_(std::make_unique<Impl>()) {
  impl_->root = root;
  impl_->domain_root = root + "/domains";
  impl_->ca_key_path = root + "/quillon-app-capture-ca.key";
  impl_->ca_cert_path = root + "/quillon-app-capture-ca.crt";
  impl_->trust = std::move(trust);
}
CertificateManager::~CertificateManager() = default;

CertificateStatus CertificateManager::Status(bool) {
  CertificateStatus s;
  s.CAPath = impl_->ca_cert_path;
  s.Error = "not implemented yet";
  return s;
}
CertificateInstallResult CertificateManager::Install() { return {Status(false), base::Error::New("not implemented yet")}; }
CertificateInstallResult CertificateManager::Uninstall() { return {Status(false), base::Error::New("not implemented yet")}; }
base::Result<HostCertificatePtr> CertificateManager::GetCertificateForHost(std::string_view) {
  return base::Fail("not implemented yet");
}
const std::string& CertificateManager::CACertPath() const { return impl_->ca_cert_path; }
const std::string& CertificateManager::CAKeyPath() const { return impl_->ca_key_path; }
const std::string& CertificateManager::Root() const { return impl_->root; }
const std::string& CertificateManager::DomainRoot() const { return impl_->domain_root; }

}  // namespace quillon::capture
