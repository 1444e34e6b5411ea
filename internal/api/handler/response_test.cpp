/*
 * Checks the envelope from outside: a router with a few small routes runs on a TestServer,
 * requests go to it as raw HTTP text, and whole bodies are compared. The second test also points
 * the logger at a temporary directory and reads the log files back to see what a failure leaves
 * there.
 */
#include "internal/api/handler/response.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/base/json.h"
#include "common/base/strings.h"
#include "common/httpx/test_support.h"
#include "internal/logger/logger.h"

namespace quillon::handler {
namespace {

using httpx::testing::Exchange;
using httpx::testing::TestServer;

// Routes that answer through the envelope helpers.
std::shared_ptr<httpx::Router> EnvelopeRouter() {
  auto r = std::make_shared<httpx::Router>();
  r->GET("/fail/:code", [](httpx::Request& req, httpx::ResponseWriter& w) {
    // std::stoi throws on text that is no number, so the cases use digits only.
    AppError(req, w, std::stoi(std::string(req.Param("code"))));
  });
  r->GET("/custom", [](httpx::Request& req, httpx::ResponseWriter& w) {
    AppErrorMessage(req, w, 10005, "download URL must use http or https");
  });
  r->GET("/logged", [](httpx::Request& req, httpx::ResponseWriter& w) {
    AppError(req, w, 10029, base::Error::New("disk I/O error"));
  });
  r->GET("/ok", [](httpx::Request&, httpx::ResponseWriter& w) {
    base::OrderedJson data = base::OrderedJson::object();
    data["total"] = 2;
    data["list"] = base::OrderedJson::array();
    OK(w, data);
  });
  return r;
}

std::string Get(const TestServer& s, const std::string& path, const std::string& accept_language = "") {
  // Written by hand so that an empty accept_language sends no header at all, which is the "en-US"
  // default case.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: h\r\n";
  if (!accept_language.empty()) req += "Accept-Language: " + accept_language + "\r\n";
  auto resp = Exchange(s.addr(), req + "\r\n");
  // Checked for every request, failures included: the HTTP status stays 200 whatever the code
  // says.
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers["content-type"], "application/json; charset=utf-8");
  return resp.body;
}

TEST(Envelope, FailuresInTheCallersLanguage) {
  TestServer s(EnvelopeRouter());
  struct Case {
    const char* path;
    const char* accept_language;
    const char* body;
  } cases[] = {
      {"/fail/10009", "", R"({"code":"10009","message":"Task not found","data":null})"},
      {"/fail/10009", "zh-CN,zh;q=0.9,en;q=0.8", R"({"code":"10009","message":"任务不存在","data":null})"},
      {"/fail/10009", "fr-FR", R"({"code":"10009","message":"Task not found","data":null})"},
      // Only the first piece counts, and here it is empty.
      {"/fail/10009", ",zh-CN", R"({"code":"10009","message":"Task not found","data":null})"},
      {"/fail/10010", "zh", R"({"code":"10010","message":"登录失败","data":null})"},
      {"/fail/99999", "zh-CN", R"({"code":"99999","message":"Unknown Error","data":null})"},
      {"/custom", "zh-CN", R"({"code":"10005","message":"download URL must use http or https","data":null})"},
      {"/ok", "", R"({"code":"0","message":"","data":{"total":2,"list":[]}})"},
  };
  // Bodies are compared as text, so key order and the null data count too. The cases cover the
  // fallback to English for "fr-FR" and a code without an entry, 99999, which stays "Unknown
  // Error" even for "zh-CN".
  for (const auto& c : cases)
    EXPECT_EQ(Get(s, c.path, c.accept_language), c.body) << c.path << " " << c.accept_language;
}

// Entries of the JSON log files under dir whose message is "api error".
std::vector<base::Json> ApiErrorEntries(const std::string& dir) {
  std::vector<base::Json> out;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path());
    std::string line;
    while (std::getline(in, line)) {
      auto j = base::ParseJson(line);
      // is_object is tested before value, which throws on any other JSON type. Lines that do not
      // parse are skipped.
      if (j && j->is_object() && j->value("msg", "") == "api error") out.push_back(*j);
    }
  }
  return out;
}

TEST(Envelope, AnErrorIsLoggedOnceAndOnlyWhenGiven) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a string
  // literal.
  char tmpl[] = "/tmp/quillon-envelope-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  logger::Config cfg = logger::DefaultConfig();
  cfg.LogDir = dir;
  cfg.Console = false;
  ASSERT_TRUE(logger::Init(cfg));
  TestServer s(EnvelopeRouter());

  Get(s, "/fail/10009");
  // Sync comes before reading, so that entries still buffered reach the files.
  logger::Sync();
  // No entry may exist yet; that way the single entry counted below can only come from /logged.
  EXPECT_TRUE(ApiErrorEntries(dir).empty());

  Get(s, "/logged");
  logger::Sync();
  auto entries = ApiErrorEntries(dir);
  // ASSERT stops the test here, since entries[0] below needs an element.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(base::EqualFold(entries[0]["level"].get<std::string>(), "error")) << entries[0].dump();
  EXPECT_EQ(entries[0]["code"], 10029);
  EXPECT_EQ(entries[0]["error"], "disk I/O error");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillon::handler
