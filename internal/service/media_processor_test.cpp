/*
 * Runs the media processor against real ffmpeg, a temporary database and files in a temporary
 * folder. The usual path is to make a source, register it as an asset, start a job and poll until
 * it is final, then compare the status, the file on disk and the asset records. Where timing
 * matters, a FIFO holds ffmpeg in the middle of its input; where ffmpeg itself must behave
 * differently, a small wrapper script takes its place. The failure cases also look assets up by
 * the job's UUID to show that nothing was registered.
 */
#include "internal/service/media_processor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/httpx/test_support.h"
#include "common/procx/test_support.h"
#include "internal/pkg/downloader/runner/pty_runner.h"
#include "internal/repository/test_util.h"
#include "internal/service/media_test_support.h"
#include "internal/service/plugin_service_test_support.h"

namespace quillon::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tries the condition every 10 ms, so it may run many times and may have side effects. The last
// try after the deadline catches a condition that came true during the final sleep.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds deadline = 20s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class MediaProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = repository::testing::MustOpen(tmp_.Join("data.db"));
    ASSERT_TRUE(db_);
    repo_ = std::make_unique<repository::AssetRepository>(db_.get());
    assets_ = std::make_unique<AssetService>(repo_.get());
    // The spaces around the path show that the constructor trims it. No ffprobe path is given, so
    // jobs of this processor never probe the source's rate.
    processor_ = std::make_unique<LocalMediaProcessor>(repo_.get(), assets_.get(), &runner_, " /usr/bin/ffmpeg ");
  }

  // A failed registration marks the test as failed but does not stop it; the caller then gets an
  // empty asset.
  model::Asset Register(const std::string& path) {
    auto a = assets_->RegisterDownloadAsset(path);
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : model::Asset{};
  }

  // The settings must be valid JSON, since the parsed value is used without a check. The default
  // "{}" leaves the format unset, which makes an mp3.
  base::Result<model::MediaJob> Extract(const std::string& asset_id, const char* settings = "{}") {
    model::ProcessMediaInput in;
    in.Operation = "extract_audio";
    in.AssetID = asset_id;
    in.Settings = *base::ParseJson(settings);
    return processor_->Start(base::Background(), in);
  }

  // Polls until the job is final.
  model::MediaJob Finished(const model::MediaJob& job) {
    // Get takes the bare UUID, so "process:" is cut off first.
    std::string uuid = job.JobID.substr(kProcessJobPrefix.size());
    model::MediaJob now;
    EXPECT_TRUE(WaitUntil([&] {
      auto j = processor_->Get(uuid);
      if (!j) return false;
      // Each poll is kept outside the lambda, so a timeout can name the last status seen and the
      // caller receives the final job.
      now = *j;
      return model::IsFinalMediaJobStatus(now.Status);
    })) << "job "
        << job.JobID << " still " << now.Status;
    return now;
  }

  // The order of these members matters. They are destroyed from the last to the first, so
  // processor_ ends its threads while the runner, the services, the database and the folder still
  // exist.
  repository::testing::TempDir tmp_;
  std::unique_ptr<repository::DB> db_;
  std::unique_ptr<repository::AssetRepository> repo_;
  std::unique_ptr<AssetService> assets_;
  runner::PTYRunner runner_;
  std::unique_ptr<LocalMediaProcessor> processor_;
};

