#include "internal/api/handler/config_handler.h"

#include <gtest/gtest.h>

#include <climits>

namespace quillon::handler {
namespace {

TEST(UpdateStruct, AppliesOnlyMatchingKindsAndNeverModeOrApiKey) {
  // The whole configuration after the update is compared, value by value:
  // the defaults with what each case changes.
  const base::Json defaults = *base::ParseJson(
      R"({"local":"/start","proxy":"","deleteSegments":true,"maxRunner":2,"maxConversionRunner":2,)"
      R"("downloadProxySwitch":false,"apiKey":"","mcpEnabled":false,"mode":"electron"})");
  struct Case {
    const char* updates;
    const char* changed;  // keys of ConfigJson that differ from the defaults
  } cases[] = {
      {R"({"maxRunner":3.9})", R"({"maxRunner":3})"},
      {R"({"maxRunner":-2.7})", R"({"maxRunner":-2})"},
      {R"({"maxRunner":0})", R"({"maxRunner":0})"},
      {R"({"maxRunner":1e20})", R"({"maxRunner":2147483647})"},
      {R"({"maxRunner":"5"})", "{}"},  // a string for a number: unchanged
      {R"({"MaxRunner":5})", "{}"},    // keys match exactly
      {R"({"maxConversionRunner":4})", R"({"maxConversionRunner":4})"},
      {R"({"local":"/dl","proxy":"http://p:1"})", R"({"local":"/dl","proxy":"http://p:1"})"},
      {R"({"local":7})", "{}"},
      {R"({"deleteSegments":false,"downloadProxySwitch":true})",
       R"({"deleteSegments":false,"downloadProxySwitch":true})"},
      {R"({"deleteSegments":"false"})", "{}"},
      {R"({"mode":"server","apiKey":"k"})", "{}"},
      {R"({"mcpEnabled":true,"mcpToken":"tok"})", R"({"mcpEnabled":true,"mcpToken":"tok"})"},
      {R"({"unknown":1,"ffmpegPath":"/x"})", "{}"},
      // The guard's lists come from the file only.
      {R"({"allowedOrigins":["http://evil"],"allowedHosts":["evil"]})", "{}"},
  };
  for (const auto& c : cases) {
    config::Settings values;
    values.Local = "/start";
    auto st = updateStruct(&values, *base::ParseJson(c.updates));
    ASSERT_TRUE(st) << c.updates;
    base::Json want = defaults;
    want.update(*base::ParseJson(c.changed));
    auto got = base::ParseJson(ConfigJson(config::AppConfig(values)).dump());
    ASSERT_TRUE(got) << c.updates;
    EXPECT_EQ(*got, want) << c.updates << " -> " << got->dump();
    EXPECT_EQ(values.FFmpegPath, "");
  }
  EXPECT_EQ(updateStruct(nullptr, base::Json::object()).error().Message(), "target must be a pointer to a struct");
}

TEST(ConfigJson, FileKeysInOrderWithTheSecrets) {
  config::Settings values;
  values.Local = "/d";
  values.ApiKey = "secret";
  config::AppConfig cfg(values);
  EXPECT_EQ(ConfigJson(cfg).dump(),
            R"({"local":"/d","proxy":"","deleteSegments":true,"maxRunner":2,"maxConversionRunner":2,)"
            R"("downloadProxySwitch":false,"apiKey":"secret","mcpEnabled":false,"mode":"electron"})");
  ASSERT_TRUE(cfg.Update([](config::Settings& s) {
    s.MCPToken = "t";
    return base::Ok();
  }));
  EXPECT_EQ(ConfigJson(cfg).dump(),
            R"({"local":"/d","proxy":"","deleteSegments":true,"maxRunner":2,"maxConversionRunner":2,)"
            R"("downloadProxySwitch":false,"apiKey":"secret","mcpEnabled":false,"mcpToken":"t","mode":"electron"})");
}

// Hook secrets never leave the engine through config/get, and a settings
// form that sends back what it was shown keeps them; onComplete names a
// program to run, so no route sets it.
TEST(ConfigJson, HookSecretsStayHiddenAndSurviveARoundTrip) {
  config::Settings values;
  values.Hooks = {{"https://a.example/h", {"download-success"}, "s3cret"}, {"http://b.example/h", {"job-failed"}, ""}};
  values.OnComplete = {"/usr/bin/true", "{filePath}"};
  config::AppConfig cfg(values);
  const base::OrderedJson shown = ConfigJson(cfg);
  EXPECT_EQ(shown["hooks"].dump(),
            R"([{"url":"https://a.example/h","events":["download-success"],"secret":"********"},)"
            R"({"url":"http://b.example/h","events":["job-failed"]}])");
  EXPECT_EQ(shown.dump().find("s3cret"), std::string::npos);

  struct Case {
    std::string label;
    base::Json hooks;
    std::string secret_a;  // kept for https://a.example/h
  };
  const std::vector<Case> cases = {
      {"shown value sent back", base::Json(shown["hooks"]), "s3cret"},
      {"secret left out", base::Json::parse(R"([{"url":"https://a.example/h","events":["job-failed"]}])"), "s3cret"},
      {"new secret", base::Json::parse(R"([{"url":"https://a.example/h","events":["job-failed"],"secret":"n"}])"),
       "n"},
      {"secret removed", base::Json::parse(R"([{"url":"https://a.example/h","events":["job-failed"],"secret":""}])"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    config::Settings s = values;
    ASSERT_TRUE(updateStruct(&s, {{"hooks", c.hooks}, {"onComplete", {"/bin/sh", "-c", "id"}}}));
    ASSERT_FALSE(s.Hooks.empty());
    EXPECT_EQ(s.Hooks[0].Secret, c.secret_a);
    EXPECT_EQ(s.OnComplete, values.OnComplete) << "the route changed onComplete";
  }
}

}  // namespace
}  // namespace quillon::handler
