#include "internal/api/handler/conversion_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/api/handler/route_test_support.h"
#include "internal/pkg/apperror/apperror.h"
#include "internal/pkg/downloader/runner/pty_runner.h"
#include "internal/repository/test_util.h"
#include "internal/service/media_test_support.h"

namespace quillon::handler {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ConversionRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apperror::Init();
    db_ = repository::testing::MustOpen(tmp_.Join("data.db"));
    ASSERT_TRUE(db_);
    repo_ = std::make_unique<repository::ConversionRepository>(db_.get());
    ASSERT_TRUE(cfg_.Update([this](config::Settings& s) {
      s.FFmpegPath = " /usr/bin/ffmpeg ";
      s.Local = tmp_.path();
      return base::Ok();
    }));
    service_ = std::make_unique<service::ConversionService>(repo_.get(), &runner_, &cfg_);
    handler_ = std::make_unique<ConversionHandler>(service_.get());
    server_ = std::make_unique<testing::RouteServer>(std::initializer_list<Family*>{handler_.get()});
  }

  base::OrderedJson Post(const std::string& route, const std::string& body) {
    return server_->Post("/conversions/" + route, body);
  }

  // Adds a conversion and returns its identifier.
  std::string Add(const std::string& path, const std::string& format, const std::string& quality) {
    base::OrderedJson body = {{"path", path}, {"name", "n"}, {"outputFormat", format}, {"quality", quality}};
    EXPECT_EQ(Post("add", body.dump())["code"], "0");
    auto page = service_->GetConversions({1, 1});
    return page && !page->List.empty() ? page->List[0].ID : "";
  }

  std::string Code(const std::string& route, const std::string& body) { return Post(route, body)["code"]; }

  repository::testing::TempDir tmp_;
  std::unique_ptr<repository::DB> db_;
  std::unique_ptr<repository::ConversionRepository> repo_;
  config::AppConfig cfg_;
  runner::PTYRunner runner_;
  std::unique_ptr<service::ConversionService> service_;
  std::unique_ptr<ConversionHandler> handler_;
  std::unique_ptr<testing::RouteServer> server_;
};

TEST_F(ConversionRoutesTest, BodyAndLookupFailures) {
  struct Case {
    const char* route;
    const char* body;
    const char* code;
  };
  const Case cases[] = {
      {"list", "[1]", "10002"},
      {"list", R"({"page": "x"})", "10002"},
      {"add", "not json", "10002"},
      {"add", R"({"path": ""})", "10005"},
      {"delete", R"({"id": ""})", "10002"},
      {"delete", R"({"id": "nosuchid"})", "0"},
      {"start", "{}", "10002"},
      {"start", R"({"id": "nosuchid"})", "10028"},
  };
  for (const auto& c : cases) EXPECT_EQ(Code(c.route, c.body), c.code) << c.route << " " << c.body;

  // A missing source, and one without a path stored by some other writer.
  std::string id = Add(tmp_.Join("missing.mp4"), "mp3", "");
  EXPECT_EQ(Code("start", R"({"id": ")" + id + R"("})"), "10028");
  auto st = service_->StartConversion(id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "source file does not exist: " + tmp_.Join("missing.mp4"));
  EXPECT_TRUE(base::Is(st.error(), base::ErrNotExist()));

  service::ConversionService no_runner(repo_.get(), nullptr, nullptr);
  std::string src = tmp_.Join("x.wav");
  std::ofstream(src) << "x";
  auto none = no_runner.StartConversion(Add(src, "mp3", ""));
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), service::ErrConversionRunnerNotConfigured()));
}

TEST_F(ConversionRoutesTest, ListPagesNewestFirst) {
  for (int i = 0; i < 12; ++i) Add("/m/" + std::to_string(i) + ".mp4", "", "");
  auto page = Post("list", R"({"page": 0, "pageSize": 0})");
  ASSERT_EQ(page["code"], "0");
  EXPECT_EQ(page["data"]["total"], 12);
  ASSERT_EQ(page["data"]["list"].size(), 10u);
  EXPECT_EQ(page["data"]["list"][0]["path"], "/m/11.mp4");
  // Stored as sent; normalised only when started.
  EXPECT_FALSE(page["data"]["list"][0].contains("outputFormat"));
  auto second = Post("list", R"({"page": 2, "pageSize": 10})");
  EXPECT_EQ(second["data"]["list"].size(), 2u);
}

