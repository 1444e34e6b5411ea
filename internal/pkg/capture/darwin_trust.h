// Reading macOS trust-settings records (what `plutil -extract trustList.<SHA1>
// xml1` prints for one certificate): whether they let the certificate anchor
// TLS server trust.
#pragma once

#include <string_view>
#include <utility>

#include "common/base/error.h"
#include "internal/pkg/capture/plist.h"

namespace quillon::capture {

// The DER body of 1.2.840.113635.100.1.3, Apple's SSL policy.
inline constexpr std::string_view kDarwinSSLServerPolicyOID{"\x2A\x86\x48\x86\xF7\x63\x64\x01\x03", 9};

// True when the record allows SSL: no constraints at all, or some applying
// constraint with result 1 (trust as root) and no applying deny (result 3).
base::Result<bool> DarwinTrustRecordAllowsSSL(std::string_view plist_xml);

// One constraint: whether it applies to TLS server trust, and its result.
base::Result<std::pair<bool, int>> DarwinSSLTrustConstraint(const PlistValue& constraint);

}  // namespace quillon::capture
