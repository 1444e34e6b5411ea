/*
 * Tests the plugin and favorites routes over HTTP against a server running in the test process,
 * and the multipart reader directly. RoutesTest wires repositories, services and handlers
 * together; a test posts a body, reads the code in the JSON answer, then checks the stored rows
 * and the plugin folder behind it. The upload tests write raw requests to a socket instead, so
 * they can send a body in pieces or break it off. They look into /proc for memory and open files,
 * which ties them to Linux.
 */
#include "internal/api/handler/plugin_handler.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/httpx/client.h"
#include "common/httpx/router.h"
#include "common/httpx/test_support.h"
#include "internal/api/handler/favorite_handler.h"
#include "internal/api/handler/plugin_handler_multipart.h"
#include "internal/api/handler/route_test_support.h"
#include "internal/pkg/apperror/apperror.h"
#include "internal/repository/favorite_repository.h"
#include "internal/service/plugin_service_test_support.h"

namespace quillon::handler {
namespace {

namespace fs = std::filesystem;
using service::testing::PackageZip;

// The handlers hold raw pointers to the services. Members are destroyed in reverse order, so
// server_ goes first, before the handlers and services its requests use.
class RoutesTest : public service::testing::PluginServiceFixture {
 protected:
  // The base SetUp must run first: db_ and service_, used below, come from it.
  void SetUp() override {
    PluginServiceFixture::SetUp();
    apperror::Init();
    favorite_repo_ = std::make_unique<repository::FavoriteRepository>(db_.get());
    favorites_ = std::make_unique<service::FavoriteService>(favorite_repo_.get());
    plugin_handler_ = std::make_unique<PluginHandler>(service_.get());
    favorite_handler_ = std::make_unique<FavoriteHandler>(favorites_.get());
    server_ = std::make_unique<testing::RouteServer>(
        std::initializer_list<Family*>{plugin_handler_.get(), favorite_handler_.get()});
  }

  // Paths are given without the /api/v1 prefix, which UploadHead has to spell out.
  base::OrderedJson Get(const std::string& path, const std::string& lang) { return server_->Get(path, lang); }
  base::OrderedJson Post(const std::string& path, const std::string& body,
                         const std::string& content_type = "application/json", const std::string& lang = "") {
    return server_->Post(path, body, content_type, lang);
  }

  std::unique_ptr<repository::FavoriteRepository> favorite_repo_;
  std::unique_ptr<service::FavoriteService> favorites_;
  std::unique_ptr<PluginHandler> plugin_handler_;
  std::unique_ptr<FavoriteHandler> favorite_handler_;
  std::unique_ptr<testing::RouteServer> server_;
};

// Builds a body with a preamble and a closing boundary. An empty filename leaves that parameter
// and the part's Content-Type out, which makes a plain field. Values go in unescaped, so a quote
// in a name would break the head.
std::string Form(const std::string& boundary,
                 const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string body = "preamble\r\n";
  for (const auto& [name, filename, data] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) body += "; filename=\"" + filename + "\"\r\nContent-Type: application/zip";
    body += "\r\n\r\n" + data + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// Follows one uploaded plugin from import to deletion, checking the row or the files after each
// step.
TEST_F(RoutesTest, MultipartImportThenListDeleteEnableRules) {
  std::string zip = PackageZip("Uploaded", "uploaded", "1.0.0", R"(, "i18n": {"en": {"name": "Uploaded EN"}})");
  // The boundary is quoted, in mixed case and holds "--" itself, so it must be taken over exactly
  // as sent.
  auto imported =
      Post("/plugins/import", Form("xyZ--b", {{"file", "pkg.zip", zip}}), "multipart/form-data; boundary=\"xyZ--b\"");
  ASSERT_EQ(imported["code"], "0") << imported.dump();
  EXPECT_TRUE(imported["data"].is_null());
  ASSERT_TRUE(fs::exists(PluginPath("uploaded/run.sh")));
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("Aria", "aria2"), ""));

