#include "internal/api/handler/plugin_handler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/httpx/client.h"
#include "common/httpx/router.h"
#include "common/httpx/test_support.h"
#include "internal/api/handler/favorite_handler.h"
#include "internal/api/handler/plugin_handler_multipart.h"
#include "internal/pkg/apperror/apperror.h"
#include "internal/repository/favorite_repository.h"
#include "internal/service/plugin_service_test_support.h"

namespace quillon::handler {
namespace {

namespace fs = std::filesystem;
using service::testing::PackageZip;

class RoutesTest : public service::testing::PluginServiceFixture {
 protected:
  void SetUp() override {
    PluginServiceFixture::SetUp();
    apperror::Init();
    favorite_repo_ = std::make_unique<repository::FavoriteRepository>(db_.get());
    favorites_ = std::make_unique<service::FavoriteService>(favorite_repo_.get());
    plugin_handler_ = std::make_unique<PluginHandler>(service_.get());
    favorite_handler_ = std::make_unique<FavoriteHandler>(favorites_.get());
    auto router = std::make_shared<httpx::Router>();
    auto& api = router->Group("/api/v1");
    plugin_handler_->Register(api);
    favorite_handler_->Register(api);
    server_ = std::make_unique<httpx::testing::TestServer>(router);
  }

  // The envelope of a GET.
  base::OrderedJson Get(const std::string& path, const std::string& lang) {
    httpx::ClientRequest req;
    req.url = server_->url("/api/v1" + path);
    if (!lang.empty()) req.headers.Set("Accept-Language", lang);
    auto resp = client_.Do(req);
    EXPECT_TRUE(resp) << path;
    if (!resp) return nullptr;
    EXPECT_EQ(resp->status, 200) << path << " " << resp->body;
    auto parsed = base::ParseOrderedJson(resp->body);
    EXPECT_TRUE(parsed) << resp->body;
    return parsed ? *parsed : base::OrderedJson();
  }

  // The envelope of a POST.
  base::OrderedJson Post(const std::string& path, const std::string& body,
                         const std::string& content_type = "application/json", const std::string& lang = "") {
    httpx::ClientRequest req;
    req.method = "POST";
    req.url = server_->url("/api/v1" + path);
    req.headers.Set("Content-Type", content_type);
    if (!lang.empty()) req.headers.Set("Accept-Language", lang);
    req.body = body;
    auto resp = client_.Do(req);
    EXPECT_TRUE(resp) << path;
    if (!resp) return nullptr;
    EXPECT_EQ(resp->status, 200) << path << " " << resp->body;
    auto parsed = base::ParseOrderedJson(resp->body);
    EXPECT_TRUE(parsed) << resp->body;
    return parsed ? *parsed : base::OrderedJson();
  }

  std::unique_ptr<repository::FavoriteRepository> favorite_repo_;
  std::unique_ptr<service::FavoriteService> favorites_;
  std::unique_ptr<PluginHandler> plugin_handler_;
  std::unique_ptr<FavoriteHandler> favorite_handler_;
  std::unique_ptr<httpx::testing::TestServer> server_;
  httpx::Client client_;
};

std::string Form(const std::string& boundary, const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string body = "preamble\r\n";
  for (const auto& [name, filename, data] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) body += "; filename=\"" + filename + "\"\r\nContent-Type: application/zip";
    body += "\r\n\r\n" + data + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

TEST_F(RoutesTest, MultipartImportThenListDeleteEnableRules) {
  std::string zip = PackageZip("Uploaded", "uploaded", "1.0.0", R"(, "i18n": {"en": {"name": "Uploaded EN"}})");
  auto imported = Post("/plugins/import", Form("xyZ--b", {{"file", "pkg.zip", zip}}),
                       "multipart/form-data; boundary=\"xyZ--b\"");
  ASSERT_EQ(imported["code"], "0") << imported.dump();
  EXPECT_TRUE(imported["data"].is_null());
  ASSERT_TRUE(fs::exists(PluginPath("uploaded/run.sh")));
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("Aria", "aria2"), ""));

  auto list = Post("/plugins/list", "not json", "application/json", "en-GB,en;q=0.9");
  ASSERT_EQ(list["code"], "0") << list.dump();
  EXPECT_EQ(list["data"]["total"], 2);
  ASSERT_EQ(list["data"]["list"].size(), 2u);
  EXPECT_EQ(list["data"]["list"][0]["type"], "aria2");
  EXPECT_EQ(list["data"]["list"][0]["isDeletable"], false);
  EXPECT_EQ(list["data"]["list"][1]["name"], "Uploaded EN");
  EXPECT_EQ(list["data"]["list"][1]["isDeletable"], true);
  auto french = Post("/plugins/list", R"({"page":0,"pageSize":0})", "application/json", "fr-FR,en");
  EXPECT_EQ(french["data"]["list"][1]["name"], "Uploaded");

