#include "internal/model/download_task.h"

#include "internal/model/record_json.h"

namespace quillon::model {

base::OrderedJson ToJson(const DownloadTask& task) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = task.ID;
  j["name"] = task.Name;
  j["type"] = task.Type;
  j["url"] = task.URL;
  PutIfNotEmpty(j, "folder", task.Folder);
  PutIfNotEmpty(j, "headers", task.Headers);
  j["isLive"] = task.IsLive;
  j["status"] = task.Status;
  PutIfNotEmpty(j, "filePath", task.FilePath);
  PutIfNotEmpty(j, "log", task.Log);
  PutIfNotEmpty(j, "error", task.Error);
  PutIfNotEmpty(j, "format", task.Format);
  if (task.ArchivedAt) j["archivedAt"] = *task.ArchivedAt;
  j["createdAt"] = task.CreatedDate;
  j["updatedAt"] = task.UpdatedDate;
  return j;
}

base::Status FromJson(const base::OrderedJson& j, DownloadTask& task) {
  return DecodeFields(j, {{"id", &task.ID},
                          {"name", &task.Name},
                          {"type", &task.Type},
                          {"url", &task.URL},
                          {"folder", &task.Folder},
                          {"headers", &task.Headers},
                          {"isLive", &task.IsLive},
                          {"status", &task.Status},
                          {"filePath", &task.FilePath},
                          {"log", &task.Log},
                          {"format", &task.Format}});
}

}  // namespace quillon::model
