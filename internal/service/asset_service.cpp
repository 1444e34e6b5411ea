/*
 * Turns a path on disk into one stored asset record, keyed by the path text exactly as given. The
 * two public registration calls just supply the source, creator and run labels, and both end in
 * Register. Register looks the path up, examines the file when no record exists, and then stores a
 * new one. Type, media type and display name come from the path text, while the size comes from
 * the file system; nothing here opens the file.
 */
#include "internal/service/asset_service.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/base/strings.h"
#include "common/netx/mime.h"

namespace quillon::service {
namespace {

std::string_view FinalElement(std::string_view path) {
  // A path ending in "/" gives an empty element, and so no extension.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text from the last "." of the final path element, in lower case.
std::string Extension(std::string_view path) {
  std::string_view name = FinalElement(path);
  size_t dot = name.rfind('.');
  // A leading dot counts: ".mp4" gives ".mp4", and "x.mp4.part" gives ".part".
  if (dot == std::string_view::npos) return "";
  return base::ToLower(name.substr(dot));
}

}  // namespace

model::AssetType InferAssetType(std::string_view path) {
  struct Group {
    const char* type;
    std::initializer_list<std::string_view> exts;
  };
  static const Group kGroups[] = {
      {"video", {".mp4", ".mkv", ".mov", ".m4v", ".avi", ".webm"}},
      {"audio", {".mp3", ".m4a", ".aac", ".wav", ".flac", ".ogg"}},
      {"image", {".jpg", ".jpeg", ".png", ".gif", ".webp"}},
      {"subtitle", {".srt", ".ass", ".ssa", ".vtt"}},
      {"archive", {".zip", ".tar", ".gz", ".tgz"}},
  };
  std::string ext = Extension(path);
  for (const Group& g : kGroups) {
    for (std::string_view e : g.exts) {
      if (ext == e) return g.type;
    }
  }
  return "text";
}

base::Result<model::Asset> AssetService::RegisterDownloadAsset(const std::string& path) {
  return Register(path, kAssetSourceDownload, kAssetCreatedByDownload, "");
}

base::Result<model::Asset> AssetService::RegisterAutomationOutputAsset(const std::string& path,
                                                                       const std::string& run_id) {
  return Register(path, kAssetSourceAutomationOutput, kAssetCreatedByAutomation, run_id);
}

base::Result<model::Asset> AssetService::FindByPath(const std::string& path) { return repo_->FindByPath(path); }

base::Result<model::Asset> AssetService::Register(const std::string& path, std::string_view source_type,
                                                  std::string_view created_by, std::string_view run_id) {
  base::MutexLock lock(mu_);
  // The look-up and the later Create share one hold of the lock; released between them, two
  // callers could both find nothing and both create.
  auto existing = repo_->FindByPath(path);
  if (existing) return existing;
  // Only "not found" leads on to creation. Any other look-up error is returned, since the path may
  // already have a record.
  if (!base::Is(existing.error(), repository::ErrRecordNotFound())) return base::Fail(existing.error());

  struct stat st {};
  // Reached for new paths only, so a registered path is still returned after its file has gone.
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));

  model::Asset asset;
  asset.Type = InferAssetType(path);
  asset.SourceType = std::string(source_type);
  asset.Path = path;
  asset.Size = static_cast<int64_t>(st.st_size);
  asset.MimeType = netx::TypeByExtension(Extension(path));
  asset.DisplayName = std::string(FinalElement(path));
  asset.CreatedBy = std::string(created_by);
  asset.CreatedByRunID = std::string(run_id);
  if (auto created = repo_->Create(asset); !created) return base::Fail(created.error());
  return asset;
}

}  // namespace quillon::service
