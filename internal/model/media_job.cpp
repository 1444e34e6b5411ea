#include "internal/model/media_job.h"

#include "internal/model/record_json.h"

namespace quillon::model {

bool IsFinalMediaJobStatus(std::string_view status) {
  return status == kMediaJobSucceeded || status == kMediaJobFailed || status == kMediaJobCancelled;
}

base::OrderedJson ToJson(const MediaJobOutput& output) {
  base::OrderedJson j = base::OrderedJson::object();
  j["assetId"] = output.AssetID;
  j["name"] = output.Name;
  PutIfNotEmpty(j, "path", output.Path);
  PutIfNotEmpty(j, "mimeType", output.MimeType);
  if (output.Size != 0) j["sizeBytes"] = output.Size;
  return j;
}

base::OrderedJson ToJson(const MediaJob& job) {
  base::OrderedJson j = base::OrderedJson::object();
  j["jobId"] = job.JobID;
  j["kind"] = job.Kind;
  j["status"] = job.Status;
  if (job.Progress != 0) j["progress"] = job.Progress;
  PutIfNotEmpty(j, "speed", job.Speed);
  PutIfNotEmpty(j, "message", job.Message);
  if (!job.Outputs.empty()) {
    base::OrderedJson list = base::OrderedJson::array();
    for (const auto& o : job.Outputs) list.push_back(ToJson(o));
    j["outputs"] = std::move(list);
  }
  PutIfNotEmpty(j, "error", job.Error);
  if (job.NextPollMS != 0) j["nextPollMs"] = job.NextPollMS;
  return j;
}

base::OrderedJson ToJson(const MediaCapability& capability) {
  base::OrderedJson j = base::OrderedJson::object();
  j["operation"] = capability.Operation;
  j["title"] = capability.Title;
  j["ready"] = capability.Ready;
  PutIfNotEmpty(j, "reason", capability.Reason);
  j["inputTypes"] = capability.InputTypes;
  j["outputTypes"] = capability.OutputTypes;
  return j;
}

}  // namespace quillon::model