TEST_F(MediaProcessorTest, ExtractsAudioIntoANewAsset) {
  // The folder name has a dot of its own. The output must still be "show.s01/clip.audio.mp3", so
  // only the file name's extension may be cut.
  std::string video = tmp_.Join("show.s01/clip.mp4");
  fs::create_directories(tmp_.Join("show.s01"));
  testing::MakeMedia(video, {.seconds = 2, .sample_rate = 48000, .channels = 2});
  auto asset = Register(video);

  auto job = Extract(asset.ID);
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_TRUE(job->JobID.starts_with("process:"));
  // "process:" has 8 characters and a UUID 36, which is why the tests get the UUID with substr(8).
  EXPECT_EQ(job->JobID.size(), 8u + 36u);
  EXPECT_EQ(job->Kind, "process");
  // The thread may already have begun, so both states are accepted.
  EXPECT_TRUE(job->Status == "queued" || job->Status == "running") << job->Status;
  EXPECT_EQ(job->NextPollMS, 1500);

  auto done = Finished(*job);
  ASSERT_EQ(done.Status, "succeeded") << done.Error;
  EXPECT_EQ(done.NextPollMS, 0);
  ASSERT_EQ(done.Outputs.size(), 1u);
  const auto& out = done.Outputs[0];
  EXPECT_EQ(out.Path, tmp_.Join("show.s01/clip.audio.mp3"));
  EXPECT_EQ(out.Name, "clip.audio.mp3");
  EXPECT_EQ(out.MimeType, "audio/mpeg");
  EXPECT_EQ(out.Size, static_cast<int64_t>(fs::file_size(out.Path)));

  auto stored = repo_->FindByID(out.AssetID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Type, "audio");
  EXPECT_EQ(stored->SourceType, "automation-output");
  EXPECT_EQ(stored->CreatedBy, "automation");
  // The job's UUID is kept as the run identifier. The failure tests rely on this when they look
  // for assets a job left behind.
  EXPECT_EQ(stored->CreatedByRunID, done.JobID.substr(8));

  base::Json info = testing::Probe(out.Path);
  EXPECT_EQ(info["streams"][0].value("codec_name", ""), "mp3");
  // ffprobe gives the bit rate as text. The tolerance is a tenth of 192000, so 172800 to 211200
  // passes.
  EXPECT_NEAR(std::stod(info["streams"][0].value("bit_rate", "0")), 192000, 19200);

  // A final job is left alone by Cancel.
  auto again = processor_->Cancel(done.JobID.substr(8));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "succeeded");
  EXPECT_EQ(again->Outputs.size(), 1u);
}

// Loudness normalisation keeps the source's 44.1 kHz instead of loudnorm's
// 192 kHz, and reaches its target.
TEST_F(MediaProcessorTest, NormalisedExtractionKeepsTheSourceRate) {
  // A processor of its own, because the fixture's has no ffprobe path and could not learn the
  // source's rate.
  LocalMediaProcessor probing(repo_.get(), assets_.get(), &runner_, "ffmpeg", "/usr/bin/ffprobe");
  std::string video = tmp_.Join("talk.mp4");
  testing::MakeMedia(video, {.seconds = 4, .sample_rate = 44100, .channels = 1});
  auto asset = Register(video);
  auto job = probing.Start(base::Background(), {"extract_audio", asset.ID,
                                                *base::ParseJson(R"({"format": "wav", "normalizeVolume": "speech"})")});
  ASSERT_TRUE(job);
  std::string uuid = job->JobID.substr(8);
  // The result of Get is used unchecked because a job is never taken out of the map once Start has
  // returned it.
  ASSERT_TRUE(WaitUntil([&] { return model::IsFinalMediaJobStatus(probing.Get(uuid)->Status); }));
  auto done = *probing.Get(uuid);
  ASSERT_EQ(done.Status, "succeeded") << done.Error;
  std::string out = done.Outputs.at(0).Path;
  EXPECT_EQ(testing::Probe(out)["streams"][0].value("sample_rate", ""), "44100");
  // The target for "speech" is -16, and a measured loudness from -17 to -15 passes.
  EXPECT_NEAR(testing::IntegratedLoudness(out), -16, 1.0);
}

