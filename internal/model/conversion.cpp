/*
 * Converts a Conversion to JSON and fills one from JSON; both functions spell out the key names,
 * which therefore have to agree.
 */
#include "internal/model/conversion.h"

#include "internal/model/record_json.h"

namespace quillon::model {

base::OrderedJson ToJson(const Conversion& conversion) {
  // Keys are written in the order they are set below.
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = conversion.ID;
  PutIfNotEmpty(j, "name", conversion.Name);
  j["path"] = conversion.Path;
  PutIfNotEmpty(j, "outputFormat", conversion.OutputFormat);
  PutIfNotEmpty(j, "quality", conversion.Quality);
  PutIfNotEmpty(j, "outputPath", conversion.OutputPath);
  j["createdDate"] = conversion.CreatedDate;
  j["updatedDate"] = conversion.UpdatedDate;
  return j;
}

base::Status FromJson(const base::OrderedJson& j, Conversion& conversion) {
  // The pointers lead into the caller's object, so decoding writes straight to its members.
  return DecodeFields(j, {{"id", &conversion.ID},
                          {"name", &conversion.Name},
                          {"path", &conversion.Path},
                          {"outputFormat", &conversion.OutputFormat},
                          {"quality", &conversion.Quality},
                          {"outputPath", &conversion.OutputPath}});
}

}  // namespace quillon::model
