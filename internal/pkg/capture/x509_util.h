// OpenSSL pieces shared by the certificate manager and the trust stores.
// Private to the package: only its .cpp files include it.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace quillon::capture::x509 {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CertPtr = std::unique_ptr<X509, X509Free>;

// The text of OpenSSL's most recent error, for wrapping into our own.
std::string LastError();

struct PemBlock {
  std::string type;  // "CERTIFICATE", "RSA PRIVATE KEY" ...
  std::string der;
};
// Successive PEM blocks of data; stops at the first that does not decode.
std::vector<PemBlock> DecodePemBlocks(std::string_view data, size_t max_blocks = SIZE_MAX);

base::Result<CertPtr> ParseCertificateDER(std::string_view der);
// The first PEM block of data as a certificate.
base::Result<CertPtr> ParseCertificatePEM(std::string_view data);
// The first PEM block of data as an RSA key: PKCS #1 first, then PKCS #8
// (whose key must be RSA, else "CA key is not RSA").
base::Result<PkeyPtr> ParseRSAPrivateKey(std::string_view data);

std::string CertificateDER(X509* cert);
std::string CertificatePEM(X509* cert);
// PKCS #1 "RSA PRIVATE KEY" PEM.
std::string PrivateKeyPEM(EVP_PKEY* key);

// A new RSA key of the given size from the system's secure random source.
base::Result<PkeyPtr> GenerateRSAKey(int bits = 2048);

// Verifies leaf for server authentication at the present time against a pool
// holding only root, for host (a DNS name or an IP literal).
bool VerifyWithRoot(X509* leaf, X509* root, std::string_view host);
// The same against OpenSSL's default trust, or the given file/folder when set.
bool VerifyWithDefaultTrust(X509* leaf, std::string_view host, const std::string& ca_file, const std::string& ca_dir);

// Upper-case hexadecimal SHA-1 of the DER bytes (the macOS trust key).
std::string SHA1Hex(std::string_view der);
// The certificate's serial number as hexadecimal digits.
std::string SerialHex(X509* cert);

}  // namespace quillon::capture::x509
