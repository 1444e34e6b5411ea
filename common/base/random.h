// The one source of secure random bytes, and the identifiers and tokens made
// from it. Every identifier another program or a user may see (task ids,
// request ids, job ids, tokens, certificate serials) must come from here, so
// none of them is guessable from another.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "common/base/error.h"

namespace quillon::base {

// Fills buf from OpenSSL's cryptographically secure generator. On failure
// the contents of buf are unspecified and the error says why.
Status RandomBytes(std::span<unsigned char> buf);

// The same for callers that cannot go on without random bytes: a failing
// generator ends the process with a message on stderr, since a predictable
// identifier is worse than none.
void MustRandomBytes(std::span<unsigned char> buf);

// A new random (version 4, RFC 4122 variant) UUID in its 36-character
// lower-case form. Bytes come from a per-thread batch, so that a request
// that needs one id does not pay a call into the generator each time.
std::string NewUUID();

// n random bytes as 2n lower-case hexadecimal characters.
std::string RandomHex(size_t n);

}  // namespace quillon::base
