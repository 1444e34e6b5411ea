/*
 * Converts an Asset to JSON and fills one from JSON, with the key names written out in both
 * directions, so renaming a key means changing it in both functions.
 */
#include "internal/model/asset.h"

#include "internal/model/record_json.h"

namespace quillon::model {

base::OrderedJson ToJson(const Asset& asset) {
  // The ordered object keeps keys in the order they are set, so moving a line below changes the
  // written text.
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = asset.ID;
  j["type"] = asset.Type;
  j["sourceType"] = asset.SourceType;
  j["path"] = asset.Path;
  PutIfNotEmpty(j, "checksum", asset.Checksum);
  if (asset.Size != 0) j["size"] = asset.Size;
  PutIfNotEmpty(j, "mimeType", asset.MimeType);
  PutIfNotEmpty(j, "displayName", asset.DisplayName);
  j["createdBy"] = asset.CreatedBy;
  PutIfNotEmpty(j, "createdByRunId", asset.CreatedByRunID);
  j["createdAt"] = asset.CreatedAt;
  j["updatedAt"] = asset.UpdatedAt;
  return j;
}

base::Status FromJson(const base::OrderedJson& j, Asset& asset) {
  // Pairs a key with the address of the member that receives its value.
  return DecodeFields(j, {{"id", &asset.ID},
                          {"type", &asset.Type},
                          {"sourceType", &asset.SourceType},
                          {"path", &asset.Path},
                          {"checksum", &asset.Checksum},
                          {"size", &asset.Size},
                          {"mimeType", &asset.MimeType},
                          {"displayName", &asset.DisplayName},
                          {"createdBy", &asset.CreatedBy},
                          {"createdByRunId", &asset.CreatedByRunID}});
}

}  // namespace quillon::model
