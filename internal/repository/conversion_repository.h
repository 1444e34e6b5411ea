// Format conversions in the table "conversions" (deleted for good).
#pragma once

#include <string>

#include "common/base/error.h"
#include "internal/model/conversion.h"
#include "internal/repository/db.h"
#include "internal/repository/query.h"

namespace quillon::repository {

class ConversionRepository {
 public:
  explicit ConversionRepository(DB* db) : db_(db) {}

  // All conversions counted, one page newest first.
  base::Result<Page<model::Conversion>> FindWithPagination(const model::ConversionPagination& p);
  // Fills an empty ID and empty times, then inserts.
  base::Status Create(model::Conversion& conversion);
  // The conversion, or the error ErrRecordNotFound.
  base::Result<model::Conversion> FindByID(const std::string& id);
  // Writes every field by ID (a zero creation time keeps the stored one),
  // inserting the record when no row has that ID.
  base::Status Update(model::Conversion& conversion);
  base::Status Delete(const std::string& id);

 private:
  DB* db_;
};

}  // namespace quillon::repository
