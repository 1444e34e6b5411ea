#include "internal/pkg/capture/darwin_trust.h"

#include <charconv>

#include "common/base/strings.h"

namespace quillon::capture {

base::Result<std::pair<bool, int>> DarwinSSLTrustConstraint(const PlistValue& constraint) {
  if (constraint.kind != "dict") return base::Fail("trust constraint is not a dictionary");
  // Constraints narrowed to one application, a policy string, a key usage or
  // an allowed error are not a plain TLS server trust decision.
  for (const char* key : {"kSecTrustSettingsApplication", "kSecTrustSettingsPolicyString", "kSecTrustSettingsKeyUsage",
                          "kSecTrustSettingsAllowedError"}) {
    if (constraint.Find(key) != nullptr) return std::pair{false, 0};
  }
  const PlistValue* policy = constraint.Find("kSecTrustSettingsPolicy");
  const PlistValue* policy_name = constraint.Find("kSecTrustSettingsPolicyName");
  if (policy != nullptr) {
    if (policy->kind != "data") return base::Fail("trust policy is not data");
    auto oid = DecodePlistData(*policy);
    if (!oid) return base::Fail(oid.error());
    if (*oid != kDarwinSSLServerPolicyOID) return std::pair{false, 0};
    if (policy_name != nullptr && (policy_name->kind != "string" || policy_name->text != "sslServer")) {
      return std::pair{false, 0};
    }
  } else if (policy_name != nullptr) {
    return base::Fail("trust policy name is present without policy data");
  }
  const PlistValue* result = constraint.Find("kSecTrustSettingsResult");
  if (result == nullptr) return std::pair{true, 1};
  if (result->kind != "integer") return base::Fail("trust result is not an integer");
  std::string_view text = base::TrimSpace(result->text);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return base::Fail("trust result " + std::string(text) + " is not a decimal number");
  }
  if (value < INT32_MIN || value > INT32_MAX)
    return base::Fail("trust result " + std::string(text) + " is out of range");
  return std::pair{true, static_cast<int>(value)};
}

base::Result<bool> DarwinTrustRecordAllowsSSL(std::string_view plist_xml) {
  auto root = DecodePlist(plist_xml);
  if (!root) return base::Fail(root.error());
  if (root->kind != "dict") return base::Fail("trust settings record is not a dictionary");
  const PlistValue* settings = root->Find("trustSettings");
  if (settings == nullptr) return true;
  if (settings->kind != "array") return base::Fail("trustSettings is not an array");
  if (settings->array.empty()) return true;
  bool allowed = false;
  for (const PlistValue& constraint : settings->array) {
    auto c = DarwinSSLTrustConstraint(constraint);
    if (!c) return base::Fail(c.error());
    if (!c->first) continue;
    if (c->second == 3) return false;  // an applying deny wins wherever it stands
    if (c->second == 1) allowed = true;
  }
  return allowed;
}

}  // namespace quillon::capture