  // The list route answers even though the body is not JSON.
  auto list = Post("/plugins/list", "not json", "application/json", "en-GB,en;q=0.9");
  ASSERT_EQ(list["code"], "0") << list.dump();
  EXPECT_EQ(list["data"]["total"], 2);
  ASSERT_EQ(list["data"]["list"].size(), 2u);
  // aria2 was imported second yet comes first, so the list is not in import order.
  EXPECT_EQ(list["data"]["list"][0]["type"], "aria2");
  EXPECT_EQ(list["data"]["list"][0]["isDeletable"], false);
  EXPECT_EQ(list["data"]["list"][1]["name"], "Uploaded EN");
  EXPECT_EQ(list["data"]["list"][1]["isDeletable"], true);
  // Only the first language counts here: fr-FR has no translation and the en after it is not
  // tried, so the name from the package stays. Above, en-GB did find the "en" entry.
  auto french = Post("/plugins/list", R"({"page":0,"pageSize":0})", "application/json", "fr-FR,en");
  EXPECT_EQ(french["data"]["list"][1]["name"], "Uploaded");

  std::string id = MustFindByType("uploaded").ID;
  auto rules = Post("/plugins/updateRules", R"({"id":")" + id + R"(","rules":["a","regex:b"]})");
  EXPECT_EQ(rules["code"], "0");
  // The rules are stored as JSON text in one column.
  EXPECT_EQ(MustFindByType("uploaded").MatchRules, R"(["a","regex:b"])");
  auto off = Post("/plugins/setEnabled", R"({"id":")" + id + R"(","enabled":false})");
  EXPECT_EQ(off["code"], "0");
  EXPECT_FALSE(MustFindByType("uploaded").Enabled);
  // Disabling keeps the row, which the line above still finds, but the service no longer hands the
  // plugin out.
  EXPECT_EQ(service_->GetPlugin("uploaded"), nullptr);

  auto deleted = Post("/plugins/delete", R"({"id":")" + id + R"("})");
  EXPECT_EQ(deleted["code"], "0");
  // Deleting takes the plugin's folder away as well as its row.
  EXPECT_FALSE(fs::exists(PluginPath("uploaded")));
}

// Each refused request must give its code and a non-empty message, and change no rows.
TEST_F(RoutesTest, PluginFailureCodes) {
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("Core", "quillon-core"), ""));
  std::string core = MustFindByType("quillon-core").ID;
  struct Case {
    const char* path;
    std::string body;
    std::string content_type;
    const char* code;
  };
  // Bodies that do not parse or have the wrong shape give 10002, a missing id included. Imports
  // that are readable but bring no usable package give 10022, even when the multipart body itself
  // is malformed. Deleting gives 10023 both for the core plugin and for an unknown id.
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
  // The one row is the core plugin: the refused delete left it and no failed import added another.
  EXPECT_EQ(RowCount(), 1u);
}

