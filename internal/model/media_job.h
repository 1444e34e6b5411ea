// Automation job records: the jobs that download tasks and local media
// processing expose to scripts, the MCP tools and the command-line client.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/json.h"

namespace quillon::model {

// Job kinds, the part of a job identifier before the colon.
inline constexpr std::string_view kMediaJobKindDownload = "download";
inline constexpr std::string_view kMediaJobKindProcess = "process";

// Job statuses. "succeeded", "failed" and "cancelled" are final.
inline constexpr std::string_view kMediaJobQueued = "queued";
inline constexpr std::string_view kMediaJobRunning = "running";
inline constexpr std::string_view kMediaJobSucceeded = "succeeded";
inline constexpr std::string_view kMediaJobFailed = "failed";
inline constexpr std::string_view kMediaJobCancelled = "cancelled";
inline constexpr std::string_view kMediaJobUnknown = "unknown";

// The wait suggested to pollers while a job is not final.
inline constexpr int64_t kMediaJobPollMS = 1500;

bool IsFinalMediaJobStatus(std::string_view status);

// One produced file, registered as an asset.
struct MediaJobOutput {
  std::string AssetID;
  std::string Name;  // the asset's display name
  std::string Path;
  std::string MimeType;
  int64_t Size = 0;
};

struct MediaJob {
  std::string JobID;  // "download:<task id>" or "process:<uuid>"
  std::string Kind;
  std::string Status;
  double Progress = 0;
  std::string Speed;
  std::string Message;
  std::vector<MediaJobOutput> Outputs;
  std::string Error;
  int64_t NextPollMS = 0;
};

// One processing operation and whether it can run.
struct MediaCapability {
  std::string Operation;
  std::string Title;
  bool Ready = false;
  std::string Reason;
  std::vector<std::string> InputTypes;
  std::vector<std::string> OutputTypes;
};

// A request to download a media URL; Headers maps a header name to its
// value.
struct DownloadVideoInput {
  std::string URL;
  std::string Name;
  std::string Folder;
  std::map<std::string, std::string> Headers;
};

// A request to process an asset. Settings is a JSON object of free-form
// values (for "extract_audio": the audio settings keys "format", "quality",
// "sampleRate", "channels", "bitrateMode", "bitrateKbps", "normalizeVolume").
struct ProcessMediaInput {
  std::string Operation;
  std::string AssetID;
  base::Json Settings = base::Json::object();
};

// {"assetId", "name", "path"?, "mimeType"?, "sizeBytes"?}
base::OrderedJson ToJson(const MediaJobOutput& output);
// {"jobId", "kind", "status", "progress"?, "speed"?, "message"?, "outputs"?,
//  "error"?, "nextPollMs"?}; keys marked ? are left out when empty or 0.
base::OrderedJson ToJson(const MediaJob& job);
// {"operation", "title", "ready", "reason"?, "inputTypes", "outputTypes"}
base::OrderedJson ToJson(const MediaCapability& capability);
inline void to_json(base::OrderedJson& j, const MediaJobOutput& v) { j = ToJson(v); }
inline void to_json(base::OrderedJson& j, const MediaJob& v) { j = ToJson(v); }
inline void to_json(base::OrderedJson& j, const MediaCapability& v) { j = ToJson(v); }

}  // namespace quillon::model
