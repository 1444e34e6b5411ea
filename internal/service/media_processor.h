// Post-processing jobs on known assets. The one operation, "extract_audio",
// runs ffmpeg in the background to write an audio file beside a video asset
// and registers that file as a new asset. Jobs live in memory until the
// engine stops; callers poll them by UUID and may cancel them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/thread_annotations.h"
#include "internal/model/media_job.h"
#include "internal/pkg/downloader/runner/runner.h"
#include "internal/repository/asset_repository.h"
#include "internal/service/asset_service.h"
#include "internal/service/audio_transcode.h"

namespace quillon::service {

inline constexpr std::string_view kOperationExtractAudio = "extract_audio";
// The prefix of processing job identifiers; Get and Cancel take the UUID
// without it.
inline constexpr std::string_view kProcessJobPrefix = "process:";

// "processing job not found"
const base::Error& ErrProcessingJobNotFound();
// "local media processor is not configured"
const base::Error& ErrMediaProcessorNotConfigured();
// "input asset not found"
const base::Error& ErrInputAssetNotFound();

// What the automation service holds.
class MediaProcessor {
 public:
  virtual ~MediaProcessor() = default;
  virtual std::vector<model::MediaCapability> Capabilities(const base::ContextPtr& ctx) = 0;
  // A copy of the new job ("queued", or "running" when its thread has begun).
  // ctx belongs to the caller's request and does not bound the job.
  virtual base::Result<model::MediaJob> Start(const base::ContextPtr& ctx, const model::ProcessMediaInput& input) = 0;
  // uuid without the "process:" prefix.
  virtual base::Result<model::MediaJob> Get(const std::string& uuid) = 0;
  // The job after the cancel request; a final job is returned unchanged.
  virtual base::Result<model::MediaJob> Cancel(const std::string& uuid) = 0;
};

// The output of an extraction goes beside the video as
// "<name>.audio.<format>". The path is reserved by creating the file
// exclusively before ffmpeg starts: when it already exists (an earlier
// extraction, a job running now, or any other file) the job takes
// "<name>.audio-2.<format>", "-3" and so on, so a job never writes over a
// file it did not create and two jobs never share one file. A job that
// fails or is cancelled removes the file it reserved; nothing half-written
// is registered.
class LocalMediaProcessor final : public MediaProcessor {
 public:
  // Any of the collaborators may be null; Start then fails with
  // ErrMediaProcessorNotConfigured. ffmpeg_path is trimmed; empty means
  // "ffmpeg" on the search path. With ffprobe_path, a job that normalises
  // loudness and keeps the source's sample rate reads that rate first
  // (48000 is used when it cannot).
  LocalMediaProcessor(repository::AssetRepository* assets, AssetService* asset_service, runner::Runner* runner,
                      std::string ffmpeg_path, std::string ffprobe_path = "");
  // Cancels every job still running and waits for its thread, so no ffmpeg
  // outlives the processor.
  ~LocalMediaProcessor() override;
  LocalMediaProcessor(const LocalMediaProcessor&) = delete;
  LocalMediaProcessor& operator=(const LocalMediaProcessor&) = delete;

  std::vector<model::MediaCapability> Capabilities(const base::ContextPtr& ctx) override;
  base::Result<model::MediaJob> Start(const base::ContextPtr& ctx, const model::ProcessMediaInput& input) override;
  base::Result<model::MediaJob> Get(const std::string& uuid) override;
  base::Result<model::MediaJob> Cancel(const std::string& uuid) override;

  // Cancels every job that is not final and waits until their threads have
  // ended. Later Start calls fail. Called by the destructor.
  void Close();

  // Called on the job's thread with the job once it is final (no lock
  // held). Set before the first Start.
  void SetOnFinished(std::function<void(const model::MediaJob&)> fn) { on_finished_ = std::move(fn); }

 private:
  struct Job;
  void Run(const std::string& uuid, const base::ContextPtr& ctx, const std::string& input_path, const std::string& stem,
           const ffmpegAudioTranscodeOptions& options);
  void Update(const std::string& uuid, const std::function<void(model::MediaJob&)>& change);

  repository::AssetRepository* assets_;
  AssetService* asset_service_;
  runner::Runner* runner_;
  std::string ffmpeg_path_;
  std::string ffprobe_path_;
  std::function<void(const model::MediaJob&)> on_finished_;

  mutable base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace quillon::service
