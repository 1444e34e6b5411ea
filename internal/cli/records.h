// The automation records as the command-line client reads and prints them.
// The client keeps its own copies so that --json prints exactly these
// fields, whatever else an engine sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"

namespace quillon::cli {

inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

bool IsFinalStatus(std::string_view status);

struct JobOutput {
  std::string AssetID;
  std::string Name;
  std::string Path;
  std::string MimeType;
  int64_t SizeBytes = 0;
};

struct Job {
  std::string JobID;
  std::string Kind;
  std::string Status;
  double Progress = 0;
  std::string Speed;
  std::string Message;
  std::vector<JobOutput> Outputs;
  std::string Error;
  int64_t NextPollMS = 0;
};

struct Capability {
  std::string Operation;
  std::string Title;
  bool Ready = false;
  std::string Reason;
  // None when the engine sent none (printed as null).
  std::optional<std::vector<std::string>> InputTypes;
  std::optional<std::vector<std::string>> OutputTypes;
};

struct Capabilities {
  std::optional<std::vector<std::string>> DownloadOperations;
  std::optional<std::vector<Capability>> Processing;
  bool AsyncJobs = false;
};

// Decoding: keys matched without letter case, unknown keys ignored, null
// leaves a field empty; a value of the wrong kind is an error naming it.
base::Status FromJson(const base::Json& j, Job& out);
base::Status FromJson(const base::Json& j, Capabilities& out);

// {"jobId","kind","status","progress"?,"speed"?,"message"?,"outputs"?,"error"?,"nextPollMs"?}
base::OrderedJson ToJson(const Job& job);
// {"assetId","name","path"?,"mimeType"?,"sizeBytes"?}
base::OrderedJson ToJson(const JobOutput& output);
// {"downloadOperations","processing","asyncJobs"}
base::OrderedJson ToJson(const Capabilities& caps);
// {"operation","title","ready","reason"?,"inputTypes","outputTypes"}
base::OrderedJson ToJson(const Capability& cap);

}  // namespace quillon::cli
