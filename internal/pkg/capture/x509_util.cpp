#include "internal/pkg/capture/x509_util.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/base/format.h"

namespace quillon::capture::x509 {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemoryReader(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string Drain(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

bool VerifyIn(X509_STORE* store, X509* leaf, std::string_view host) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, nullptr) != 1) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  std::string name(host);
  unsigned char ip[16];
  if (inet_pton(AF_INET, name.c_str(), ip) == 1 || inet_pton(AF_INET6, name.c_str(), ip) == 1) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return false;
  } else if (X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) != 1) {
    return false;
  }
  bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

std::string LastError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown openssl error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::vector<PemBlock> DecodePemBlocks(std::string_view data, size_t max_blocks) {
  std::vector<PemBlock> blocks;
  BioPtr bio = MemoryReader(data);
  while (bio && blocks.size() < max_blocks) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) break;
    blocks.push_back({name, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  ERR_clear_error();
  return blocks;
}

base::Result<CertPtr> ParseCertificateDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::Fail("x509: " + LastError());
  return cert;
}

base::Result<CertPtr> ParseCertificatePEM(std::string_view data) {
  auto blocks = DecodePemBlocks(data, 1);
  if (blocks.empty()) return base::Fail("invalid certificate PEM");
  return ParseCertificateDER(blocks[0].der);
}

base::Result<PkeyPtr> ParseRSAPrivateKey(std::string_view data) {
  auto blocks = DecodePemBlocks(data, 1);
  if (blocks.empty()) return base::Fail("invalid key PEM");
  const std::string& der = blocks[0].der;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // PKCS #1 first.
  PkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  if (key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
    ERR_clear_error();
    return key;
  }
  ERR_clear_error();
  p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), PKCS8_PRIV_KEY_INFO_free);
  if (!info) return base::Fail("x509: " + LastError());
  PkeyPtr any(EVP_PKCS82PKEY(info.get()));
  if (!any) return base::Fail("x509: " + LastError());
  if (EVP_PKEY_get_base_id(any.get()) != EVP_PKEY_RSA) return base::Fail("CA key is not RSA");
  return any;
}

std::string CertificateDER(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string CertificatePEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return Drain(bio.get());
}

std::string PrivateKeyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  return Drain(bio.get());
}

base::Result<PkeyPtr> GenerateRSAKey(int bits) {
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return base::Fail("generate rsa key: " + LastError());
  return key;
}

bool VerifyWithRoot(X509* leaf, X509* root, std::string_view host) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (!store || X509_STORE_add_cert(store.get(), root) != 1) return false;
  return VerifyIn(store.get(), leaf, host);
}

bool VerifyWithDefaultTrust(X509* leaf, std::string_view host, const std::string& ca_file, const std::string& ca_dir) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return false;
  if (ca_file.empty() && ca_dir.empty()) {
    if (X509_STORE_set_default_paths(store.get()) != 1) return false;
  } else if (X509_STORE_load_locations(store.get(), ca_file.empty() ? nullptr : ca_file.c_str(),
                                       ca_dir.empty() ? nullptr : ca_dir.c_str()) != 1) {
    ERR_clear_error();
    return false;
  }
  return VerifyIn(store.get(), leaf, host);
}

std::string SHA1Hex(std::string_view der) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string SerialHex(X509* cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr), BN_free);
  if (!bn) return {};
  char* hex = BN_bn2hex(bn.get());
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  return out;
}

}  // namespace quillon::capture::x509
