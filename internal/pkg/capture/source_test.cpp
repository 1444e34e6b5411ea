#include "internal/pkg/capture/source.h"

#include <gtest/gtest.h>

#include "common/base/strings.h"

namespace quillon::capture {
namespace {

TEST(DetectSource, TypesAndNames) {
  struct Case {
    std::string url;
    std::string type;  // empty: not media
    std::string name;
  };
  const Case cases[] = {
      {"https://cdn.test/live/index.m3u8?token=1", "quillon-core", "ctx-name"},
      {"https://cdn.test/a/master.m3u8/chunk", "quillon-core", "ctx-name"},  // not anchored
      {"https://cdn.test/dash/stream.MPD", "quillon-core", "ctx-name"},
      {"https://www.bilibili.com/video/BV1xx", "bbdown", "ctx-name"},
      {"https://www.bilibili.com/x/play.m3u8", "quillon-core", "ctx-name"},  // manifests first
      {"https://cdn.test/v/Movie.MP4", "aria2", "Movie.MP4"},
      {"https://cdn.test/v/my%2520film.mp4", "aria2", "my film.mp4"},  // decoded twice
      {"https://cdn.test/sub/en.vtt", "aria2", "en.vtt"},
      {"https://cdn.test/v/clip.mp4.part", "", ""},
      {"https://cdn.test/play?file=index.m3u8", "", ""},  // the query is never examined
      {"/relative/index.m3u8", "", ""},
      {"not a url at all", "", ""},
  };
  SourceContext ctx;
  ctx.Name = "ctx-name";
  for (const auto& c : cases) {
    auto s = DetectSource(c.url, ctx);
    if (c.type.empty()) {
      EXPECT_FALSE(s.has_value()) << c.url;
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.url;
    EXPECT_EQ(s->Type, c.type) << c.url;
    EXPECT_EQ(s->Name, c.name) << c.url;
    EXPECT_EQ(s->URL, c.url);
  }
}

TEST(DetectSource, FillsFromContextAndDefaults) {
  SourceContext ctx;
  auto s = DetectSource("https://cdn.test:8443/v/index.m3u8?x=1#frag", ctx);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "cdn.test:8443");  // no name given: host with port
  EXPECT_EQ(s->Host, "cdn.test:8443");
  EXPECT_EQ(s->CaptureMode, "app");
  EXPECT_EQ(s->AppName, "Unknown App");
  EXPECT_EQ(s->DisplayURL, "https://cdn.test:8443/v/index.m3u8");
  EXPECT_EQ(s->DocumentURL, s->URL);

  ctx.CaptureMode = "browser";
  ctx.DocumentURL = "https://page.test/watch";
  ctx.Headers = "user-agent:UA";
  ctx.Method = "GET";
  s = DetectSource("http://cdn.test/a.mp4", ctx);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->AppName, "Quillon Browser");
  EXPECT_EQ(s->DocumentURL, "https://page.test/watch");
  EXPECT_EQ(s->Headers, "user-agent:UA");
  auto j = ToJson(*s);
  EXPECT_FALSE(j.contains("pid"));
  EXPECT_FALSE(j.contains("createdAt"));
  EXPECT_EQ(j["documentURL"], "https://page.test/watch");
  EXPECT_EQ(j.begin().key(), "id");
}

struct FakeClock {
  int64_t now = 1'000'000;
  SourceStore::NowFunc fn() {
    return [this] { return now; };
  }
};

Source Browser(const std::string& url) {
  Source s;
  s.URL = url;
  s.Type = "aria2";
  return s;
}

TEST(SourceStore, RepeatedSightingsMergeAndKeepMeta) {
  FakeClock clock;
  SourceStore store(1000, clock.fn());
  auto first = store.Upsert(Browser("https://x.test/a.mp4?sig=1"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->source.CaptureMode, "browser");
  EXPECT_EQ(first->source.Name, "https://x.test/a.mp4");
  EXPECT_EQ(first->source.ID.size(), 24u);
  EXPECT_EQ(first->source.ID, sourceID(sourceKey(first->source)));

  SourceMeta meta;
  meta.Duration = "00:01:00";
  meta.FPS = 25;
  clock.now += 100;
  ASSERT_TRUE(store.UpdateMeta(first->source.ID, meta));

  clock.now += 100;
  Source again = Browser("https://x.test/a.mp4?sig=1");
  again.Duration = "ignored";
  auto second = store.Upsert(again);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(second->source.ID, first->source.ID);
  EXPECT_EQ(second->source.CreatedAt, first->source.CreatedAt);
  EXPECT_EQ(second->source.UpdatedAt, clock.now);
  EXPECT_EQ(second->source.ExpiresAt, clock.now + 1000);
  EXPECT_EQ(second->source.Duration, "00:01:00");
  EXPECT_EQ(second->source.FPS, 25);

  Source renamed = Browser("https://x.test/a.mp4?sig=1");
  renamed.Name = "other";
  auto third = store.Upsert(renamed);
  EXPECT_TRUE(third->changed);
  EXPECT_EQ(store.List("").size(), 1u);

  // Expiry happens on the next use.
  clock.now += 1000;
  EXPECT_TRUE(store.List("").empty());
  EXPECT_FALSE(store.UpdateMeta(first->source.ID, meta));
}

// However many sources arrive, a mode keeps a bounded number (the ones
// seen least recently make room) and a source keeps bounded headers.
TEST(SourceStore, BoundedPerModeAndInHeaders) {
  FakeClock clock;
  SourceStore store(1'000'000, clock.fn());
  store.SetLimits(3, 16 * 1024);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    clock.now += 10;
    auto r = store.Upsert(Browser("https://x.test/" + std::to_string(i) + ".mp4"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->evicted.empty()) << i;
    ids.push_back(r->source.ID);
  }
  Source app = Browser("https://x.test/app.mp4");
  app.CaptureMode = "app";
  ASSERT_TRUE(store.Upsert(app));
  clock.now += 10;
  ASSERT_TRUE(store.Upsert(Browser("https://x.test/0.mp4")));  // seen again: no longer the oldest
  clock.now += 10;
  auto fourth = store.Upsert(Browser("https://x.test/3.mp4"));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->evicted, std::vector<std::string>{ids[1]});
  std::vector<std::string> left;
  for (const auto& s : store.List("browser")) left.push_back(s.URL);
  EXPECT_EQ(left, (std::vector<std::string>{"https://x.test/0.mp4", "https://x.test/2.mp4", "https://x.test/3.mp4"}));
  EXPECT_EQ(store.List("app").size(), 1u) << "another mode's sources stay";

  // 40 header lines of 1 KiB: whole lines up to 16 KiB are kept.
  Source big = Browser("https://x.test/big.m3u8");
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "x-h" + std::to_string(i) + ":" + std::string(1000, 'a' + i % 26) + "\n";
  big.Headers = lines;
  auto stored = store.Upsert(big);
  ASSERT_TRUE(stored);
  EXPECT_LE(stored->source.Headers.size(), 16u * 1024);
  EXPECT_GE(stored->source.Headers.size(), 15u * 1024);
  for (const std::string& line : base::Split(stored->source.Headers, "\n")) {
    EXPECT_EQ(line.size(), line.find(':') + 1 + 1000) << "a line was cut";
  }
}

TEST(SourceStore, IdentityPerModeAndApplication) {
  FakeClock clock;
  SourceStore store(1'000'000, clock.fn());
  auto app = [](const std::string& bundle, const std::string& name, int64_t pid) {
    Source s = Browser("https://x.test/v.m3u8");
    s.Type = "quillon-core";
    s.CaptureMode = "app";
    s.BundleID = bundle;
    s.AppName = name;
    s.PID = pid;
    return s;
  };
  EXPECT_EQ(sourceIdentity(app("", "Player", 0)), "Player:unknown");
  EXPECT_EQ(sourceIdentity(app("", "", 42)), "unknown:42");
  EXPECT_EQ(sourceIdentity(app("com.a", "Player", 1)), "com.a");
  EXPECT_EQ(sourceIdentity(Browser("u")), "browser");

  auto a = store.Upsert(app("com.a", "A", 1));
  auto b = store.Upsert(app("com.b", "B", 2));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->source.ID, b->source.ID);
  clock.now += 1;
  ASSERT_TRUE(store.Upsert(Browser("https://x.test/v.m3u8")));
  clock.now += 1;
  ASSERT_TRUE(store.Upsert(Browser("https://x.test/w.mp4")));