TEST_F(ConversionRoutesTest, StartConvertsWithRealFFmpeg) {
  std::string src = tmp_.Join("a.b/movie");  // no extension; a dot in the folder
  fs::create_directories(tmp_.Join("a.b"));
  service::testing::MakeMedia(src + ".mp4", {.seconds = 2, .sample_rate = 44100, .channels = 2});
  fs::rename(src + ".mp4", src);

  struct Case {
    const char* format;
    const char* quality;
    const char* stored_format;
    const char* stored_quality;
    const char* codec;
    int64_t bitrate;
  };
  const Case cases[] = {
      {"", "", "mp3", "balanced", "mp3", 192000},
      {"MP3", "HIGH", "mp3", "high", "mp3", 320000},
      {"m4a", "compact", "m4a", "compact", "aac", 96000},
      {"flac", "x", "flac", "balanced", "flac", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::string id = Add(src, c.format, c.quality);
    ASSERT_EQ(Code("start", R"({"id": ")" + id + R"("})"), "0");
    auto stored = repo_->FindByID(id);
    ASSERT_TRUE(stored);
    std::string out = src + "." + c.stored_format;
    EXPECT_EQ(stored->OutputPath, out);
    EXPECT_EQ(stored->OutputFormat, c.stored_format);
    EXPECT_EQ(stored->Quality, c.stored_quality);
    base::Json info = service::testing::Probe(out);
    ASSERT_EQ(info["streams"].size(), 1u);
    EXPECT_EQ(info["streams"][0].value("codec_name", ""), c.codec);
    if (c.bitrate) {
      EXPECT_NEAR(std::stod(info["streams"][0].value("bit_rate", "0")), c.bitrate, c.bitrate * 0.1);
    }
    // Started again, the record replaces its own output.
    EXPECT_EQ(Code("start", R"({"id": ")" + id + R"("})"), "0");
    fs::remove(out);
  }
  // No temporary file is left beside the outputs.
  for (const auto& e : fs::directory_iterator(tmp_.Join("a.b"))) EXPECT_EQ(e.path().string(), src);
}

// Only an output this record wrote may be replaced: not someone else's
// file, not the source itself.
TEST_F(ConversionRoutesTest, NeverWritesOverOtherFiles) {
  std::string src = tmp_.Join("song.wav");
  service::testing::MakeMedia(src, {.seconds = 1, .sample_rate = 44100, .channels = 1, .video = false});
  std::string theirs = tmp_.Join("song.mp3");
  std::ofstream(theirs) << "keep me";
  std::string before = ReadFile(src);

  std::string to_mp3 = Add(src, "mp3", "");
  auto st = service_->StartConversion(to_mp3);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), service::ErrConversionOutputExists()));
  EXPECT_EQ(ReadFile(theirs), "keep me");

  auto same = service_->StartConversion(Add(src, "wav", ""));
  ASSERT_FALSE(same);
  EXPECT_TRUE(base::Is(same.error(), service::ErrConversionOutputExists()));
  EXPECT_EQ(ReadFile(src), before);
}

// A failing run keeps the output of the run before.
TEST_F(ConversionRoutesTest, FailedRunKeepsTheEarlierOutput) {
  std::string src = tmp_.Join("clip.mp4");
  service::testing::MakeMedia(src, {.seconds = 1, .sample_rate = 48000, .channels = 1});
  std::string id = Add(src, "flac", "");
  ASSERT_TRUE(service_->StartConversion(id));
  std::string out = tmp_.Join("clip.flac");
  std::string good = ReadFile(out);
  ASSERT_FALSE(good.empty());

  std::ofstream(src, std::ios::trunc) << "no longer media";
  auto st = service_->StartConversion(id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "[mov,mp4,m4a,3gp,3g2,mj2] moov atom not found");
  // The route answers the same reason as its data.
  auto answer = Post("start", R"({"id": ")" + id + R"("})");
  EXPECT_EQ(answer["code"], "10028");
  EXPECT_EQ(answer["data"].dump(), R"({"error":"[mov,mp4,m4a,3gp,3g2,mj2] moov atom not found"})");
  EXPECT_EQ(ReadFile(out), good);
  int files = 0;
  for (const auto& e : fs::directory_iterator(tmp_.path())) files += e.path().extension() == ".flac";
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace quillon::handler

namespace quillon::handler {
namespace {

// Holds every run at its start until released, then runs the real ffmpeg.
class GateRunner final : public runner::Runner {
 public:
  base::Status Run(const base::ContextPtr& ctx, const std::string& program, const std::vector<std::string>& args,
                   runner::LineFunc on_line) override {
    {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    return real_.Run(ctx, program, args, std::move(on_line));
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  runner::PTYRunner real_;
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

TEST_F(ConversionRoutesTest, TwoStartsOfOneOutputRunOnce) {
  std::string src = tmp_.Join("clip.mp4");
  service::testing::MakeMedia(src, {.seconds = 1, .sample_rate = 44100, .channels = 1});
  GateRunner gate;
  service::ConversionService gated(repo_.get(), &gate, &cfg_);
  std::string id = Add(src, "wav", "");
  base::Status first;
  std::thread t([&] { first = gated.StartConversion(id); });
  gate.WaitEntered(1);
  auto second = gated.StartConversion(id);
  gate.Release();
  t.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), service::ErrConversionRunning()));
  EXPECT_TRUE(first) << first.error().Message();
  EXPECT_EQ(service::testing::Probe(tmp_.Join("clip.wav"))["streams"][0].value("codec_name", ""), "pcm_s16le");
}

}  // namespace
}  // namespace quillon::handler

namespace quillon::handler {
namespace {

// Closing the service (the engine stopping) ends a running conversion: its
// ffmpeg is gone and no unfinished file is left.
TEST_F(ConversionRoutesTest, CloseEndsARunningConversion) {
  std::string src = tmp_.Join("long.wav");
  service::testing::MakeMedia(src, {.seconds = 30, .sample_rate = 44100, .channels = 1, .video = false});
  GateRunner gate;
  service::ConversionService gated(repo_.get(), &gate, &cfg_);
  std::string id = Add(src, "flac", "");
  base::Status result;
  std::thread t([&] { result = gated.StartConversion(id); });
  gate.WaitEntered(1);
  gated.Close(std::chrono::milliseconds(0));  // cancels; the run below starts already ended
  gate.Release();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled())) << result.error().Message();
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    EXPECT_NE(e.path().extension(), ".flac") << e.path();
  }
}


