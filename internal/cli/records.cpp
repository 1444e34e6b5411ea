/*
 * Converts the engine's JSON into records and records back into JSON for output. The type of the
 * target field picks a Read overload, and each FromJson chains these reads and stops at the first
 * failure. A failed conversion can leave the record partly filled, so callers should use it only
 * on success. Absent and null keys keep the record's current value, which lets optional lists stay
 * distinct from empty ones through to printing.
 */
#include "internal/cli/records.h"

#include <cmath>
#include <limits>

namespace quillon::cli {
namespace {

using base::Json;
using base::OrderedJson;

// The type names passed as want follow Go's spelling, such as float64 and []string, and end up in
// the error text.
std::string Mismatch(const Json& v, std::string_view record, std::string_view key, std::string_view want) {
  return "cannot unmarshal " + std::string(base::JsonKindName(v)) + " into field " + std::string(record) + "." +
         std::string(key) + " of type " + std::string(want);
}

// Each Read leaves out untouched when the key is absent or null.
base::Status Read(const Json& obj, std::string_view record, std::string_view key, std::string& out) {
  const Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Fail(Mismatch(*v, record, key, "string"));
  out = v->get<std::string>();
  return base::Ok();
}

base::Status Read(const Json& obj, std::string_view record, std::string_view key, bool& out) {
  const Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_boolean()) return base::Fail(Mismatch(*v, record, key, "bool"));
  out = v->get<bool>();
  return base::Ok();
}

base::Status Read(const Json& obj, std::string_view record, std::string_view key, double& out) {
  const Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_number()) return base::Fail(Mismatch(*v, record, key, "float64"));
  out = v->get<double>();
  return base::Ok();
}

base::Status Read(const Json& obj, std::string_view record, std::string_view key, int64_t& out) {
  const Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (v->is_number_integer()) {
    // An unsigned value also counts as an integer, and one above the int64 maximum, such as
    // 9223372036854775808, would turn negative in the conversion below.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return base::Fail(Mismatch(*v, record, key, "int64"));
    }
    out = v->get<int64_t>();
    return base::Ok();
  }
  // 1500.0 is a whole number too; 1.5 is not.
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Converting a double outside the int64 range is undefined behaviour, so the bound sits
    // slightly below 2^63, about 9.22e18. Infinities and NaN are refused first.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return base::Ok();
    }
  }
  return base::Fail(Mismatch(*v, record, key, "int64"));
}

base::Status Read(const Json& obj, std::string_view record, std::string_view key,
                  std::optional<std::vector<std::string>>& out) {
  const Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_array()) return base::Fail(Mismatch(*v, record, key, "[]string"));
  // Items are gathered aside so that a bad one leaves out as it was. A null item is refused,
  // unlike a null list.
  std::vector<std::string> items;
  for (const Json& item : *v) {
    if (!item.is_string()) return base::Fail(Mismatch(item, record, key, "string"));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return base::Ok();
}

// Keys not read here are ignored, and the order of the reads decides which mismatch is reported
// when several fields are wrong.
base::Status FromJson(const Json& j, JobOutput& out) {
  if (!j.is_object()) return base::Fail(Mismatch(j, "JobOutput", "", "object"));
  if (auto st = Read(j, "JobOutput", "assetId", out.AssetID); !st) return st;
  if (auto st = Read(j, "JobOutput", "name", out.Name); !st) return st;
  if (auto st = Read(j, "JobOutput", "path", out.Path); !st) return st;
  if (auto st = Read(j, "JobOutput", "mimeType", out.MimeType); !st) return st;
  return Read(j, "JobOutput", "sizeBytes", out.Size);
}

base::Status FromJson(const Json& j, Capability& out) {
  if (!j.is_object()) return base::Fail(Mismatch(j, "Capability", "", "object"));
  if (auto st = Read(j, "Capability", "operation", out.Operation); !st) return st;
  if (auto st = Read(j, "Capability", "title", out.Title); !st) return st;
  if (auto st = Read(j, "Capability", "ready", out.Ready); !st) return st;
  if (auto st = Read(j, "Capability", "reason", out.Reason); !st) return st;
  if (auto st = Read(j, "Capability", "inputTypes", out.InputTypes); !st) return st;
  return Read(j, "Capability", "outputTypes", out.OutputTypes);
}