// Reads the settings form in several languages, saves values, then sends refused ones and checks
// that the saved values survive them.
TEST_F(RoutesTest, AdvancedSettingsFormAndSave) {
  // --split has a default and a minimum; --out is required but has no default. The empty
  // translation of --out.label is there to test the fallback to the schema's own label.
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
  // The first language decides: en-GB falls back to en, while "fr-FR,en" keeps the package's own
  // texts, as an empty header does.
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
    // Collected in document order, so the comparison below checks the order of the keys and not
    // just their presence.
    for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"pluginId", "schema", "userSettings", "mergedSettings", "formLayout"}));
    EXPECT_EQ(data["pluginId"], id);
    EXPECT_EQ(data["schema"]["args"]["--split"]["label"], l.split_label) << l.header;
    EXPECT_EQ(data["schema"]["args"]["--out"]["label"], "文件名") << "empty translation, " << l.header;
    EXPECT_EQ(data["formLayout"]["groups"][0]["label"], l.group_label) << l.header;
    EXPECT_EQ(data["userSettings"], base::OrderedJson::object());
    // Without saved values the merge holds defaults only; --out has none and is absent, required
    // or not.
    EXPECT_EQ(data["mergedSettings"].dump(), R"({"--split":8})");
  }

  auto saved = Post("/plugins/updateAdvancedSettings",
                    R"({"pluginId":")" + id + R"(","settings":{"--split":4,"--out":"a.bin","note":"x"}})");
  ASSERT_EQ(saved["code"], "0") << saved.dump();
  EXPECT_EQ(saved["data"].dump(), R"({"message":"Settings updated successfully","success":true})");
  // Stored with the keys sorted: --out was sent after --split but comes first.
  EXPECT_EQ(MustFindByType("fetch").AdvancedSettings, R"({"--out":"a.bin","--split":4,"note":"x"})");
  auto form = Get("/plugins/" + id + "/advancedSettings", "en");
  EXPECT_EQ(form["data"]["userSettings"].dump(), R"({"--out":"a.bin","--split":4,"note":"x"})");
  // note is kept among the user's settings but left out of the merge, since the schema has no such
  // field.
  EXPECT_EQ(form["data"]["mergedSettings"].dump(), R"({"--out":"a.bin","--split":4})");

  struct Case {
    std::string body;
    const char* code;
    const char* data = "null";  // a refused value names its field and why
  };
  // Settings that are absent or not an object give 10002. Values the schema refuses give 10024
  // with the field and reason, such as 0 for --split, whose minimum is 1. An unknown plugin also
  // gives 10024, but with null data.
  const Case cases[] = {
      {"{", "10002"},
      {R"({"settings":{}})", "10002"},
      {R"({"pluginId":")" + id + R"("})", "10002"},
      {R"({"pluginId":")" + id + R"(","settings":null})", "10002"},
      {R"({"pluginId":")" + id + R"(","settings":[1]})", "10002"},
      {R"({"pluginId":")" + id + R"(","settings":"x"})", "10002"},
      {R"({"pluginId":")" + id + R"(","settings":{"--split":0}})", "10024",
       R"({"field":"--split","reason":"must be >= 1"})"},
      {R"({"pluginId":")" + id + R"(","settings":{"--out":""}})", "10024", R"({"field":"--out","reason":"is required"})"},
      {R"({"pluginId":"missing","settings":{}})", "10024"},
  };
  for (const auto& c : cases) {
    auto env = Post("/plugins/updateAdvancedSettings", c.body);
    EXPECT_EQ(env["code"], c.code) << c.body << " " << env.dump();
    EXPECT_EQ(env["data"].dump(), c.data) << env.dump();
  }
  // None of the refused saves touched the stored settings.
  EXPECT_EQ(MustFindByType("fetch").AdvancedSettings, R"({"--out":"a.bin","--split":4,"note":"x"})");
  // A save replaces the whole set, so an empty object clears it. It also passes without --out: the
  // required check refused an empty value above, but not an absent one.
  EXPECT_EQ(Post("/plugins/updateAdvancedSettings", R"({"pluginId":")" + id + R"(","settings":{}})")["code"], "0");
  EXPECT_EQ(MustFindByType("fetch").AdvancedSettings, "{}");

  // Reading the form of an unknown plugin has its own code, unlike saving to one.
  EXPECT_EQ(Get("/plugins/missing/advancedSettings", "en")["code"], "10006");
}

// A form with a url field instead of a file makes the service fetch the package, here from a
// second server in the test.
TEST_F(RoutesTest, ImportByURLInAForm) {
  std::string zip = PackageZip("Remote", "remote");
  auto router = std::make_shared<httpx::Router>();
  // A failed write shows as the import's failure below.
  router->GET("/p.zip", [&](httpx::Request&, httpx::ResponseWriter& w) { (void)w.Write(zip); });
  httpx::testing::TestServer remote(router);
  auto env = Post("/plugins/import", Form("b", {{"url", "", remote.url("/p.zip")}}), "multipart/form-data; boundary=b");
  EXPECT_EQ(env["code"], "0") << env.dump();
  EXPECT_EQ(MustFindByType("remote").Name, "Remote");
}

// Resident bytes of this process (the server runs in it).
uint64_t ResidentBytes() {
  // The kernel gives the value in kB, so "VmRSS: 1234 kB" yields 1263616. stoull skips the leading
  // blanks and stops at the unit. The result is 0 when there is no such line.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Open descriptors of this process on a file below dir.
std::vector<std::string> FilesOpenBelow(const std::string& dir) {
  // Each entry of /proc/self/fd is a link to the open file. A descriptor closed between listing
  // and reading sets ec and is skipped. The added "/" keeps out a sibling folder whose name merely
  // starts with dir.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir + "/")) out.push_back(target.string());
  }
  return out;
}

