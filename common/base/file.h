// Whole-file writes that a crash or a full disk cannot leave half done.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quillon::base {

// Replaces path with data: written to a temporary name in the same folder
// with the given mode (set before the first byte, so a key is never
// readable by others), synced, renamed over path, and the folder synced so
// the rename itself survives a crash. On failure path is as it was and the
// temporary file is gone. The folder must exist.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace quillon::base
