// The automation records as the command-line client reads and prints them.
// Jobs are the engine's own records (model::MediaJob), so --json prints
// exactly their fields, whatever else an engine sends; capabilities keep a
// copy of their own, since the client tells a list the engine left out
// (printed as null) from an empty one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"
#include "internal/model/media_job.h"

namespace quillon::cli {

using Job = model::MediaJob;
using JobOutput = model::MediaJobOutput;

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

// model::ToJson(job) with a whole-number progress printed as 42 rather
// than 42.0.
base::OrderedJson PrintedJson(const Job& job);
// {"downloadOperations","processing","asyncJobs"}
base::OrderedJson ToJson(const Capabilities& caps);
// {"operation","title","ready","reason"?,"inputTypes","outputTypes"}
base::OrderedJson ToJson(const Capability& cap);

}  // namespace quillon::cli