TEST_F(MediaProcessorTest, StartRefusals) {
  std::string audio = tmp_.Join("a.mp3");
  // One byte is enough: no job here gets as far as reading the file, and the last case shows that
  // it is still taken for an audio asset.
  testing::WriteFileBytes(audio, "x");
  auto audio_asset = Register(audio);
  struct Case {
    const char* operation;
    std::string asset_id;
    std::string error;
  };
  // The cases follow the order of Start's checks: operation, empty identifier, lookup, asset type.
  // The padded operation is accepted, but messages quote it as given, hence the double spaces in
  // the last one.
  const Case cases[] = {
      {"extract-audio", audio_asset.ID, "unsupported media operation: extract-audio"},
      {" extract_audio ", "  ", "assetId is required"},
      {"extract_audio", "nosuchasset", "input asset not found"},
      {" extract_audio ", audio_asset.ID, "operation  extract_audio  does not accept audio assets"},
  };
  for (const auto& c : cases) {
    model::ProcessMediaInput in{c.operation, c.asset_id, base::Json::object()};
    auto job = processor_->Start(base::Background(), in);
    ASSERT_FALSE(job) << c.operation;
    EXPECT_EQ(job.error().Message(), c.error);
  }
  // A null runner alone is enough to make the processor unconfigured, both for Start and in the
  // reported capability.
  LocalMediaProcessor bare(repo_.get(), assets_.get(), nullptr, "");
  auto job = bare.Start(base::Background(), {"extract_audio", audio_asset.ID, base::Json::object()});
  ASSERT_FALSE(job);
  EXPECT_TRUE(base::Is(job.error(), ErrMediaProcessorNotConfigured()));
  auto caps = bare.Capabilities(base::Background());
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_FALSE(caps[0].Ready);
  EXPECT_EQ(caps[0].Reason, "local media processor is not configured");
  EXPECT_TRUE(processor_->Capabilities(base::Background())[0].Ready);

  // A well-formed UUID that was never issued and a word that is no UUID are treated alike: neither
  // is a key in the job map.
  auto missing = processor_->Get("00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrProcessingJobNotFound()));
  EXPECT_FALSE(processor_->Cancel("nope"));
}

TEST_F(MediaProcessorTest, FailuresRegisterNothingAndLeaveNoFile) {
  std::string gone = tmp_.Join("gone.mp4");
  testing::WriteFileBytes(gone, "x");
  auto gone_asset = Register(gone);
  // Removed after it was registered, so Start still finds the asset and it is the job that fails.
  fs::remove(gone);
  std::string text = tmp_.Join("notes.mp4");
  // The name makes it a video asset, so Start accepts it and the content is judged only when the
  // job runs.
  testing::WriteFileBytes(text, "this is not a video\n");
  auto text_asset = Register(text);

  // The reason is ffmpeg's own line, not its exit status.
  const std::pair<model::Asset, std::string> cases[] = {
      {gone_asset, gone + ": No such file or directory"},
      {text_asset, "[mov,mp4,m4a,3gp,3g2,mj2] moov atom not found"},
  };
  for (const auto& [asset, reason] : cases) {
    SCOPED_TRACE(asset.Path);
    auto job = Extract(asset.ID, R"({"format": "wav"})");
    ASSERT_TRUE(job);
    auto done = Finished(*job);
    EXPECT_EQ(done.Status, "failed");
    EXPECT_EQ(done.Error, reason);
    EXPECT_TRUE(done.Outputs.empty());
    EXPECT_EQ(done.NextPollMS, 0);
    // No waiting is needed here, because the job removes its reserved file before it reports a
    // final status.
    EXPECT_FALSE(fs::exists(TrimPathExtension(asset.Path) + ".audio.wav"));
    auto produced = repo_->FindByCreatedByRunID(done.JobID.substr(8));
    ASSERT_TRUE(produced);
    EXPECT_TRUE(produced->empty());
  }
}

// A relative asset path starting with "-" reaches ffmpeg as a file, not as
// an option (the engine's download folder may be relative).
TEST_F(MediaProcessorTest, DashNamesAreFilesNotOptions) {
  testing::MakeMedia(tmp_.Join("-clip.mp4"), {.seconds = 1, .sample_rate = 44100, .channels = 1});
  std::string cwd = fs::current_path();
  // The asset path is relative and is resolved while the job runs, so the working directory is
  // changed before the file is registered and put back only once the job is final. It is shared by
  // the whole process, job thread and ffmpeg included.
  fs::current_path(tmp_.path());
  auto asset = Register("-clip.mp4");
  auto job = Extract(asset.ID, R"({"format": "flac"})");
  ASSERT_TRUE(job);
  auto done = Finished(*job);
  fs::current_path(cwd);
  ASSERT_EQ(done.Status, "succeeded") << done.Error;
  // The output name is built from the input's path, so it stays relative and keeps its leading
  // "-".
  EXPECT_EQ(done.Outputs.at(0).Path, "-clip.audio.flac");
  EXPECT_TRUE(fs::exists(tmp_.Join("-clip.audio.flac")));
}

// Outputs go to a fresh name rather than over a file the job did not make,
// and two jobs at once on one asset write two files.
TEST_F(MediaProcessorTest, NeverWritesOverAnotherFile) {
  std::string video = tmp_.Join("clip.mkv");
  testing::MakeMedia(video, {.seconds = 1, .sample_rate = 44100, .channels = 1});
  auto asset = Register(video);
  std::string theirs = tmp_.Join("clip.audio.mp3");
  // Takes the first candidate name, which leaves "-2" and "-3" for the two jobs.
  testing::WriteFileBytes(theirs, "someone else's file");

  // Both jobs are started before either is waited for, so their reservations can overlap.
  auto a = Extract(asset.ID);
  auto b = Extract(asset.ID);
  ASSERT_TRUE(a && b);
  auto da = Finished(*a), db = Finished(*b);
  ASSERT_EQ(da.Status, "succeeded") << da.Error;
  ASSERT_EQ(db.Status, "succeeded") << db.Error;
  // Which job gets "-2" depends on thread timing, so the paths are compared as a set.
  std::set<std::string> paths = {da.Outputs.at(0).Path, db.Outputs.at(0).Path};
  EXPECT_EQ(paths, (std::set<std::string>{tmp_.Join("clip.audio-2.mp3"), tmp_.Join("clip.audio-3.mp3")}));
  EXPECT_NE(da.Outputs[0].AssetID, db.Outputs[0].AssetID);
  std::ifstream in(theirs);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "someone else's file");
  // Each output must be a readable mp3, which would not hold if both jobs had written to one file.
  for (const auto& p : paths) EXPECT_EQ(testing::Probe(p)["streams"][0].value("codec_name", ""), "mp3");
}