// A folder that cannot be opened gives an empty list too.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// The fixed text on either side of the file bytes, kept apart so that a test can stream the file
// between them. They are arrays, not pointers, because UploadHead takes their sizes with sizeof.
constexpr char kUploadPartHead[] = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.zip\"\r\n\r\n";
constexpr char kUploadTail[] = "\r\n--b--\r\n";

// Ends with the part head, so the caller goes on with file_bytes bytes and then kUploadTail. The
// "- 1" drops each array's closing NUL: 72 + 9 bytes surround the file, so 64 MiB gives a
// Content-Length of 67108945. Sending less leaves the server waiting for the rest.
std::string UploadHead(size_t file_bytes) {
  size_t length = sizeof(kUploadPartHead) - 1 + file_bytes + sizeof(kUploadTail) - 1;
  return "POST /api/v1/plugins/import HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n" + kUploadPartHead;
}

// Four clients upload 64 MiB each at once while a sampler thread records the peak resident size.
TEST_F(RoutesTest, ConcurrentLargeUploadsAreNotHeldInMemory) {
  constexpr int kUploads = 4;
  constexpr size_t kMiB = size_t{1} << 20;
  constexpr size_t kFileMiB = 64;
  // Shared by the clients and allocated before the first measurement, so it does not count as
  // growth.
  const std::string piece(kMiB, 'z');  // no archive: every import fails
  std::atomic<bool> done{false};
  std::atomic<uint64_t> peak{0};
  const uint64_t before = ResidentBytes();
  std::thread sampler([&] {
    while (!done.load()) {
      uint64_t now = ResidentBytes();
      uint64_t seen = peak.load();
      // Raises peak and never lowers it; a failed exchange reloads seen and the comparison runs
      // again.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Sized up front, so each client thread writes only its own element and no lock is needed.
  std::vector<httpx::testing::RawResponse> answers(kUploads);
  std::vector<std::thread> clients;
  for (int i = 0; i < kUploads; ++i) {
    // i is captured by value, as the loop changes it while the threads run.
    clients.emplace_back([&, i] {
      httpx::testing::RawClient c(server_->addr());
      bool sent = c.Send(UploadHead(kFileMiB * kMiB));
      for (size_t n = 0; sent && n < kFileMiB; ++n) sent = c.Send(piece);
      if (sent) sent = c.Send(kUploadTail);
      if (sent) answers[i] = c.Read(std::chrono::seconds(120));
    });
  }
  // All threads are joined before the first assertion: a failed ASSERT returns at once, and
  // destroying a thread that is still joinable ends the process.
  for (auto& t : clients) t.join();
  done = true;
  sampler.join();

  for (const auto& a : answers) {
    ASSERT_TRUE(a.ok);
    // A failed import still answers 200; the failure shows in the envelope's code.
    EXPECT_EQ(a.status, 200);
    auto env = base::ParseOrderedJson(a.body);
    ASSERT_TRUE(env) << a.body;
    EXPECT_EQ((*env)["code"], "10022") << a.body;
  }
  // 256 MiB went in; held in memory they would lift the process by as much.
  uint64_t growth = peak.load() > before ? peak.load() - before : 0;
  // The limit is one file's size, a quarter of what was sent, so holding the uploads whole would
  // exceed it.
  EXPECT_LT(growth, 64 * kMiB) << "resident set grew by " << growth / kMiB << " MiB";
  EXPECT_EQ(RowCount(), 0u);
  EXPECT_TRUE(FilesOpenBelow(service_->PluginDir()).empty());
  EXPECT_EQ(Entries(service_->PluginDir()), std::vector<std::string>());
}

// Announces 8 MiB, sends 1 MiB and disconnects; neither a file nor a row may remain.
TEST_F(RoutesTest, AnUploadCutOffLeavesNoFile) {
  const std::string dir = service_->PluginDir();
  // Polls for up to 20 seconds, since the server handles the upload on its own time.
  auto until = [](const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  {
    httpx::testing::RawClient c(server_->addr());
    ASSERT_TRUE(c.Send(UploadHead(size_t{8} << 20)));
    ASSERT_TRUE(c.Send(std::string(size_t{1} << 20, 'z')));
    // The upload is being written to a file in the plugin folder that has
    // no name there.
    ASSERT_TRUE(until([&] { return !FilesOpenBelow(dir).empty(); }));
    auto open = FilesOpenBelow(dir);
    ASSERT_EQ(open.size(), 1u);
    // Linux adds this suffix to the link of an open file that has no name in any folder. Such a
    // file vanishes when its descriptor closes, so no cleanup step is needed for it.
    EXPECT_TRUE(open[0].ends_with(" (deleted)")) << open[0];
    EXPECT_EQ(Entries(dir), std::vector<std::string>());
  }  // the client goes away mid-body
  // Once the connection breaks the server must close the descriptor, which frees the file's space.
  EXPECT_TRUE(until([&] { return FilesOpenBelow(dir).empty(); }));
  EXPECT_EQ(Entries(dir), std::vector<std::string>());
  EXPECT_EQ(RowCount(), 0u);
}

// The url alone is one byte over 1 MiB. A JSON body that long is refused like an unreadable one,
// although the same route takes far larger multipart bodies.
TEST_F(RoutesTest, AJSONImportBodyIsSmall) {
  std::string big = R"({"url":")" + std::string((size_t{1} << 20) + 1, 'a') + R"("})";
  EXPECT_EQ(Post("/plugins/import", big)["code"], "10002");
}

// Covers the favorites routes, including what is refused and what passes without effect.
TEST_F(RoutesTest, FavoritesAddListDelete) {
  auto added = Post("/favorites/add", R"({"title":"Site","url":"https://example.org"})");
  ASSERT_EQ(added["code"], "0") << added.dump();
  std::string id = added["data"]["id"];
  EXPECT_EQ(id.size(), 10u);
  // An icon that was not sent is left out of the answer, not returned empty.
  EXPECT_FALSE(added["data"].contains("icon"));
  EXPECT_TRUE(added["data"]["createdAt"].is_string());
  // The same title and url again make a second entry; the size check below relies on it.
  Post("/favorites/add", R"({"title":"Site","url":"https://example.org","icon":"i.png"})");

  auto list = Post("/favorites/list", "ignored");
  ASSERT_EQ(list["code"], "0");
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][0]["id"], id);
  EXPECT_EQ(list["data"][1]["icon"], "i.png");

  EXPECT_EQ(Post("/favorites/delete", R"({"id":")" + id + R"("})")["code"], "0");
  // Deleting an unknown id succeeds and removes nothing, while an empty id is refused below.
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
  auto parts = ParseMultipart(body, "bnd");
  ASSERT_TRUE(parts) << parts.error().Message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].filename, "f.zip");
  EXPECT_EQ((*parts)[0].data, data);
  EXPECT_EQ((*parts)[1].name, "url");
  EXPECT_EQ((*parts)[1].filename, std::nullopt);
  EXPECT_EQ((*parts)[1].data, "http://u");

  // Three bodies that must fail: no closing boundary, no boundary at all, and a head that is too
  // long.
  EXPECT_FALSE(ParseMultipart("--bnd\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nno end", "bnd"));
  EXPECT_FALSE(ParseMultipart("nothing", "bnd"));
  // The head is 3 + 16384 bytes, just over the limit.
  std::string long_head = "--bnd\r\nX: " + std::string(kMaxMultipartHeadBytes, 'h') + "\r\n\r\nd\r\n--bnd--";
  EXPECT_FALSE(ParseMultipart(long_head, "bnd"));
}

// The reader sees the same parts however the body is cut, down to one byte
// a piece, and never holds a whole part.
TEST(MultipartTest, PiecesOfAnySize) {
  // Full of false starts: a blank line like the end of a head, "\r\n--bn" one byte short of the
  // delimiter, and a last CR directly before the real one.
  std::string data = "a\r\n--bx\r\n\r\n--bn" + std::string(5000, 'q') + "\r";
  // The boundary text in the epilogue must not begin another part.
  std::string body = Form("bnd", {{"file", "f.zip", data}, {"url", "", "http://u"}}) + "epilogue --bnd";
  class Sink final : public MultipartReader::Sink {
   public:
    base::Status OnPartBegin(const FormPartHead& head) override {
      names += head.name + ";";
      return base::Ok();
    }
    base::Status OnPartData(std::string_view d) override {
      largest = std::max(largest, d.size());
      text.append(d);
      return base::Ok();
    }
    base::Status OnPartEnd() override {
      // Marks the end of a part, so the text shows where parts end however many pieces the data
      // came in.
      text += "|";
      return base::Ok();
    }
    std::string names, text;
    size_t largest = 0;
  };
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{64}}) {
    Sink sink;
    MultipartReader reader("bnd", sink);
    for (size_t at = 0; at < body.size(); at += piece)
      ASSERT_TRUE(reader.Feed(std::string_view(body).substr(at, piece)));
    ASSERT_TRUE(reader.Finish()) << piece;
    EXPECT_EQ(sink.names, "file;url;") << piece;
    EXPECT_EQ(sink.text, data + "|http://u|") << piece;
    // The 6 is the 7-byte delimiter less one: bytes held from earlier pieces plus the new piece.
    // At 64 that allows 70 bytes, against a part of 5016.
    EXPECT_LE(sink.largest, piece + 6) << piece;  // what may start a delimiter is held back
  }
  Sink sink;
  MultipartReader reader("bnd", sink);
  // Half of the body ends inside the first part's data, so Feed has nothing to object to and only
  // Finish can see that the closing boundary is missing.
  ASSERT_TRUE(reader.Feed(body.substr(0, body.size() / 2)));
  auto cut = reader.Finish();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), ErrMultipartMalformed()));
}

