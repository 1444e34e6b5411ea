/*
 * Checks the tools from two sides. Settings are tested by calling extractAudioSettings directly
 * with a table of cases; the rest goes through Protocol, mostly as JSON-RPC messages, so
 * registration, argument handling and result shaping are covered together. ScriptedAutomation
 * takes the place of real jobs: it writes down each request as one line of text and answers with a
 * job or an error that a test may change between calls.
 */
#include "internal/mcpserver/tools.h"

#include <gtest/gtest.h>

namespace quillon::mcpserver {
namespace {

using base::Json;

// An empty error means the settings must be made and equal want; otherwise the call must fail with
// exactly that text, and want is not looked at.
struct SettingsCase {
  std::string label;
  Json args;
  Json want;          // the settings map, when it is made
  std::string error;  // else the error text
};

TEST(ExtractAudioSettings, ChecksEveryFieldInOrder) {
  // Written out by hand instead of taken from the code, so a changed default fails here.
  const Json defaults = {{"format", "mp3"},           {"quality", "balanced"}, {"sampleRate", "keep_source"},
                         {"channels", "keep_source"}, {"bitrateMode", "auto"}, {"normalizeVolume", "off"}};
  // Lays the changes over a copy of the defaults, so a row names only what differs. It can also
  // add a key the defaults lack, such as bitrateKbps.
  auto with = [&](Json changes) {
    Json j = defaults;
    j.update(changes);
    return j;
  };
  // Rows with two faults pin the order of the checks: a bad quality is reported before a bad
  // normalizeVolume although the arguments name them the other way round, and channels "5.1"
  // before bitrate 16. The bitrate rows sit on both limits and outside them, with 0 as the
  // accepted exception.
  const std::vector<SettingsCase> cases = {
      {"nothing given", Json::object(), defaults, ""},
      {"values trimmed",
       {{"format", " flac "}, {"channels", "mono"}},
       with({{"format", "flac"}, {"channels", "mono"}}),
       ""},
      {"blank means the default", {{"quality", "   "}}, defaults, ""},
      {"letter case counts", {{"format", "MP3"}}, nullptr, "format must be one of mp3, m4a, wav, flac, opus, ogg"},
      {"a sample rate not offered",
       {{"sampleRate", "22050"}},
       nullptr,
       "sampleRate must be one of keep_source, 44100, 48000"},
      {"the first failing field wins",
       {{"normalizeVolume", "loud"}, {"quality", "best"}},
       nullptr,
       "quality must be one of high, balanced, compact"},
      {"bitrate mode", {{"bitrateMode", "abr"}}, nullptr, "bitrateMode must be one of auto, cbr, vbr"},
      {"normalisation", {{"normalizeVolume", "loud"}}, nullptr, "normalizeVolume must be one of off, music, speech"},
      {"bitrate 0 adds none", {{"bitrateKbps", 0}}, defaults, ""},
      {"bitrate 32", {{"bitrateKbps", 32}}, with({{"bitrateKbps", 32}}), ""},
      {"bitrate 320", {{"bitrateKbps", 320}}, with({{"bitrateKbps", 320}}), ""},
      {"bitrate 16", {{"bitrateKbps", 16}}, nullptr, "bitrateKbps must be between 32 and 320"},
      {"bitrate 400", {{"bitrateKbps", 400}}, nullptr, "bitrateKbps must be between 32 and 320"},
      {"bitrate -1", {{"bitrateKbps", -1}}, nullptr, "bitrateKbps must be between 32 and 320"},
      {"an enum is checked before the bitrate",
       {{"bitrateKbps", 16}, {"channels", "5.1"}},
       nullptr,
       "channels must be one of keep_source, stereo, mono"},
  };
  for (const auto& c : cases) {
    // Adds the row's label to a failure message, since the rows share the same checks.
    SCOPED_TRACE(c.label);
    auto got = extractAudioSettings(c.args);
    if (c.error.empty()) {
      // An ASSERT, because the next line dereferences the result. A failure here leaves the whole
      // test, so the rows after it do not run.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << got->dump();
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Records what the tools hand to the automation and answers from a script.
class ScriptedAutomation final : public Automation {
 public:
  base::Result<model::MediaJob> CancelJob(const std::string& id) override { return Answer("cancel " + id); }
  base::Result<std::vector<model::MediaCapability>> Capabilities(const base::ContextPtr&) override {
    seen.push_back("capabilities");
    // Needs its own failure branch: it returns a list, while Answer returns a job.
    if (fail) return base::Fail(*fail);
    // The empty text is the reason, which is why the JSON expected for this capability has no
    // "reason" key.
    return std::vector<model::MediaCapability>{{"extract_audio", "Extract audio", true, "", {"video"}, {"audio"}}};
  }
  base::Result<model::MediaJob> GetJob(const std::string& id) override { return Answer("get " + id); }
  base::Result<model::MediaJob> StartDownload(const model::DownloadVideoInput& in) override {
    std::string headers;
    // Each header adds " key=value" to the line; without headers the line ends after the folder.
    for (const auto& [k, v] : in.Headers) headers += " " + k + "=" + v;
    return Answer("download " + in.URL + " name=" + in.Name + " folder=" + in.Folder + headers);
  }
  base::Result<model::MediaJob> StartProcess(const base::ContextPtr& ctx, const model::ProcessMediaInput& in) override {
    // Checks that the handler passes the request's context on.
    EXPECT_NE(ctx, nullptr);
    return Answer("process " + in.Operation + " " + in.AssetID + " " + in.Settings.dump());
  }
  base::Result<model::MediaJob> Answer(std::string call) {
    // Recorded before the failure check, so a request that is answered with an error still appears
    // in seen.
    seen.push_back(std::move(call));
    if (fail) return base::Fail(*fail);
    return job;
  }

  // Newest last; the tests read back() right after a call.
  std::vector<std::string> seen;
  // While this is set, every operation fails with it; reset() brings the normal answers back.
  std::optional<base::Error> fail;
  // The message, the outputs and the error are empty, so their keys are missing from the expected
  // JSON.
  model::MediaJob job{"download:t1", "download", "running", 12.5, "1MiB/s", "", {}, "", 1500};
};

// The result of a call, keys in the order the server wrote them.
base::OrderedJson CallToolOrdered(const Protocol& p, const std::string& name, Json args) {
  // Sends a complete tools/call request, so a test takes the route of a client message instead of
  // calling a handler directly.
  Json msg = {{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "tools/call"},
              {"params", {{"name", name}, {"arguments", std::move(args)}}}};
  auto answer = p.Handle(msg, base::Background());
  // ASSERT cannot be used in a function that returns a value, so these are EXPECTs, and the
  // fallbacks keep a missing answer from being dereferenced.
  EXPECT_TRUE(answer);
  auto parsed = base::ParseOrderedJson(answer ? *answer : "");
  EXPECT_TRUE(parsed) << (answer ? *answer : "");
  return parsed ? (*parsed)["result"] : base::OrderedJson();
}

// Plain Json does not keep the written key order, which suits tests that look only at values.
Json CallTool(const Protocol& p, const std::string& name, Json args) {
  return Json(CallToolOrdered(p, name, std::move(args)));
}

TEST(Tools, CallsReachTheAutomationAndAnswerWithStructuredContent) {
  ScriptedAutomation a;
  Protocol p(QuillonServerInfo());
  RegisterTools(p, &a);

  // The spaces around the URL are deliberate: they have to arrive unchanged in the recorded line.
  Json r = CallTool(p, "quillon_download_video",
                    {{"url", " http://h/v.mp4 "}, {"folder", "f"}, {"headers", {{"Referer", "http://h/"}}}});
  const Json job = {{"jobId", "download:t1"}, {"kind", "download"}, {"status", "running"},
                    {"progress", 12.5},       {"speed", "1MiB/s"},  {"nextPollMs", 1500}};
  EXPECT_EQ(r["structuredContent"], job) << r.dump();
  // The job is also sent as JSON text in the first content item; parsing it compares the values
  // and not the spacing.
  EXPECT_EQ(Json::parse(r["content"][0]["text"].get<std::string>()), job);
  EXPECT_FALSE(r.value("isError", false));
  // Arguments go on unchanged: the automation validates them.
  EXPECT_EQ(a.seen.back(), "download  http://h/v.mp4  name= folder=f Referer=http://h/");

  // Gives only the format and the bitrate, so the recorded settings show the defaults filled in
  // for the other fields. The spaces around the assetId are kept.
  CallTool(p, "quillon_extract_audio", {{"assetId", " a1 "}, {"format", "wav"}, {"bitrateKbps", 128}});
  EXPECT_EQ(
      a.seen.back(),
      "process extract_audio  a1  "
      R"({"bitrateKbps":128,"bitrateMode":"auto","channels":"keep_source","format":"wav","normalizeVolume":"off","quality":"balanced","sampleRate":"keep_source"})");

  CallTool(p, "quillon_get_job", {{"jobId", "process:x"}});
  EXPECT_EQ(a.seen.back(), "get process:x");
  CallTool(p, "quillon_cancel_job", {{"jobId", "download:y"}});
  EXPECT_EQ(a.seen.back(), "cancel download:y");

  base::OrderedJson caps = CallToolOrdered(p, "quillon_get_capabilities", Json::object());
  // Compared as text, so the order of the keys is checked as well as their values.
  EXPECT_EQ(
      caps["structuredContent"].dump(),
      R"({"downloadOperations":["http","https","hls","dash"],"processing":[{"operation":"extract_audio","title":"Extract audio","ready":true,"inputTypes":["video"],"outputTypes":["audio"]}],"asyncJobs":true})");
}

TEST(Tools, FailuresAreErrorResults) {
  ScriptedAutomation a;
  Protocol p(QuillonServerInfo());
  RegisterTools(p, &a);
  // Also checks the shape of a failure: isError is set, there is no structuredContent, and the
  // message is the text of the first content item.
  auto error_text = [](const Json& r) {
    EXPECT_TRUE(r.value("isError", false)) << r.dump();
    EXPECT_FALSE(r.contains("structuredContent")) << r.dump();
    return r["content"][0].value("text", "");
  };

  // A settings refusal ends the call before the automation is asked.
  size_t before = a.seen.size();
  EXPECT_EQ(error_text(CallTool(p, "quillon_extract_audio", {{"assetId", "a"}, {"format", "MP3"}})),
            "format must be one of mp3, m4a, wav, flac, opus, ogg");
  EXPECT_EQ(a.seen.size(), before);

  a.fail = base::Error::New("jobId must use the download:<id> or process:<id> format");
  EXPECT_EQ(error_text(CallTool(p, "quillon_get_job", {{"jobId", "abc"}})),
            "jobId must use the download:<id> or process:<id> format");
  // The text speaks of jobId only because the scripted error is still set; the point is that an
  // error from Capabilities reaches the client too.
  EXPECT_EQ(error_text(CallTool(p, "quillon_get_capabilities", Json::object())),
            "jobId must use the download:<id> or process:<id> format");

  a.fail.reset();
  // A default job has an empty JobID, so the automation succeeds here and JobOutput turns the
  // answer into an error.
  a.job = model::MediaJob{};
  EXPECT_EQ(error_text(CallTool(p, "quillon_cancel_job", {{"jobId", "download:x"}})), "Quillon returned an empty job");

  // Registration with null succeeds; the failure shows only when a tool is called.
  Protocol bare(QuillonServerInfo());
  RegisterTools(bare, nullptr);
  EXPECT_EQ(error_text(CallTool(bare, "quillon_get_job", {{"jobId", "download:x"}})),
            "Quillon automation is not configured");
  EXPECT_EQ(error_text(CallTool(bare, "quillon_get_capabilities", Json::object())),
            "Quillon automation is not configured");
}

TEST(Tools, ListingNamesSchemasAndHints) {
  Protocol p(QuillonServerInfo());
  RegisterTools(p, nullptr);
  Json tools = Json::parse(p.ToolsList().dump())["tools"];
  struct Want {
    std::string name, title;
    std::vector<std::string> required;
    Json hints;
  };
  // Listed in registration order, as the loop compares by index. The rows of the read-only tools
  // have no destructiveHint, so its presence would fail the comparison.
  const std::vector<Want> wants = {
      {"quillon_get_capabilities",
       "Get Quillon capabilities",
       {},
       {{"readOnlyHint", true}, {"idempotentHint", true}, {"openWorldHint", false}}},
      {"quillon_download_video",
       "Download video",
       {"url"},
       {{"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", false}, {"openWorldHint", true}}},
      {"quillon_extract_audio",
       "Extract audio",
       {"assetId"},
       {{"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", false}, {"openWorldHint", false}}},
      {"quillon_get_job",
       "Get Quillon job",
       {"jobId"},
       {{"readOnlyHint", true}, {"idempotentHint", true}, {"openWorldHint", false}}},
      {"quillon_cancel_job",
       "Cancel Quillon job",
       {"jobId"},
       {{"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", false}, {"openWorldHint", false}}},
  };
  // An ASSERT, because the loop indexes tools by the positions in wants.
  ASSERT_EQ(tools.size(), wants.size());
  for (size_t i = 0; i < wants.size(); ++i) {
    const Json& t = tools[i];
    SCOPED_TRACE(wants[i].name);
    EXPECT_EQ(t["name"], wants[i].name);
    EXPECT_EQ(t["title"], wants[i].title);
    Json hints = wants[i].hints;
    // The title is repeated inside the annotations, so it is added here once instead of in each
    // row.
    hints["title"] = wants[i].title;
    EXPECT_EQ(t["annotations"], hints);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    // A tool without required arguments may leave the key out; that counts as an empty list.
    EXPECT_EQ(t["inputSchema"].value("required", Json::array()), Json(wants[i].required));
    EXPECT_EQ(t["outputSchema"]["type"], "object");
  }
  // These checks pick tools by position: 0 is the capabilities tool, 1 the download, 2 the audio
  // extraction and 3 the job query, so a new registration order breaks them.
  EXPECT_EQ(
      tools[1]["inputSchema"]["properties"]["headers"],
      Json::parse(
          R"({"type":"object","description":"optional request headers such as Referer or Cookie","additionalProperties":{"type":"string"}})"));
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["bitrateKbps"]["type"], "integer");
  EXPECT_EQ(tools[3]["outputSchema"]["required"], Json::parse(R"(["jobId","kind","status"])"));
  EXPECT_EQ(tools[3]["outputSchema"]["properties"]["outputs"]["items"]["required"],
            Json::parse(R"(["assetId","name"])"));
  EXPECT_EQ(tools[0]["outputSchema"]["properties"]["processing"]["description"],
            "available post-processing operations and their local readiness");
}

}  // namespace
}  // namespace quillon::mcpserver
