/*
 * Defines the Quillon tools a client can call and turns each call into a request to Automation.
 * RegisterTools adds them to the Protocol with their schemas and hints; a handler first passes a
 * null check, then reads its arguments, calls the automation and shapes the answer. Handlers that
 * deal with jobs end in JobOutput, so errors and job records reach the client in one form. A start
 * call hands back a record with a jobId, which the client uses to follow or cancel the job; a
 * query can also wait, by polling inside WaitForJob.
 */
#include "internal/mcpserver/tools.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "common/base/format.h"
#include "common/base/strings.h"
#include "internal/service/audio_transcode.h"

namespace quillon::mcpserver {
namespace {

// Upper bound that the input schema puts on waitSeconds. The description of that field spells out
// 0-60 by hand, so both must change together.
constexpr int kMaxWaitSeconds = 60;
// Taken from the transcoding service, so the tool accepts the formats that service lists. "mp3"
// must stay among them: it is the default, and defaults are checked like given values.
const std::span<const std::string_view> kFormats = service::AudioFormats();
// The order of entries in these lists shows up in the error text, and the default that
// extractAudioSettings uses for a field has to be one of its entries.
constexpr std::array<std::string_view, 3> kQualities = {"high", "balanced", "compact"};
constexpr std::array<std::string_view, 3> kSampleRates = {"keep_source", "44100", "48000"};
constexpr std::array<std::string_view, 3> kChannels = {"keep_source", "stereo", "mono"};
constexpr std::array<std::string_view, 3> kBitrateModes = {"auto", "cbr", "vbr"};
constexpr std::array<std::string_view, 3> kNormalizations = {"off", "music", "speech"};

Schema CapabilitySchema() {
  return Schema::Object()
      .Property("operation", Schema::String(), true)
      .Property("title", Schema::String(), true)
      .Property("ready", Schema::Boolean(), true)
      .Property("reason", Schema::String())
      .Property("inputTypes", Schema::Array(Schema::String()), true)
      .Property("outputTypes", Schema::Array(Schema::String()), true);
}

// Shared by the tools that start, query or cancel a job, so a new key in the job record is
// declared once. Only jobId, kind and status are required, as a job may have no speed, outputs or
// error to show yet.
Schema JobSchema() {
  Schema output = Schema::Object()
                      .Property("assetId", Schema::String(), true)
                      .Property("name", Schema::String(), true)
                      .Property("path", Schema::String())
                      .Property("mimeType", Schema::String())
                      .Property("sizeBytes", Schema::Integer());
  return Schema::Object()
      .Property("jobId", Schema::String(), true)
      .Property("kind", Schema::String(), true)
      .Property("status", Schema::String(), true)
      .Property("progress", Schema::Number())
      .Property("speed", Schema::String())
      .Property("message", Schema::String())
      .Property("outputs", Schema::Array(std::move(output)))
      .Property("error", Schema::String())
      .Property("nextPollMs", Schema::Integer());
}

// Used for cancelling; the job query has its own schema because it also takes waitSeconds.
Schema JobInputSchema() {
  return Schema::Object()
      .Property("jobId", Schema::String("opaque Quillon job identifier returned by a download or processing tool"),
                true)
      .Closed();
}

Schema GetJobInputSchema() {
  return Schema::Object()
      .Property("jobId", Schema::String("opaque Quillon job identifier returned by a download or processing tool"),
                true)
      .Property("waitSeconds",
                Schema::Integer("optional: wait up to this many seconds (0-60) for the job to reach succeeded, failed, "
                                "or cancelled before answering; progress notifications are sent meanwhile when the "
                                "request has a progress token")
                    .Range(0, kMaxWaitSeconds))
      .Closed();
}

// How often a waiting call looks at its job: the answer follows the job's
// end within this.
constexpr auto kWaitPoll = std::chrono::milliseconds(25);
// Progress notifications go out on a change, at most this often.
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

// Doubles as the change detector in WaitForJob, which compares these texts. Rounding to a tenth
// keeps tiny moves quiet: 12.31 and 12.34 both become 12.3, so with the same status and speed
// nothing new is sent.
std::string ProgressMessage(const model::MediaJob& job) {
  std::string text = job.Status + " " + base::FormatFloat(std::round(job.Progress * 10) / 10) + "%";
  if (!job.Speed.empty()) text += " " + job.Speed;
  return text;
}

// The job once it is final, the wait has passed, or the caller has gone;
// progress goes to the caller meanwhile when it asked for it.
base::Result<model::MediaJob> WaitForJob(Automation& a, const RequestContext& ctx, model::MediaJob job,
                                         std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  // Measured on the steady clock, so a change of the system time cannot stretch or cut the wait.
  const auto deadline = Clock::now() + wait;
  std::string reported;
  // Set back by one interval so that the first progress text can go out in the first pass instead
  // of 250 ms later.
  auto last_report = Clock::now() - kProgressEvery;
  for (;;) {
    // Checked before reporting, so a job that is already final comes back without a notification
    // or a sleep.
    if (model::IsFinalMediaJobStatus(job.Status)) return job;
    std::string message = ProgressMessage(job);
    // A change that comes too soon after the last notification is not stored in reported, so later
    // passes compare it again and send it once 250 ms have gone by, unless the text has moved on
    // or the loop has ended.
    if (ctx.WantsProgress() && message != reported && Clock::now() - last_report >= kProgressEvery) {
      ctx.ReportProgress(job.Progress, 100, message);
      reported = message;
      last_report = Clock::now();
    }
    const auto now = Clock::now();
    // Running out of time is not an error: the caller gets the latest record, still unfinished,
    // and can ask again.
    if (now >= deadline) return job;
    // Cuts the last sleep to the time left. With 10 ms to go it sleeps 10 ms, not 25, and the job
    // is fetched once more before the deadline check ends the loop.
    auto step = std::min<Clock::duration>(kWaitPoll, deadline - now);
    // True means the context ended during the sleep; the last fetched record is returned without
    // asking the automation again.
    if (ctx.Get()->WaitFor(step)) return job;
    auto next = a.GetJob(job.JobID);
    // A failed lookup ends the wait with its error, even if earlier lookups worked.
    if (!next) return base::Fail(next.error());
    job = std::move(*next);
  }
}

// A missing key and a value that is not a string both give an empty string. For an audio setting
// that selects the default; the other handlers pass it on as it is.
std::string Text(const base::Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The error check must come first, since the lines after it dereference the result. A record
// without a JobID becomes an error because the client could neither poll nor cancel it.
ToolOutput JobOutput(const base::Result<model::MediaJob>& job) {
  if (!job) return base::Fail(job.error());
  if (job->JobID.empty()) return base::Fail("Quillon returned an empty job");
  return model::ToJson(*job);
}

const base::Error& NotConfigured() {
  // Built on first use and kept until the program ends, so the returned reference stays valid.
  static const base::Error err = base::Error::Sentinel("Quillon automation is not configured");
  return err;
}

}  // namespace

ServerInfo QuillonServerInfo() {
  return ServerInfo{
      "quillon-mcp",
      "Quillon Video Automation",
      "Download videos and run Quillon post-processing workflows.",
      "0.1.0",
      "Start downloads or post-processing jobs, then poll quillon_get_job until status is succeeded, failed, or "
      "cancelled. Use returned assetId values as inputs to post-processing tools.",
  };
}

base::Result<std::string> enumOrDefault(std::string_view field, std::string_view value, std::string_view def,
                                        std::span<const std::string_view> allowed) {
  // v only views the caller's text; the match below returns a copy of its own. For example " flac
  // " is trimmed to "flac" and accepted, while three spaces trim to nothing and select def.
  std::string_view v = base::TrimSpace(value);
  if (v.empty()) v = def;
  for (auto a : allowed) {
    if (a == v) return std::string(v);
  }
  std::vector<std::string> names(allowed.begin(), allowed.end());
  return base::Fail(std::string(field) + " must be one of " + base::Join(names, ", "));
}

base::Result<base::Json> extractAudioSettings(const base::Json& args) {
  struct Field {
    const char* key;
    std::string_view def;
    std::span<const std::string_view> allowed;
  };
  // The order of the rows decides which error a client sees when several fields are wrong: with
  // quality "best" and normalizeVolume "loud", the message is about quality.
  const Field fields[] = {
      {"format", "mp3", kFormats},
      {"quality", "balanced", kQualities},
      {"sampleRate", "keep_source", kSampleRates},
      {"channels", "keep_source", kChannels},
      {"bitrateMode", "auto", kBitrateModes},
      {"normalizeVolume", "off", kNormalizations},
  };
  base::Json settings = base::Json::object();
  for (const Field& f : fields) {
    auto v = enumOrDefault(f.key, Text(args, f.key), f.def, f.allowed);
    if (!v) return base::Fail(v.error());
    settings[f.key] = *v;
  }
  int64_t kbps = 0;
  if (auto it = args.find("bitrateKbps"); it != args.end() && it->is_number()) {
    double d = it->get<double>();
    // 0 counts as not given: it lands in this branch but returns no error and leaves kbps at 0, so
    // no key is written. 16, 400 and -1 are refused; 32 and 320 themselves are accepted.
    if (d < 32 || d > 320) {
      if (d != 0) return base::Fail("bitrateKbps must be between 32 and 320");
    } else {
      kbps = static_cast<int64_t>(d);
    }
  }
  if (kbps > 0) settings["bitrateKbps"] = kbps;
  return settings;
}

void RegisterTools(Protocol& protocol, Automation* automation) {
  // Makes the null check at each call, not at registration, so the tools can be listed without an
  // automation. The handlers keep the raw pointer, so the object has to outlive the calls made
  // through protocol.
  auto guarded = [automation](auto fn) {
    return [automation, fn](const RequestContext& ctx, const base::Json& args) -> ToolOutput {
      if (!automation) return base::Fail(NotConfigured());
      return fn(*automation, ctx, args);
    };
  };

  // The order of the AddTool calls is the order of the listing. The annotation values are the
  // read-only, destructive, idempotent and open-world hints; nullopt leaves the destructive hint
  // out for a read-only tool.
  protocol.AddTool(Tool{
      "quillon_get_capabilities",
      "Get Quillon capabilities",
      "Report available download and video post-processing operations, including whether required local apps and "
      "models are installed.",
      Schema::Object().Closed(),
      Schema::Object()
          .Property("downloadOperations", Schema::Array(Schema::String(), "download operations exposed by this server"),
                    true)
          .Property("processing",
                    Schema::Array(CapabilitySchema(), "available post-processing operations and their local readiness"),
                    true)
          .Property("asyncJobs", Schema::Boolean("whether operations return polling job identifiers"), true),
      ToolAnnotations{true, std::nullopt, true, false},
      guarded([](Automation& a, const RequestContext& ctx, const base::Json&) -> ToolOutput {
        auto caps = a.Capabilities(ctx.Get());
        if (!caps) return base::Fail(caps.error());
        base::OrderedJson processing = base::OrderedJson::array();
        for (const auto& c : *caps) processing.push_back(model::ToJson(c));
        base::OrderedJson out = base::OrderedJson::object();
        out["downloadOperations"] = {"http", "https", "hls", "dash"};
        out["processing"] = std::move(processing);
        out["asyncJobs"] = true;
        return out;
      }),
  });

  protocol.AddTool(Tool{
      "quillon_download_video",
      "Download video",
      "Queue a video or playlist download. Returns a jobId immediately; poll quillon_get_job for completion and an "
      "assetId.",
      Schema::Object()
          .Property("url", Schema::String("absolute HTTP or HTTPS video or playlist URL"), true)
          .Property("name", Schema::String("optional plain output file name"))
          .Property("folder", Schema::String("optional folder relative to the configured download directory"))
          .Property("headers", Schema::Map(Schema::String(), "optional request headers such as Referer or Cookie"))
          .Closed(),
      JobSchema(),
      ToolAnnotations{false, false, false, true},
      guarded([](Automation& a, const RequestContext&, const base::Json& args) -> ToolOutput {
        model::DownloadVideoInput in;
        in.URL = Text(args, "url");
        in.Name = Text(args, "name");
        in.Folder = Text(args, "folder");
        if (auto it = args.find("headers"); it != args.end()) {
          // The conversion relies on each header value being a string, as the input schema
          // declares.
          for (auto h = it->begin(); h != it->end(); ++h) in.Headers[h.key()] = h.value().get<std::string>();
        }
        return JobOutput(a.StartDownload(in));
      }),
  });

  protocol.AddTool(Tool{
      "quillon_extract_audio",
      "Extract audio",
      "Extract audio from a Quillon video asset. Returns a processing jobId.",
      Schema::Object()
          .Property("assetId", Schema::String("Quillon asset identifier returned by a completed download job"), true)
          .Property("format", Schema::String("output format: mp3, m4a, wav, flac, opus (Opus in Ogg) or ogg "
                                             "(Vorbis); defaults to mp3"))
          .Property("quality", Schema::String("lossy audio quality: high, balanced, or compact; defaults to balanced"))
          .Property("sampleRate", Schema::String("output sample rate: keep_source, 44100, or 48000"))
          .Property("channels", Schema::String("output channels: keep_source, stereo, or mono"))
          .Property("bitrateMode", Schema::String("bitrate mode: auto, cbr, or vbr"))
          .Property("bitrateKbps", Schema::Integer("optional explicit lossy bitrate from 32 through 320 kbps"))
          .Property("normalizeVolume", Schema::String("volume normalization: off, music, or speech"))
          .Closed(),
      JobSchema(),
      ToolAnnotations{false, false, false, false},
      guarded([](Automation& a, const RequestContext& ctx, const base::Json& args) -> ToolOutput {
        auto settings = extractAudioSettings(args);
        if (!settings) return base::Fail(settings.error());
        model::ProcessMediaInput in;
        in.Operation = "extract_audio";
        in.AssetID = Text(args, "assetId");
        in.Settings = std::move(*settings);
        return JobOutput(a.StartProcess(ctx.Get(), in));
      }),
  });

  protocol.AddTool(Tool{
      "quillon_get_job",
      "Get Quillon job",
      "Get the status, progress, error, and output assets for a Quillon download or processing job.",
      GetJobInputSchema(),
      JobSchema(),
      ToolAnnotations{true, std::nullopt, true, false},
      guarded([](Automation& a, const RequestContext& ctx, const base::Json& args) -> ToolOutput {
        auto job = a.GetJob(Text(args, "jobId"));
        auto wait = args.find("waitSeconds");
        // The order of the conditions matters: the iterator is compared with end() before it is
        // read, and a failed lookup is answered at once. A wait of 0 acts like none.
        if (!job || wait == args.end() || wait->get<double>() <= 0) return JobOutput(job);
        return JobOutput(WaitForJob(a, ctx, std::move(*job),
                                    std::chrono::milliseconds(static_cast<int64_t>(wait->get<double>() * 1000))));
      }),
  });

  protocol.AddTool(Tool{
      "quillon_cancel_job",
      "Cancel Quillon job",
      "Cancel a queued or running Quillon download or processing job.",
      JobInputSchema(),
      JobSchema(),
      ToolAnnotations{false, false, false, false},
      guarded([](Automation& a, const RequestContext&, const base::Json& args) -> ToolOutput {
        return JobOutput(a.CancelJob(Text(args, "jobId")));
      }),
  });
}

}  // namespace quillon::mcpserver