// A source that ffmpeg reads only as fast as the test writes it: a FIFO
// fed with the first half of a Matroska stream.
class HeldInput {
 public:
  HeldInput(const std::string& fifo, const std::string& media) {
    // A reader that goes away must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    writer_ = std::thread([fifo, media, this] {
      std::ifstream src(media, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
      // Opened without blocking, so that a test whose ffmpeg never opens the
      // FIFO still ends.
      int fd = -1;
      // Opening a FIFO for writing without blocking fails with ENXIO while nobody has it open for
      // reading. That is retried every 5 ms until a reader comes or the object is destroyed;
      // another error ends the thread.
      while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        std::unique_lock lock(mu_);
        if (errno != ENXIO || cv_.wait_for(lock, 5ms, [this] { return released_; })) return;
      }
      ::fcntl(fd, F_SETFL, 0);
      // The descriptor is back in blocking mode by now, so the writes below go at the reader's
      // pace instead of failing when the pipe is full.
      size_t half = bytes.size() / 2, done = 0;
      while (done < half) {
        // A write may take fewer bytes than offered, so the rest is sent in further rounds.
        ssize_t n = ::write(fd, bytes.data() + done, half - done);
        if (n <= 0) break;  // the reader is gone
        done += static_cast<size_t>(n);
      }
      {
        std::unique_lock lock(mu_);
        // Waiting with the descriptor open is what holds ffmpeg. Closing it would signal the end
        // of the input, and ffmpeg would finish normally with a shorter output.
        cv_.wait(lock, [this] { return released_; });
      }
      ::close(fd);
    });
  }
  // The flag is set under the mutex so that the writer cannot miss it between testing it and going
  // to sleep. Without it the join would wait for ever.
  ~HeldInput() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    writer_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::thread writer_;
};