  std::string id = MustFindByType("uploaded").ID;
  auto rules = Post("/plugins/updateRules", R"({"id":")" + id + R"(","rules":["a","regex:b"]})");
  EXPECT_EQ(rules["code"], "0");
  EXPECT_EQ(MustFindByType("uploaded").MatchRules, R"(["a","regex:b"])");
  auto off = Post("/plugins/setEnabled", R"({"id":")" + id + R"(","enabled":false})");
  EXPECT_EQ(off["code"], "0");
  EXPECT_FALSE(MustFindByType("uploaded").Enabled);
  EXPECT_EQ(service_->GetPlugin("uploaded"), nullptr);

  auto deleted = Post("/plugins/delete", R"({"id":")" + id + R"("})");
  EXPECT_EQ(deleted["code"], "0");
  EXPECT_FALSE(fs::exists(PluginPath("uploaded")));
}

TEST_F(RoutesTest, PluginFailureCodes) {
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("Core", "quillon-core"), ""));
  std::string core = MustFindByType("quillon-core").ID;
  struct Case {
    const char* path;
    std::string body;
    std::string content_type;
    const char* code;
  };
  const Case cases[] = {
      {"/plugins/import", "{", "application/json", "10002"},
      {"/plugins/import", R"({"url":""})", "application/json; charset=utf-8", "10022"},
      {"/plugins/import", Form("b", {{"other", "", "x"}}), "multipart/form-data; boundary=b", "10022"},
      {"/plugins/import", Form("b", {{"file", "x.zip", "not a zip"}}), "multipart/form-data; boundary=b", "10022"},
      {"/plugins/import", "garbage", "multipart/form-data; boundary=b", "10022"},
      {"/plugins/delete", R"({})", "application/json", "10002"},
      {"/plugins/delete", R"({"id":")" + core + R"("})", "application/json", "10023"},
      {"/plugins/delete", R"({"id":"missing"})", "application/json", "10023"},
      {"/plugins/setEnabled", "[]", "application/json", "10002"},
      {"/plugins/updateRules", R"({"id":"x","rules":"a"})", "application/json", "10002"},
  };
  for (const auto& c : cases) {
    auto env = Post(c.path, c.body, c.content_type);
    EXPECT_EQ(env["code"], c.code) << c.path << " " << c.body << " " << env.dump();
    EXPECT_FALSE(env["message"].get<std::string>().empty());
  }
  EXPECT_EQ(RowCount(), 1u);
}

TEST_F(RoutesTest, AdvancedSettingsFormAndSave) {
  const std::string extra = R"(, "schema": {"args": {
      "--split": {"type": "number", "default": 8, "min": 1, "label": "分段数"},
      "--out": {"type": "string", "required": true, "label": "文件名"}}},
    "formLayout": {"groups": [{"id": "perf", "label": "性能", "fields": ["--split"]}]},
    "i18n": {"en": {"--split.label": "Segments", "--out.label": "", "perf.label": "Performance"}})";
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("Fetch", "fetch", "1.0.0", extra), ""));
  std::string id = MustFindByType("fetch").ID;

  struct Lang {
    const char* header;
    const char* split_label;
    const char* group_label;
  };
  const Lang langs[] = {
      {"en-GB,en;q=0.9", "Segments", "Performance"},
      {"en", "Segments", "Performance"},
      {"zh-CN,zh;q=0.9,en;q=0.8", "分段数", "性能"},
      {"", "分段数", "性能"},
      {"fr-FR,en", "分段数", "性能"},
  };
  for (const auto& l : langs) {
    auto env = Get("/plugins/" + id + "/advancedSettings", l.header);
    ASSERT_EQ(env["code"], "0") << env.dump();
    const auto& data = env["data"];
    std::vector<std::string> keys;
    for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"pluginId", "schema", "userSettings", "mergedSettings", "formLayout"}));
    EXPECT_EQ(data["pluginId"], id);
    EXPECT_EQ(data["schema"]["args"]["--split"]["label"], l.split_label) << l.header;
    EXPECT_EQ(data["schema"]["args"]["--out"]["label"], "文件名") << "empty translation, " << l.header;
    EXPECT_EQ(data["formLayout"]["groups"][0]["label"], l.group_label) << l.header;
    EXPECT_EQ(data["userSettings"], base::OrderedJson::object());
    EXPECT_EQ(data["mergedSettings"].dump(), R"({"--split":8})");
  }

  auto saved = Post("/plugins/updateAdvancedSettings",
                    R"({"pluginId":")" + id + R"(","settings":{"--split":4,"--out":"a.bin","note":"x"}})");
  ASSERT_EQ(saved["code"], "0") << saved.dump();
  EXPECT_EQ(saved["data"].dump(), R"({"message":"Settings updated successfully","success":true})");
  EXPECT_EQ(MustFindByType("fetch").AdvancedSettings, R"({"--out":"a.bin","--split":4,"note":"x"})");
  auto form = Get("/plugins/" + id + "/advancedSettings", "en");
  EXPECT_EQ(form["data"]["userSettings"].dump(), R"({"--out":"a.bin","--split":4,"note":"x"})");
  EXPECT_EQ(form["data"]["mergedSettings"].dump(), R"({"--out":"a.bin","--split":4})");

  struct Case {
    std::string body;
    const char* code;
  };
  const Case cases[] = {
      {"{", "10002"},
      {R"({"settings":{}})", "10002"},
      {R"({"pluginId":")" + id + R"("})", "10002"},
      {R"({"pluginId":")" + id + R"(","settings":null})", "10002"},
      {R"({"pluginId":")" + id + R"(","settings":[1]})", "10002"},
      {R"({"pluginId":")" + id + R"(","settings":"x"})", "10002"},
      {R"({"pluginId":")" + id + R"(","settings":{"--split":0}})", "10024"},
      {R"({"pluginId":")" + id + R"(","settings":{"--out":""}})", "10024"},
      {R"({"pluginId":"missing","settings":{}})", "10024"},
  };
  for (const auto& c : cases) {
    auto env = Post("/plugins/updateAdvancedSettings", c.body);
    EXPECT_EQ(env["code"], c.code) << c.body << " " << env.dump();
    EXPECT_TRUE(env["data"].is_null()) << env.dump();
  }
  EXPECT_EQ(MustFindByType("fetch").AdvancedSettings, R"({"--out":"a.bin","--split":4,"note":"x"})");
  EXPECT_EQ(Post("/plugins/updateAdvancedSettings", R"({"pluginId":")" + id + R"(","settings":{}})")["code"], "0");
  EXPECT_EQ(MustFindByType("fetch").AdvancedSettings, "{}");

  EXPECT_EQ(Get("/plugins/missing/advancedSettings", "en")["code"], "10006");
}

