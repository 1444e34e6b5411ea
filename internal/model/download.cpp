#include "internal/model/download.h"

namespace quillon::model {

base::OrderedJson ToJson(const DownloadParams& p) {
  return base::OrderedJson{{"id", p.ID},         {"type", p.Type},       {"url", p.URL},      {"name", p.Name},
                           {"folder", p.Folder}, {"headers", p.Headers}, {"isLive", p.IsLive}};
}

base::OrderedJson ToJson(const ProgressEvent& e) {
  return base::OrderedJson{
      {"id", e.ID}, {"type", e.Type}, {"percent", e.Percent}, {"speed", e.Speed}, {"isLive", e.IsLive}};
}

base::OrderedJson ToJson(const MessageEvent& e) { return base::OrderedJson{{"id", e.ID}, {"message", e.Message}}; }

}  // namespace quillon::model
