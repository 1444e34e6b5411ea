// Format conversions: stored records of a source file and a wanted audio
// format, each run to completion with ffmpeg on the caller's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/thread_annotations.h"
#include "internal/config/config.h"
#include "internal/model/conversion.h"
#include "internal/pkg/downloader/runner/runner.h"
#include "internal/repository/asset_repository.h"
#include "internal/repository/conversion_repository.h"

namespace quillon::service {

// "conversion task not found"
const base::Error& ErrConversionNotFound();
// "local conversion runner is not configured"
const base::Error& ErrConversionRunnerNotConfigured();
// "output file already exists: <path>": the output path holds a file this
// conversion did not write.
const base::Error& ErrConversionOutputExists();
// "conversion already running: <path>"
const base::Error& ErrConversionRunning();

// "source file is outside the download folder: <path>"
const base::Error& ErrConversionSourceOutside();

// True for the name of a conversion's or extraction's temporary output,
// "<stem>.converting-<10 letters or digits>.<audio format>".
bool IsTemporaryConversionOutput(std::string_view file_name);
// Removes the regular files with that name pattern directly inside the
// folders (no subfolder, no link, nothing else); the paths removed.
std::vector<std::string> RemoveTemporaryConversionOutputs(const std::vector<std::string>& folders);

struct ConversionResult {
  int64_t Total = 0;
  std::vector<model::Conversion> List;
};
// {"total", "list"}
base::OrderedJson ToJson(const ConversionResult& result);

class ConversionService {
 public:
  // cfg may be null (ffmpeg is then looked up as "ffmpeg", and only
  // registered assets are sources); runner may be null (StartConversion
  // then fails); with assets, a registered asset is a source wherever it is.
  ConversionService(repository::ConversionRepository* repo, runner::Runner* runner, const config::AppConfig* cfg,
                    repository::AssetRepository* assets = nullptr);

  base::Result<ConversionResult> GetConversions(const model::ConversionPagination& p);
  // Gives the record a new identifier when it has none, then stores it.
  base::Status AddConversion(model::Conversion& conversion);
  base::Status DeleteConversion(const std::string& id);

  // Converts the record's source beside it ("<source without extension>.
  // <format>"), then stores the output path with the normalised format and
  // quality. ffmpeg writes to a temporary name in the output folder that
  // replaces the output only on success, so a failed run leaves the earlier
  // output (or nothing) in place. The output may replace only a file this
  // record produced before; two runs for one output at once are refused.
  // The source must lie in the download folder or be a registered asset
  // (ErrConversionSourceOutside) and be a media file, not a playlist
  // (mediaprobe::ErrPlaylistInput). A failed ffmpeg is reported with its
  // own error line (mediaprobe::ExplainFFmpegFailure).
  base::Status StartConversion(const std::string& id);

  // At start-up: removes the temporary outputs an engine killed during a
  // conversion or extraction left behind, in the folders of the stored
  // conversion records and in extra_folders. The paths removed.
  std::vector<std::string> RemoveLeftovers(const std::vector<std::string>& extra_folders);

  // Ends the engine's conversions: their ffmpeg is killed and the
  // unfinished output removed, waiting at most timeout for that. A client
  // that goes away does not end a conversion; only this does.
  void Close(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  repository::ConversionRepository* repo_;
  runner::Runner* runner_;
  const config::AppConfig* cfg_;
  repository::AssetRepository* assets_;

  base::Status checkSource(const std::string& path);

  // Bounds every conversion's ffmpeg; ended only by Close.
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;

  base::Mutex mu_;
  base::CondVar idle_;
  std::set<std::string> running_ GUARDED_BY(mu_);  // output paths being written
};

}  // namespace quillon::service