TEST_F(RoutesTest, ImportByURLInAForm) {
  std::string zip = PackageZip("Remote", "remote");
  auto router = std::make_shared<httpx::Router>();
  router->GET("/p.zip", [&](httpx::Request&, httpx::ResponseWriter& w) { w.Write(zip); });
  httpx::testing::TestServer remote(router);
  auto env = Post("/plugins/import", Form("b", {{"url", "", remote.url("/p.zip")}}), "multipart/form-data; boundary=b");
  EXPECT_EQ(env["code"], "0") << env.dump();
  EXPECT_EQ(MustFindByType("remote").Name, "Remote");
}

TEST_F(RoutesTest, FavoritesAddListDelete) {
  auto added = Post("/favorites/add", R"({"title":"Site","url":"https://example.org"})");
  ASSERT_EQ(added["code"], "0") << added.dump();
  std::string id = added["data"]["id"];
  EXPECT_EQ(id.size(), 10u);
  EXPECT_FALSE(added["data"].contains("icon"));
  EXPECT_TRUE(added["data"]["createdAt"].is_string());
  Post("/favorites/add", R"({"title":"Site","url":"https://example.org","icon":"i.png"})");

  auto list = Post("/favorites/list", "ignored");
  ASSERT_EQ(list["code"], "0");
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][0]["id"], id);
  EXPECT_EQ(list["data"][1]["icon"], "i.png");

  EXPECT_EQ(Post("/favorites/delete", R"({"id":")" + id + R"("})")["code"], "0");
  EXPECT_EQ(Post("/favorites/delete", R"({"id":"nope"})")["code"], "0");
  EXPECT_EQ(Post("/favorites/list", "")["data"].size(), 1u);

  for (const char* bad : {R"({"title":"Site"})", R"({"title":"","url":"u"})", "{"}) {
    EXPECT_EQ(Post("/favorites/add", bad)["code"], "10005") << bad;
  }
  EXPECT_EQ(Post("/favorites/delete", R"({"id":""})")["code"], "10005");
}

TEST(MultipartTest, BoundaryAndParts) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; charset=x; BOUNDARY=\"a b\""), "a b");
  EXPECT_EQ(MultipartBoundary("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(MultipartBoundary("multipart/form-data"), std::nullopt);

  // The data may hold CR LF and text that looks like the boundary.
  std::string data = "a\r\n--bx\r\nb";
  std::string body = Form("bnd", {{"file", "f.zip", data}, {"url", "", "http://u"}});
  auto parts = ParseMultipart(body, "bnd");  // views into body
  ASSERT_TRUE(parts) << parts.error().Message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].filename, "f.zip");
  EXPECT_EQ((*parts)[0].data, data);
  EXPECT_EQ((*parts)[1].name, "url");
  EXPECT_EQ((*parts)[1].filename, std::nullopt);
  EXPECT_EQ((*parts)[1].data, "http://u");

  EXPECT_FALSE(ParseMultipart("--bnd\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nno end", "bnd"));
  EXPECT_FALSE(ParseMultipart("nothing", "bnd"));
}

}  // namespace
}  // namespace quillon::handler