// Sources a download could turn against the user: a playlist under a video's
// name leading to a private file, a link out of the download folder, a path
// elsewhere. Each is refused with its reason before ffmpeg reads anything.
TEST_F(ConversionRoutesTest, HostileSourcesAreRefused) {
  repository::testing::TempDir outside;
  std::string secret = outside.Join("secret.mp4");
  service::testing::MakeMedia(secret, {.seconds = 1, .sample_rate = 48000, .channels = 1});
  std::ofstream(tmp_.Join("evil.mp4")) << "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:5,\nfile://" << secret
                                       << "\n#EXT-X-ENDLIST\n";
  fs::create_symlink(secret, tmp_.Join("link.mp4"));
  struct Case {
    std::string source;
    std::string error;
  };
  const Case cases[] = {
      {tmp_.Join("evil.mp4"), "input is a playlist, not a media file: " + tmp_.Join("evil.mp4")},
      {tmp_.Join("link.mp4"), "source file is outside the download folder: " + tmp_.Join("link.mp4")},
      {secret, "source file is outside the download folder: " + secret},
  };
  for (const auto& c : cases) {
    std::string id = Add(c.source, "wav", "");
    auto answer = Post("start", R"({"id": ")" + id + R"("})");
    EXPECT_EQ(answer["code"], "10028") << c.source;
    EXPECT_EQ(answer["data"]["error"], c.error) << c.source;
  }
  for (const auto& e : fs::directory_iterator(tmp_.path())) EXPECT_NE(e.path().extension(), ".wav") << e.path();
  for (const auto& e : fs::directory_iterator(outside.path())) EXPECT_NE(e.path().extension(), ".wav") << e.path();
}

// What a killed engine left: its temporary outputs go at the next start, in
// the folders the records name, and nothing else does.
TEST_F(ConversionRoutesTest, LeftoverTemporaryOutputsAreRemoved) {
  fs::create_directories(tmp_.Join("music/sub"));
  fs::create_directories(tmp_.Join("other"));
  Add(tmp_.Join("music/song.mp4"), "mp3", "");
  const char* gone[] = {"song.converting-aB3dE6gH9k.mp3", "song.converting-0123456789.flac"};
  const char* kept[] = {"song.mp3",  "song.converting-short.mp3", "song.converting-aB3dE6gH9k.mp3.bak",
                        "song.converting-aB3dE6gH9k.txt", "my.converting-notes.docx"};
  for (const char* name : gone) std::ofstream(tmp_.Join("music/") + name) << "x";
  for (const char* name : kept) std::ofstream(tmp_.Join("music/") + name) << "x";
  std::ofstream(tmp_.Join("music/sub/a.converting-aB3dE6gH9k.mp3")) << "x";
  std::ofstream(tmp_.Join("other/a.converting-aB3dE6gH9k.mp3")) << "x";
  std::ofstream(tmp_.Join("real.mp3")) << "mine";
  fs::create_symlink(tmp_.Join("real.mp3"), tmp_.Join("music/link.converting-aB3dE6gH9k.mp3"));

  auto removed = service_->RemoveLeftovers({});
  EXPECT_EQ(removed.size(), 2u);
  for (const char* name : gone) EXPECT_FALSE(fs::exists(tmp_.Join("music/") + name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(tmp_.Join("music/") + name)) << name;
  EXPECT_TRUE(fs::exists(tmp_.Join("music/sub/a.converting-aB3dE6gH9k.mp3")));
  EXPECT_TRUE(fs::exists(tmp_.Join("other/a.converting-aB3dE6gH9k.mp3")));
  EXPECT_TRUE(fs::is_symlink(tmp_.Join("music/link.converting-aB3dE6gH9k.mp3")));
  EXPECT_EQ(ReadFile(tmp_.Join("real.mp3")), "mine");
  // Folders named by the caller (those of the assets) are looked at too.
  EXPECT_EQ(service_->RemoveLeftovers({tmp_.Join("other")}).size(), 1u);
}

}  // namespace
}  // namespace quillon::handler