OrderedJson Strings(const std::optional<std::vector<std::string>>& v) {
  // An unset list prints as null, an empty one as [].
  if (!v) return nullptr;
  OrderedJson a = OrderedJson::array();
  for (const auto& s : *v) a.push_back(s);
  return a;
}

// A whole number prints without a fraction, as 42 rather than 42.0.
OrderedJson Number(double v) {
  // The bound lies below 2^53, about 9.007e15, up to which doubles hold every whole number
  // exactly. Larger or fractional values, such as 42.5, stay doubles.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) return static_cast<int64_t>(v);
  return v;
}

}  // namespace

base::Status FromJson(const Json& j, Job& out) {
  if (!j.is_object()) return base::Fail(Mismatch(j, "Job", "", "object"));
  if (auto st = Read(j, "Job", "jobId", out.JobID); !st) return st;
  if (auto st = Read(j, "Job", "kind", out.Kind); !st) return st;
  if (auto st = Read(j, "Job", "status", out.Status); !st) return st;
  if (auto st = Read(j, "Job", "progress", out.Progress); !st) return st;
  if (auto st = Read(j, "Job", "speed", out.Speed); !st) return st;
  if (auto st = Read(j, "Job", "message", out.Message); !st) return st;
  if (const Json* outputs = base::FindKeyFold(j, "outputs"); outputs && !outputs->is_null()) {
    if (!outputs->is_array()) return base::Fail(Mismatch(*outputs, "Job", "outputs", "[]JobOutput"));
    // A list that is present replaces earlier outputs instead of adding to them; without the key
    // they stay. Items are appended as they are read, so a bad third item leaves the first two in
    // out.
    out.Outputs.clear();
    for (const Json& item : *outputs) {
      JobOutput o;
      if (auto st = FromJson(item, o); !st) return st;
      out.Outputs.push_back(std::move(o));
    }
  }
  if (auto st = Read(j, "Job", "error", out.Error); !st) return st;
  return Read(j, "Job", "nextPollMs", out.NextPollMS);
}

base::Status FromJson(const Json& j, Capabilities& out) {
  if (!j.is_object()) return base::Fail(Mismatch(j, "Capabilities", "", "object"));
  if (auto st = Read(j, "Capabilities", "downloadOperations", out.DownloadOperations); !st) return st;
  if (const Json* list = base::FindKeyFold(j, "processing"); list && !list->is_null()) {
    if (!list->is_array()) return base::Fail(Mismatch(*list, "Capabilities", "processing", "[]Capability"));
    // Built apart from out, so Processing changes only once every item has been read. An empty
    // array still sets it, which keeps it distinct from an absent key.
    std::vector<Capability> caps;
    for (const Json& item : *list) {
      Capability c;
      if (auto st = FromJson(item, c); !st) return st;
      caps.push_back(std::move(c));
    }
    out.Processing = std::move(caps);
  }
  return Read(j, "Capabilities", "asyncJobs", out.AsyncJobs);
}

OrderedJson PrintedJson(const Job& job) {
  OrderedJson j = model::ToJson(job);
  // Only an existing key is overwritten, so a progress that model::ToJson left out is not brought
  // back, and the key keeps its place in the order.
  if (j.contains("progress")) j["progress"] = Number(job.Progress);
  return j;
}

OrderedJson ToJson(const Capability& c) {
  // OrderedJson keeps insertion order, so the order of these assignments is the order of the
  // printed keys.
  OrderedJson j = OrderedJson::object();
  j["operation"] = c.Operation;
  j["title"] = c.Title;
  j["ready"] = c.Ready;
  // An empty reason is left out entirely, whereas the other fields are written even when empty or
  // false.
  if (!c.Reason.empty()) j["reason"] = c.Reason;
  j["inputTypes"] = Strings(c.InputTypes);
  j["outputTypes"] = Strings(c.OutputTypes);
  return j;
}

OrderedJson ToJson(const Capabilities& caps) {
  OrderedJson j = OrderedJson::object();
  j["downloadOperations"] = Strings(caps.DownloadOperations);
  // As with the string lists, unset and empty must remain distinguishable: null for the former, []
  // for the latter.
  if (caps.Processing) {
    OrderedJson list = OrderedJson::array();
    for (const auto& c : *caps.Processing) list.push_back(ToJson(c));
    j["processing"] = std::move(list);
  } else {
    j["processing"] = nullptr;
  }
  j["asyncJobs"] = caps.AsyncJobs;
  return j;
}

}  // namespace quillon::cli
