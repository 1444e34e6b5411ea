// Local files known by a stable identifier: registration with the type
// from the file extension, the size and the media type, once per path.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/thread_annotations.h"
#include "internal/model/asset.h"
#include "internal/repository/asset_repository.h"

namespace quillon::service {

inline constexpr std::string_view kAssetSourceDownload = "download";
inline constexpr std::string_view kAssetSourceAutomationOutput = "automation-output";
inline constexpr std::string_view kAssetCreatedByDownload = "download";
inline constexpr std::string_view kAssetCreatedByAutomation = "automation";

// "video", "audio", "image", "subtitle", "archive" by the extension of the
// final path element (letter case ignored); "text" for any other extension
// or none.
model::AssetType InferAssetType(std::string_view path);

class AssetService {
 public:
  explicit AssetService(repository::AssetRepository* repo) : repo_(repo) {}

  // Source type "download", created by "download".
  base::Result<model::Asset> RegisterDownloadAsset(const std::string& path);
  // Source type "automation-output", created by "automation", with the run.
  base::Result<model::Asset> RegisterAutomationOutputAsset(const std::string& path, const std::string& run_id);
  // The asset already registered for exactly path, returned unchanged; else
  // a new record for the file (an error when the file cannot be examined).
  base::Result<model::Asset> Register(const std::string& path, std::string_view source_type,
                                      std::string_view created_by, std::string_view run_id);

  // The asset registered for exactly path; repository::ErrRecordNotFound
  // when there is none.
  base::Result<model::Asset> FindByPath(const std::string& path);

 private:
  repository::AssetRepository* repo_;
  // Registrations of one service run one at a time, so two callers
  // registering the same new path get the same record.
  base::Mutex mu_;
};

}  // namespace quillon::service