TEST_F(MediaProcessorTest, CancelHalfWayStopsFFmpegAndKeepsNoFile) {
  std::string media = tmp_.Join("long.mkv");
  // Long enough that even half the stream gives ffmpeg far more than the 100000 output bytes
  // awaited below.
  testing::MakeMedia(media, {.seconds = 60, .sample_rate = 48000, .channels = 2, .video = false});
  std::string fifo = tmp_.Join("held.mkv");
  // Creates the FIFO, so it has to come before the asset is registered under that path.
  HeldInput held(fifo, media);
  auto asset = Register(fifo);

  auto job = Extract(asset.ID, R"({"format": "wav"})");
  ASSERT_TRUE(job);
  std::string uuid = job->JobID.substr(8);
  std::string out = tmp_.Join("held.audio.wav");
  // Half-way: ffmpeg has written part of the output.
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code ec;
    // For a missing file file_size returns the largest possible value and sets ec, so the size
    // test alone would pass before any output exists.
    return fs::file_size(out, ec) > 100000 && !ec;
  })) << processor_->Get(uuid)->Status
      << " " << processor_->Get(uuid)->Error;
  ASSERT_EQ(processor_->Get(uuid)->Status, "running");

  // The status returned here is not compared, since the thread may not have noticed the request
  // yet. Finished waits for the final one.
  auto after = processor_->Cancel(uuid);
  ASSERT_TRUE(after);
  auto done = Finished(*job);
  EXPECT_EQ(done.Status, "cancelled");
  EXPECT_EQ(done.Error, "context canceled");
  EXPECT_TRUE(done.Outputs.empty());
  EXPECT_FALSE(fs::exists(out));
  // ffmpeg's command line names files in the test's own folder, which tells it from other
  // processes. It may take a moment to vanish, hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return procx::testing::ProcessesMentioning(tmp_.path()).empty(); }))
      << "ffmpeg left running";
  auto produced = repo_->FindByCreatedByRunID(uuid);
  ASSERT_TRUE(produced);
  EXPECT_TRUE(produced->empty());
}

TEST_F(MediaProcessorTest, CloseEndsRunningJobs) {
  std::string media = tmp_.Join("long.mkv");
  testing::MakeMedia(media, {.seconds = 30, .sample_rate = 44100, .channels = 1, .video = false});
  std::string fifo = tmp_.Join("held.mkv");
  HeldInput held(fifo, media);
  auto asset = Register(fifo);
  auto job = Extract(asset.ID, R"({"format": "flac"})");
  ASSERT_TRUE(job);
  std::string uuid = job->JobID.substr(8);
  // Waits for the process only, not for output, so Close has to end an ffmpeg that is certainly
  // running.
  ASSERT_TRUE(WaitUntil([&] { return !procx::testing::ProcessesMentioning(tmp_.path()).empty(); }));

  processor_->Close();  // returns once the job's thread has ended
  // Read without polling: Close has joined the thread, so the status is already final. Jobs can
  // still be read afterwards.
  EXPECT_EQ(processor_->Get(uuid)->Status, "cancelled");
  EXPECT_FALSE(fs::exists(tmp_.Join("held.audio.flac")));
  EXPECT_TRUE(WaitUntil([&] { return procx::testing::ProcessesMentioning(tmp_.path()).empty(); }))
      << "ffmpeg left running";
  // A closed processor refuses new jobs even though its collaborators are all still there.
  EXPECT_FALSE(Extract(asset.ID));
}