// Header parameters follow the media-type grammar: names without letter
// case, quoted strings with backslash escapes, RFC 2231 extended values; a
// header that does not parse names nothing.
TEST(MultipartTest, HeaderParameters) {
  // A repeated parameter or an open quote spoils the whole header, so no boundary comes back. 70
  // characters are accepted and 71 are not.
  const std::pair<std::string, std::optional<std::string>> boundaries[] = {
      {"multipart/form-data;boundary=\"a\\\"b\"", "a\"b"},
      {"multipart/form-data; boundary=\"semi;colon\"", "semi;colon"},
      {"multipart/form-data; boundary=abc; boundary=def", std::nullopt},  // repeated
      {"multipart/form-data; boundary=\"unterminated", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
  };
  for (const auto& [type, want] : boundaries) EXPECT_EQ(MultipartBoundary(type), want) << type;

  struct Case {
    std::string disposition;
    std::string name;
    std::optional<std::string> filename;
  };
  // A refused disposition does not fail the body: the part still arrives with its data, but
  // unnamed. An empty filename counts as present, which differs from none at all. The filename*
  // row decodes its percent escapes to UTF-8 bytes.
  const Case cases[] = {
      {"form-data; name=\"file\"; filename=\"p.zip\"", "file", "p.zip"},
      {"Form-Data; NAME=file; FileName=p.zip", "file", "p.zip"},
      {"form-data; name=\"a\\\"b;c\"; filename=\"x\\\\y.zip\"", "a\"b;c", "x\\y.zip"},
      {"form-data; name=\"f\"; filename*=UTF-8''%C3%A9t%C3%A9.zip", "f", "\xc3\xa9t\xc3\xa9.zip"},
      {"form-data; name=\"f\"; filename=\"\"", "f", ""},
      {"attachment; name=\"f\"", "", std::nullopt},             // not a form field
      {"form-data; name=\"f\"; name=\"g\"", "", std::nullopt},  // repeated parameter
      {"form-data; name=\"f", "", std::nullopt},                // unterminated quote
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposition);
    // Starts directly with the boundary, without a preamble, so it also covers the line end the
    // reader puts in front.
    std::string body = "--bnd\r\nContent-Disposition: " + c.disposition + "\r\n\r\ndata\r\n--bnd--\r\n";
    auto parts = ParseMultipart(body, "bnd");
    ASSERT_TRUE(parts) << parts.error().Message();
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ((*parts)[0].name, c.name);
    EXPECT_EQ((*parts)[0].filename, c.filename);
    EXPECT_EQ((*parts)[0].data, "data");
  }
}

}  // namespace
}  // namespace quillon::handler
