#include <gtest/gtest.h>

#include "internal/model/asset.h"
#include "internal/model/conversion.h"
#include "internal/model/download_task.h"
#include "internal/model/favorite.h"
#include "internal/model/plugin_entity.h"

namespace quillon::model {
namespace {

const Timestamp kCreated = Timestamp::FromUnixMilli(1740809109123);
const Timestamp kUpdated = Timestamp::FromUnixMilli(1740809110000);

TEST(RecordJson, KeysOrderAndOmittedWhenEmpty) {
  DownloadTask full{"t1",
                    "clip",
                    "aria2",
                    "http://h/v.mp4",
                    "sub",
                    "A: b",
                    true,
                    "success",
                    "/d/clip.mp4",
                    "log text",
                    Timestamp::FromUnixMilli(5),
                    kCreated,
                    kUpdated};
  Conversion conv{"c1", "song", "/in.mp4", "mp3", "high", "/out.mp3", kCreated, kUpdated};
  PluginEntity plugin{"p1",     "Aria", "desc", "aria2", "1.0",       "me", "http://home", "aria2c", "s.js",
                      "script", "{}",   true,   "[]",    "{\"a\":1}", true, kCreated,      kUpdated};
  Favorite fav{"f1", "Site", "http://s", "http://s/i.ico", kCreated, kUpdated};
  Asset asset{"a1",        "video",    "download",   "/d/clip.mp4", "abc",    1024,
              "video/mp4", "clip.mp4", "automation", "run-1",       kCreated, kUpdated};
  const std::string times = R"("createdAt":"1740809109123","updatedAt":"1740809110000")";
  struct Case {
    const char* name;
    base::OrderedJson json;
    std::string want;
  };
  const Case cases[] = {
      {"full task", ToJson(full),
       R"({"id":"t1","name":"clip","type":"aria2","url":"http://h/v.mp4","folder":"sub","headers":"A: b",)"
       R"("isLive":true,"status":"success","filePath":"/d/clip.mp4","log":"log text","archivedAt":"5",)" +
           times + "}"},
      {"empty task", ToJson(DownloadTask{}),
       R"({"id":"","name":"","type":"","url":"","isLive":false,"status":"",)"
       R"("createdAt":"-62135596800000","updatedAt":"-62135596800000"})"},
      {"full conversion", ToJson(conv),
       R"({"id":"c1","name":"song","path":"/in.mp4","outputFormat":"mp3","quality":"high","outputPath":"/out.mp3",)"
       R"("createdDate":"1740809109123","updatedDate":"1740809110000"})"},
      {"empty conversion", ToJson(Conversion{}),
       R"({"id":"","path":"","createdDate":"-62135596800000","updatedDate":"-62135596800000"})"},
      {"plugin", ToJson(plugin),
       R"({"id":"p1","name":"Aria","description":"desc","type":"aria2","version":"1.0","author":"me",)"
       R"("homepage":"http://home","binName":"aria2c","scriptPath":"s.js","script":"script","config":"{}",)"
       R"("enabled":true,"matchRules":"[]","advancedSettings":"{\"a\":1}","isDeletable":true,)" +
           times + "}"},
      {"empty plugin", ToJson(PluginEntity{}),
       R"({"id":"","name":"","description":"","type":"","version":"","author":"","homepage":"","binName":"",)"
       R"("scriptPath":"","script":"","config":"","enabled":false,"matchRules":"","advancedSettings":"",)"
       R"("isDeletable":false,"createdAt":"-62135596800000","updatedAt":"-62135596800000"})"},
      {"favorite", ToJson(fav), R"({"id":"f1","title":"Site","url":"http://s","icon":"http://s/i.ico",)" + times + "}"},
      {"favorite without icon", ToJson(Favorite{"f2", "T", "u", "", kCreated, kUpdated}),
       R"({"id":"f2","title":"T","url":"u",)" + times + "}"},
      {"asset", ToJson(asset),
       R"({"id":"a1","type":"video","sourceType":"download","path":"/d/clip.mp4","checksum":"abc","size":1024,)"
       R"("mimeType":"video/mp4","displayName":"clip.mp4","createdBy":"automation","createdByRunId":"run-1",)" +
           times + "}"},
      {"bare asset", ToJson(Asset{"a2", "text", "download", "/x", "", 0, "", "", "download", "", kCreated, kUpdated}),
       R"({"id":"a2","type":"text","sourceType":"download","path":"/x","createdBy":"download",)" + times + "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json.dump(), c.want) << c.name;
}

TEST(RecordJson, ConvertsImplicitlyInsideContainers) {
  std::vector<Favorite> list{Favorite{"f1", "T", "u", "", kCreated, kUpdated}};
  base::OrderedJson j = list;
  EXPECT_EQ(j.dump(), R"([{"id":"f1","title":"T","url":"u",)"
                      R"("createdAt":"1740809109123","updatedAt":"1740809110000"}])");
}

TEST(RecordJson, DecodingMatchesKeysWithoutCaseAndIgnoresTimes) {
  DownloadTask task;
  task.CreatedDate = kCreated;
  task.Name = "kept";
  auto j = base::ParseOrderedJson(
      R"({"ID":"x1","url":"http://a","ISLIVE":true,"name":null,"createdAt":"1","archivedAt":"2","status":"ready"})");
  ASSERT_TRUE(j);
  ASSERT_TRUE(FromJson(*j, task));
  EXPECT_EQ(task.ID, "x1");
  EXPECT_EQ(task.URL, "http://a");
  EXPECT_TRUE(task.IsLive);
  EXPECT_EQ(task.Name, "kept") << "null leaves the field alone";
  EXPECT_EQ(task.Status, "ready");
  EXPECT_EQ(task.CreatedDate, kCreated);
  EXPECT_FALSE(task.ArchivedAt);

  Asset asset;
  j = base::ParseOrderedJson(R"({"size":2048,"createdByRunId":"r"})");
  ASSERT_TRUE(FromJson(*j, asset));
  EXPECT_EQ(asset.Size, 2048);
  EXPECT_EQ(asset.CreatedByRunID, "r");
}

TEST(RecordJson, DecodingRejectsValuesOfTheWrongKind) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"title":5})", R"(json: cannot unmarshal number into field "title" of type string)"},
      {R"({"url":[]})", R"(json: cannot unmarshal array into field "url" of type string)"},
      {R"([1])", "json: cannot unmarshal array into an object"},
  };
  for (const auto& c : cases) {
    auto j = base::ParseOrderedJson(c.json);
    ASSERT_TRUE(j);
    Favorite fav;
    auto st = FromJson(*j, fav);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().Message(), c.error);
  }
  PluginEntity plugin;
  EXPECT_FALSE(FromJson(*base::ParseOrderedJson(R"({"enabled":"yes"})"), plugin));
  Asset asset;
  EXPECT_FALSE(FromJson(*base::ParseOrderedJson(R"({"size":1.5})"), asset));
}

}  // namespace
}  // namespace quillon::model
