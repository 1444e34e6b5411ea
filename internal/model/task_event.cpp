#include "internal/model/task_event.h"

namespace quillon::model {

base::OrderedJson ToJson(const TaskInfo& t) {
  base::OrderedJson j = {{"id", t.ID},         {"type", t.Type},       {"url", t.URL},     {"name", t.Name},
                         {"status", t.Status}, {"percent", t.Percent}, {"speed", t.Speed}, {"isLive", t.IsLive}};
  if (!t.Error.empty()) j["error"] = t.Error;
  return j;
}

base::OrderedJson ToJson(const TaskSuccessPayload& p) {
  base::OrderedJson j = {{"id", p.ID}};
  if (!p.FilePath.empty()) j["filePath"] = p.FilePath;
  if (!p.OutputName.empty()) j["outputName"] = p.OutputName;
  return j;
}

base::OrderedJson ToJson(const TaskFailedPayload& p) { return {{"id", p.ID}}; }

}  // namespace quillon::model