// The job reports how far ffmpeg has got, from ffmpeg's own console: a
// run slowed to ten times real time shows a part done on the way and 100
// at the end.
TEST_F(MediaProcessorTest, ProgressFollowsFFmpeg) {
  std::string media = tmp_.Join("long.mkv");
  testing::MakeMedia(media, {.seconds = 40, .sample_rate = 48000, .channels = 2, .video = false});
  std::string wrapper = tmp_.Join("ffmpeg-slow");
  // Reading 40 seconds of media at ten times real time takes about 4 seconds, which leaves room
  // for several updates at the 500 ms limit. exec puts ffmpeg in the shell's place, so a stop
  // reaches ffmpeg itself. The temporary stream closes at the end of the statement, so the script
  // is complete before it is run.
  std::ofstream(wrapper) << "#!/bin/sh\nexec ffmpeg -readrate 10 \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  LocalMediaProcessor slow(repo_.get(), assets_.get(), &runner_, wrapper);
  model::ProcessMediaInput in;
  in.Operation = "extract_audio";
  in.AssetID = Register(media).ID;
  in.Settings = *base::ParseJson(R"({"format": "wav"})");
  auto job = slow.Start(base::Background(), in);
  ASSERT_TRUE(job);
  std::string uuid = job->JobID.substr(8);
  std::set<double> seen;
  model::MediaJob now;
  ASSERT_TRUE(WaitUntil(
      [&] {
        now = *slow.Get(uuid);
        // Collects every distinct value the polls see, as the steps on the way cannot be known in
        // advance.
        seen.insert(now.Progress);
        return model::IsFinalMediaJobStatus(now.Status);
      },
      60s));
  EXPECT_EQ(now.Status, "succeeded") << now.Error;
  EXPECT_EQ(now.Progress, 100);
  // 0 is the starting value and 100 is set at the end in any case, so only a value between them
  // proves that ffmpeg's console was followed.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double p) { return p > 0 && p < 100; }))
      << "no progress on the way";
}

// Downloads that are playlists under a video's name: one leading to a
// private file, one to a port that never answers, an ffconcat list. None is
// read; each fails at once with the reason, writing and registering nothing.
TEST_F(MediaProcessorTest, PlaylistInputsAreRefused) {
  fs::create_directories(tmp_.Join("private"));
  std::string secret = tmp_.Join("private/secret.mp4");
  testing::MakeMedia(secret, {.seconds = 1, .sample_rate = 48000, .channels = 1});
  // A job that followed the second playlist would connect here and hang, which the time limit
  // below would reveal.
  httpx::testing::LoopbackListener silent;
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"evil.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:5,\nfile://" + secret + "\n#EXT-X-ENDLIST\n"},
      {"hang.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:5,\ntcp://127.0.0.1:" + std::to_string(silent.port()) +
                       "/x.ts\n#EXT-X-ENDLIST\n"},
      {"list.mkv", "ffconcat version 1.0\nfile '" + secret + "'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp_.Join(c.name);
    testing::WriteFileBytes(path, c.body);
    // Started before the registration, so the 10 seconds cover that step too.
    auto started = std::chrono::steady_clock::now();
    auto job = Extract(Register(path).ID, R"({"format": "wav"})");
    ASSERT_TRUE(job);
    auto done = Finished(*job);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(done.Status, "failed");
    // The same text for all three bodies: the refusal comes from the check before ffmpeg runs, not
    // from ffmpeg's console.
    EXPECT_EQ(done.Error, "input is a playlist, not a media file");
    EXPECT_FALSE(fs::exists(TrimPathExtension(path) + ".audio.wav"));
    auto produced = repo_->FindByCreatedByRunID(done.JobID.substr(8));
    ASSERT_TRUE(produced);
    EXPECT_TRUE(produced->empty());
  }
}

