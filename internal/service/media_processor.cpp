/*
 * Turns video assets into audio files, one background thread per job. Start checks the request,
 * enters a queued job in jobs_ and launches Run, which checks the input, may read its sample rate,
 * reserves an output name, runs ffmpeg and registers the result. The job map and the closed flag
 * are shared under mu_: Run changes its job through Update, while Get and Cancel hand out copies.
 * Close bars new jobs, cancels the unfinished ones and joins the threads.
 */
#include "internal/service/media_processor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "common/base/format.h"
#include "common/base/random.h"
#include "common/base/strings.h"
#include "common/procx/procx.h"
#include "internal/pkg/mediaprobe/media_input.h"
#include "internal/service/audio_transcode.h"

namespace quillon::service {

const base::Error& ErrProcessingJobNotFound() {
  // The static is built on the first call and shared afterwards, so base::Is can match an error
  // against this one sentinel.
  static const base::Error err = base::Error::Sentinel("processing job not found");
  return err;
}

const base::Error& ErrMediaProcessorNotConfigured() {
  static const base::Error err = base::Error::Sentinel("local media processor is not configured");
  return err;
}

const base::Error& ErrInputAssetNotFound() {
  static const base::Error err = base::Error::Sentinel("input asset not found");
  return err;
}

namespace {

// Candidate names tried before a job gives up finding a free output name.
constexpr int kMaxOutputCandidates = 1000;

// Creates the first free name of stem ".audio." format, stem ".audio-2."
// format, ... exclusively, so the job owns the file it will let ffmpeg
// overwrite.
base::Result<std::string> ReserveOutput(const std::string& stem, const std::string& format) {
  // With stem "/v/clip" and format "mp3" the names run clip.audio.mp3, clip.audio-2.mp3 and so on
  // up to clip.audio-1000.mp3.
  for (int n = 1; n <= kMaxOutputCandidates; ++n) {
    std::string path = n == 1 ? stem + ".audio." + format : stem + ".audio-" + std::to_string(n) + "." + format;
    // O_EXCL makes the test for an existing file and its creation one step, so two jobs racing for
    // a name cannot both get it. The descriptor is closed at once because only the name is needed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Only a taken name is worth another try; a missing folder or a denied permission is reported
    // straight away.
    if (errno != EEXIST) return base::Fail(base::ErrnoError("create output file " + path, errno));
  }
  return base::Fail("no free output file name for " + stem + ".audio." + format);
}

// The csv=p=0 form prints the bare value, such as "44100", which is what SourceSampleRate parses.
std::vector<std::string> ProbeArgs(const std::string& input) {
  std::vector<std::string> args = {"-v",  "error",  "-select_streams", "a:0", "-show_entries", "stream=sample_rate",
                                   "-of", "csv=p=0"};
  for (auto& a : mediaprobe::LocalInputArgs(input)) args.push_back(std::move(a));
  return args;
}

// Progress is published at most this often, like a download's.
constexpr auto kProgressEvery = std::chrono::milliseconds(500);

// The sample rate of the input's first audio stream, 0 when ffprobe cannot
// tell within 5 s.
int64_t SourceSampleRate(const base::ContextPtr& ctx, const std::string& ffprobe, const std::string& input) {
  // The timeout hangs off the job's context, so cancelling the job ends the probe as well.
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  auto r = procx::CombinedOutput(probe_ctx, procx::Command{ffprobe, ProbeArgs(input), {}, {}});
  cancel();
  if (!r.ok()) return 0;
  std::string_view text = base::TrimSpace(r.output);
  int64_t rate = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
  // The whole trimmed text must be one number in range: "44100" gives 44100, while "N/A",
  // "44100,2" and "800000" all give 0.
  return ec == std::errc() && p == text.data() + text.size() && rate > 0 && rate <= 768000 ? rate : 0;
}

}  // namespace

// What jobs_ holds for a job. The fields are read and changed under mu_ once the job is in the
// map, and the thread handle is moved out by whichever of Start and Close will join it.
struct LocalMediaProcessor::Job {
  model::MediaJob job;
  base::CancelFunc cancel;
  std::thread thread;
  bool finished = false;  // the thread has set the final status
};

LocalMediaProcessor::LocalMediaProcessor(repository::AssetRepository* assets, AssetService* asset_service,
                                         runner::Runner* runner, std::string ffmpeg_path, std::string ffprobe_path)
    : assets_(assets),
      asset_service_(asset_service),
      runner_(runner),
      ffmpeg_path_(base::TrimSpace(ffmpeg_path)),
      ffprobe_path_(base::TrimSpace(ffprobe_path)) {}

LocalMediaProcessor::~LocalMediaProcessor() { Close(); }

std::vector<model::MediaCapability> LocalMediaProcessor::Capabilities(const base::ContextPtr&) {
  model::MediaCapability c;
  c.Operation = kOperationExtractAudio;
  c.Title = "Extract audio";
  // Tests the same three pointers as Start. The program paths are not looked at, so an ffmpeg that
  // cannot be run shows up as a failed job instead.
  c.Ready = assets_ != nullptr && asset_service_ != nullptr && runner_ != nullptr;
  if (!c.Ready) c.Reason = ErrMediaProcessorNotConfigured().Message();
  c.InputTypes = {"video"};
  c.OutputTypes = {"audio"};
  return {c};
}

// Every refusal comes before the job enters jobs_ and before any file is created, so a failed
// Start leaves nothing to clean up.
base::Result<model::MediaJob> LocalMediaProcessor::Start(const base::ContextPtr&,
                                                         const model::ProcessMediaInput& input) {
  if (assets_ == nullptr || asset_service_ == nullptr || runner_ == nullptr) {
    return base::Fail(ErrMediaProcessorNotConfigured());
  }
  if (base::TrimSpace(input.Operation) != kOperationExtractAudio) {
    return base::Fail("unsupported media operation: " + input.Operation);
  }
  std::string asset_id(base::TrimSpace(input.AssetID));
  if (asset_id.empty()) return base::Fail("assetId is required");
  auto found = assets_->FindByID(asset_id);
  if (!found) {
    // Only a missing record becomes "input asset not found"; other repository errors keep their
    // own text.
    if (!base::Is(found.error(), repository::ErrRecordNotFound())) return base::Fail(found.error());
    return base::Fail(ErrInputAssetNotFound());
  }
  const model::Asset& asset = *found;
  if (asset.Type != "video") {
    return base::Fail(base::Sprintf("operation %s does not accept %s assets", input.Operation, asset.Type));
  }

  // A format the job cannot make is refused, not silently made mp3.
  if (auto it = input.Settings.find("format");
      input.Settings.is_object() && it != input.Settings.end() && !it->is_null()) {
    // Anything but a string becomes "?", which is no format's name, so {"format": 3} is refused. "
    // Opus " is compared as "opus", and a blank string is let through.
    std::string raw = it->is_string() ? base::ToLower(base::TrimSpace(it->get<std::string>())) : std::string("?");
    bool known = raw.empty();
    for (std::string_view f : AudioFormats()) known = known || raw == f;
    if (!known) return base::Fail(AudioFormatRefusal());
  }
  std::string format = normalizeAudioFormatSetting(stringMapSetting(input.Settings, "format"), "mp3");
  ffmpegAudioTranscodeOptions options = buildFormatConvertOptions(input.Settings, format);

  std::string uuid = base::NewUUID();
  auto [job_ctx, cancel] = base::WithCancel(base::Background());
  auto job = std::make_shared<Job>();
  // The public identifier carries the prefix, but jobs_ is keyed by the bare uuid.
  job->job.JobID = std::string(kProcessJobPrefix) + uuid;
  job->job.Kind = model::kMediaJobKindProcess;
  job->job.Status = model::kMediaJobQueued;
  job->job.NextPollMS = model::kMediaJobPollMS;
  job->cancel = cancel;

  std::vector<std::thread> done_threads;
  model::MediaJob copy;
  {
    // Checking closed_ and adding the job under one lock means that Close either finds the new job
    // and joins it, or makes this call fail.
    base::WriterLock lock(mu_);
    if (closed_) return base::Fail(ErrMediaProcessorNotConfigured());
    // Threads of finished jobs are joined here so they do not pile up.
    for (auto& [id, j] : jobs_) {
      if (j->finished && j->thread.joinable()) done_threads.push_back(std::move(j->thread));
    }
    jobs_[uuid] = job;
    // The lambda copies what it needs because the asset and options are locals of Start. Run's
    // first step takes mu_, so the new thread waits until this block ends; by then job->thread is
    // assigned and the copy has been taken as "queued".
    job->thread = std::thread([this, uuid, ctx = job_ctx, input_path = asset.Path, stem = TrimPathExtension(asset.Path),
                               options] { Run(uuid, ctx, input_path, stem, options); });
    copy = job->job;
  }
  // A thread marked finished may still be inside on_finished_, which may call Get. Joining it with
  // mu_ held could then deadlock.
  for (auto& t : done_threads) t.join();
  return copy;
}

void LocalMediaProcessor::Run(const std::string& uuid, const base::ContextPtr& ctx, const std::string& input_path,
                              const std::string& stem, const ffmpegAudioTranscodeOptions& options) {
  // Every way out of Run ends here once. Status, error and outputs change under a single lock, so
  // a poller cannot see "succeeded" without its outputs, and NextPollMS drops to 0 as there is
  // nothing left to wait for.
  auto finish = [&](std::string_view status, std::string error, std::vector<model::MediaJobOutput> outputs) {
    Update(uuid, [&](model::MediaJob& j) {
      j.Status = status;
      j.Error = std::move(error);
      j.Outputs = std::move(outputs);
      j.NextPollMS = 0;
    });
    std::optional<model::MediaJob> done;
    {
      base::WriterLock lock(mu_);
      if (auto it = jobs_.find(uuid); it != jobs_.end()) {
        it->second->finished = true;
        done = it->second->job;
      }
    }
    // This runs on the job's own thread after finished is set, so the callback must not call Start
    // or Close: either could make the thread join itself.
    if (done && on_finished_) on_finished_(*done);
  };
  auto stopped = [&] {
    auto err = ctx->Err();
    finish(model::kMediaJobCancelled, err ? err->Message() : base::ErrCanceled().Message(), {});
  };

  Update(uuid, [](model::MediaJob& j) { j.Status = model::kMediaJobRunning; });
  // A job cancelled while still queued stops here, before its input is touched.
  if (ctx->IsDone()) return stopped();
  // A download may be a playlist of other files under a media name; it is
  // refused before anything reads it.
  if (auto checked = mediaprobe::CheckLocalInput(input_path); !checked) {
    return finish(model::kMediaJobFailed, checked.error().Message(), {});
  }
  ffmpegAudioTranscodeOptions run_options = options;
  // The rate is needed only when normalising while keeping the source's rate; other jobs skip the
  // cost of the probe.
  if (run_options.NormalizeVolume != "off" && run_options.SampleRate == "keep_source" && !ffprobe_path_.empty()) {
    run_options.SourceSampleRate = SourceSampleRate(ctx, ffprobe_path_, input_path);
    // A cancelled probe also yields 0, so the context is asked before 0 is taken for an unknown
    // rate.
    if (ctx->IsDone()) return stopped();
  }

  // Reserved as late as possible, so the exits above have no file to remove.
  auto output = ReserveOutput(stem, options.Format);
  if (!output) return finish(model::kMediaJobFailed, output.error().Message(), {});
  const std::string& output_path = *output;

  std::string program = ffmpeg_path_.empty() ? "ffmpeg" : ffmpeg_path_;
  mediaprobe::FFmpegOutput console;
  std::optional<std::chrono::steady_clock::time_point> published;
  double shown = 0;
  // Limits how often the job is updated. After 10% is published, 12% arriving 300 ms later is
  // dropped and 15% at 600 ms is shown; a change to 100% does not wait.
  auto on_line = [&](std::string_view line) {
    console.Feed(line);
    auto percent = console.Percent();
    if (!percent || *percent == shown) return;
    auto now = std::chrono::steady_clock::now();
    if (published && now - *published < kProgressEvery && *percent < 100) return;
    published = now;
    shown = *percent;
    Update(uuid, [&](model::MediaJob& j) { j.Progress = shown; });
  };
  auto ran = runner_->Run(ctx, program, buildFFmpegAudioTranscodeArgs(input_path, output_path, run_options), on_line);
  // ffmpeg ends with status 0 when only its last writes failed; the file is
  // then cut short and no result.
  if (ran && console.OutputFailed()) ran = base::Fail("exit status 0 after a failed write");
  if (!ran) {
    ::unlink(output_path.c_str());
    // Cancelling also surfaces as a failed run, and only the context tells the two apart. The file
    // is removed before the final status is set, so whoever sees that status finds no leftover.
    if (ctx->IsDone()) return stopped();
    return finish(model::kMediaJobFailed, mediaprobe::ExplainFFmpegFailure(ran.error(), console).Message(), {});
  }
  struct stat st {};
  if (::stat(output_path.c_str(), &st) != 0) {
    return finish(model::kMediaJobFailed, base::ErrnoError("stat " + output_path, errno).Message(), {});
  }
  // The uuid is stored with the asset, which links it to this job. From here on the context is no
  // longer consulted, so a late cancel does not undo a finished extraction.
  auto asset = asset_service_->RegisterAutomationOutputAsset(output_path, uuid);
  if (!asset) {
    ::unlink(output_path.c_str());
    return finish(model::kMediaJobFailed, asset.error().Message(), {});
  }
  // The last published figure may be below 100, so it is set before the job turns final.
  Update(uuid, [](model::MediaJob& j) { j.Progress = 100; });
  model::MediaJobOutput out;
  out.AssetID = asset->ID;
  out.Name = asset->DisplayName;
  out.Path = asset->Path;
  out.MimeType = asset->MimeType;
  out.Size = asset->Size;
  finish(model::kMediaJobSucceeded, {}, {out});
}

// The change runs with mu_ held and must not call anything that takes the lock again. An unknown
// uuid is ignored.
void LocalMediaProcessor::Update(const std::string& uuid, const std::function<void(model::MediaJob&)>& change) {
  base::WriterLock lock(mu_);
  auto it = jobs_.find(uuid);
  if (it != jobs_.end()) change(it->second->job);
}

base::Result<model::MediaJob> LocalMediaProcessor::Get(const std::string& uuid) {
  base::ReaderLock lock(mu_);
  auto it = jobs_.find(uuid);
  if (it == jobs_.end()) return base::Fail(ErrProcessingJobNotFound());
  return it->second->job;
}

// This only asks for the stop. The job returned may still read "running" until its thread notices,
// so callers keep polling.
base::Result<model::MediaJob> LocalMediaProcessor::Cancel(const std::string& uuid) {
  base::CancelFunc cancel;
  {
    base::ReaderLock lock(mu_);
    auto it = jobs_.find(uuid);
    if (it == jobs_.end()) return base::Fail(ErrProcessingJobNotFound());
    if (!model::IsFinalMediaJobStatus(it->second->job.Status)) cancel = it->second->cancel;
  }
  if (cancel) cancel();
  return Get(uuid);
}

// The order matters: closed_ is set first so no thread can be added, then the contexts are
// cancelled so the joins need not wait for full runs. Both happen outside mu_, which the threads
// need to record their final status. A second call finds no joinable thread, and the jobs stay
// readable through Get.
void LocalMediaProcessor::Close() {
  std::vector<base::CancelFunc> cancels;
  std::vector<std::thread> threads;
  {
    base::WriterLock lock(mu_);
    closed_ = true;
    for (auto& [id, j] : jobs_) {
      if (!model::IsFinalMediaJobStatus(j->job.Status)) cancels.push_back(j->cancel);
      if (j->thread.joinable()) threads.push_back(std::move(j->thread));
    }
  }
  for (auto& c : cancels) c();
  for (auto& t : threads) t.join();
}

}  // namespace quillon::service
