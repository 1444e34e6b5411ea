// The point-in-time type of every stored record (see common/dbx).
#pragma once

#include "common/dbx/timestamp.h"

namespace quillon::model {

using Timestamp = dbx::Timestamp;

}  // namespace quillon::model