  auto apps = store.List("app");
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_LT(apps[0].ID, apps[1].ID);  // same creation time: by ID
  auto all = store.List("");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].URL, "https://x.test/w.mp4");  // oldest first

  EXPECT_EQ(store.Clear("browser"), 2u);
  EXPECT_EQ(store.List("").size(), 2u);
  // The app sources' keys survived: a repeat merges.
  EXPECT_FALSE(store.Upsert(app("com.a", "A", 1))->created);
  EXPECT_TRUE(store.Delete(a->source.ID));
  EXPECT_FALSE(store.Delete(a->source.ID));
  EXPECT_TRUE(store.Upsert(app("com.a", "A", 1))->created);
  EXPECT_EQ(store.Clear(""), 2u);
}

TEST(SourceStore, PostedSourcesAreChecked) {
  SourceStore store(1000);
  Source s;
  s.URL = "  ";
  s.Type = "aria2";
  auto r = store.Upsert(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrSourceURLRequired()));
  s.URL = "https://x.test/a.mp4";
  s.Type = " ";
  r = store.Upsert(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrSourceTypeRequired()));

  // Stored headers keep reusable names only, one clean line per value.
  s.Type = "custom";
  s.ID = "mine";
  s.Headers = "Cookie:a=1\r\nX-Evil: 1\nRange:bytes=0-\nuser-agent:UA\x01\nbad header:x\nhost:h";
  r = store.Upsert(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source.ID, "mine");
  EXPECT_EQ(r->source.Headers, "cookie:a=1\nx-evil: 1\nuser-agent:UA");
}

TEST(SourceJson, DecodesWithoutLetterCaseAndRejectsWrongKinds) {
  auto s = SourceFromJson(R"({"URL":"https://x.test/a.mp4","TYPE":"aria2","pid":7,"fps":29.97})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->URL, "https://x.test/a.mp4");
  EXPECT_EQ(s->Type, "aria2");
  EXPECT_EQ(s->PID, 7);
  EXPECT_DOUBLE_EQ(s->FPS, 29.97);
  EXPECT_FALSE(SourceFromJson(R"({"url":1})"));
  EXPECT_FALSE(SourceFromJson(R"([1])"));
  EXPECT_FALSE(SourceFromJson("{"));
  auto m = SourceMetaFromJson(R"({"resolution":"1920x1080"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Resolution, "1920x1080");
}

}  // namespace
}  // namespace quillon::capture
