// The one rule for a download's name, used by every way a task is named:
// the task routes (create, batch create, edit), the page-title filler and
// the automation download jobs. A name is one plain file name inside the
// download folder, so no name can place a file elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quillon::model {

// "download name must be a plain file name"
const base::Error& ErrDownloadName();

// Surrounding white space removed; the empty name is allowed (the caller
// picks one). ".", "..", and a name holding "/", "\", CR, LF or NUL fail
// with ErrDownloadName.
base::Result<std::string> NormalizeDownloadName(std::string_view name);

// A text from elsewhere (a page title) made into a plain file name:
// separators and control characters become "_", surrounding white space
// and dots are removed; empty when nothing usable is left.
std::string SanitizeDownloadName(std::string_view text);

}  // namespace quillon::model