// A full disk is said as such, with ffmpeg's own line. ffmpeg is given
// /dev/full for its output by a wrapper, the one way to fill a disk here.
TEST_F(MediaProcessorTest, FullDiskIsNamed) {
  std::string video = tmp_.Join("clip.mp4");
  testing::MakeMedia(video, {.seconds = 1, .sample_rate = 48000, .channels = 1});
  std::string wrapper = tmp_.Join("ffmpeg-full");
  // The slice passes on all arguments but the last, the output path, and /dev/full takes its
  // place; given 5 arguments, the first 4 remain. Slices need bash rather than sh. The format is
  // named because /dev/full has no extension to tell it.
  std::ofstream(wrapper) << "#!/bin/bash\nexec ffmpeg \"${@:1:$#-1}\" -f wav /dev/full\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  LocalMediaProcessor full(repo_.get(), assets_.get(), &runner_, wrapper);
  model::ProcessMediaInput in;
  in.Operation = "extract_audio";
  in.AssetID = Register(video).ID;
  in.Settings = *base::ParseJson(R"({"format": "wav"})");
  auto job = full.Start(base::Background(), in);
  ASSERT_TRUE(job);
  std::string uuid = job->JobID.substr(8);
  model::MediaJob done;
  ASSERT_TRUE(WaitUntil([&] {
    done = *full.Get(uuid);
    return model::IsFinalMediaJobStatus(done.Status);
  }));
  EXPECT_EQ(done.Status, "failed");
  // The lower-case start is the processor's own wording, and the capitalised phrase sought next
  // comes from ffmpeg's line after it.
  EXPECT_TRUE(done.Error.starts_with("no space left on device: ")) << done.Error;
  EXPECT_NE(done.Error.find("No space left on device"), std::string::npos) << done.Error;
  // The wrapper never wrote to the reserved file, yet the job created it and so has to remove it.
  EXPECT_FALSE(fs::exists(tmp_.Join("clip.audio.wav")));
}

// A format the job cannot make is refused with the list of those it can,
// instead of an mp3 under another name; any letter case of a known one works.
TEST_F(MediaProcessorTest, UnknownFormatsAreRefused) {
  std::string video = tmp_.Join("clip.mp4");
  testing::MakeMedia(video, {.seconds = 1, .sample_rate = 48000, .channels = 1});
  auto asset = Register(video);
  // Two names that are not on the list and a value that is not a string; all three must get the
  // same answer.
  for (const char* settings : {R"({"format": "aac"})", R"({"format": "mp4"})", R"({"format": 3})"}) {
    auto job = Extract(asset.ID, settings);
    ASSERT_FALSE(job) << settings;
    EXPECT_EQ(job.error().Message(), "format must be one of mp3, m4a, wav, flac, opus, ogg") << settings;
  }
  // The refusal comes before a name is reserved, so not even an empty file may appear under the
  // default format.
  EXPECT_FALSE(fs::exists(tmp_.Join("clip.audio.mp3")));
  struct Case {
    const char* settings;
    const char* file;
    const char* codec;
  } cases[] = {{R"({"format": " Opus "})", "clip.audio.opus", "opus"},
               {R"({"format": "ogg"})", "clip.audio.ogg", "vorbis"}};
  for (const auto& c : cases) {
    auto job = Extract(asset.ID, c.settings);
    ASSERT_TRUE(job) << job.error().Message();
    auto done = Finished(*job);
    ASSERT_EQ(done.Status, "succeeded") << done.Error;
    ASSERT_EQ(done.Outputs.size(), 1u);
    EXPECT_EQ(done.Outputs[0].Path, tmp_.Join(c.file));
    base::Json info = testing::Probe(done.Outputs[0].Path);
    // Both files use the Ogg container, so the format name is the same and only the codec shows
    // that "opus" and "ogg" were kept apart.
    EXPECT_EQ(info["format"].value("format_name", ""), "ogg");
    EXPECT_EQ(info["streams"][0].value("codec_name", ""), c.codec);
  }
}

}  // namespace
}  // namespace quillon::service
