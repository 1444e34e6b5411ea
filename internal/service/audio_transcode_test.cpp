/*
 * Checks how a JSON settings map becomes an ffmpeg argument list for audio output, first as text
 * and then by running ffmpeg. The text tests parse settings, hand them to
 * buildFormatConvertOptions with a fallback format, and compare what buildFFmpegAudioTranscodeArgs
 * returns with a list put together by Head, Expect and Concat. The last test makes its own source
 * files, runs ffmpeg with arguments from the same two functions, and reads container, codec, rate,
 * channels, bitrate and loudness back from the outputs. It therefore needs ffmpeg and ffprobe on
 * the machine, while the text tests need neither.
 */
#include "internal/service/audio_transcode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/temp_dir.h"
#include "internal/pkg/mediaprobe/media_input.h"
#include "internal/service/media_test_support.h"

namespace quillon::service {
namespace {

using Args = std::vector<std::string>;

// Takes the list by value, so the caller's list stays as it was and a temporary from Head can be
// passed straight in.
Args Concat(Args a, std::initializer_list<std::string> rest) {
  a.insert(a.end(), rest);
  return a;
}

// "-y", the log level and the input guard, then "-i" and the input.
Args Head(const std::string& input) {
  // ffmpeg applies an option to the next file named after it, so both whitelists have to stand
  // before "-i" to cover the input. The format list is taken from
  // mediaprobe::MediaDemuxerWhitelist() instead of a copied text, so the expectation follows that
  // function.
  Args a = {"-y",
            "-loglevel",
            "level+info",
            "-protocol_whitelist",
            "file",
            "-format_whitelist",
            std::string(mediaprobe::MediaDemuxerWhitelist()),
            "-i",
            input};
  return a;
}

// The two paths must match the ones SettingsMatrix passes to the builder. The output path comes
// last because ffmpeg ties the options in the middle to the file that follows them. Its ".x" names
// no audio format, so the expected codec has to come from the settings or the fallback.
Args Expect(std::initializer_list<std::string> middle) {
  Args a = Head("/in/v.mp4");
  a.insert(a.end(), middle);
  a.push_back("/out/a.x");
  return a;
}

// Settings map (JSON) and fallback format in, the whole argument list out.
TEST(AudioTranscodeArgsTest, SettingsMatrix) {
  struct Case {
    const char* settings;
    // Counts when the settings give no usable format: missing, not a string, or a name the builder
    // does not know. "aac" is such a name, so it yields libmp3lame with fallback "mp3". With an
    // empty fallback the result is pcm_s16le.
    const char* fallback;
    // The whole list is compared, so the order is part of the contract: "-ac", "-ar", "-af", then
    // "-vn -sn", the codec, and last the bitrate or quality.
    Args want;
  };
  // A positive numeric bitrateKbps beats the quality and is rounded, then clamped: 128.5 gives
  // 129k, 1000 gives 320k for mp3, and 10 gives 32k for m4a. Zero, a negative number or the string
  // "128" counts as not given, so the quality table decides. With "vbr" the bitrate picks a
  // quality band instead: mp3 at 96 gives "-q:a 7" even when the quality is "high". An unknown
  // word falls back to the default of its setting, as "best" does with 160k for m4a.
  const Case cases[] = {
      // Defaults: nothing but the codec of the fallback format.
      {R"({})", "mp3", Expect({"-vn", "-sn", "-c:a", "libmp3lame", "-b:a", "192k"})},
      {R"({})", "", Expect({"-vn", "-sn", "-c:a", "pcm_s16le"})},
      {R"({"format": " MP3 "})", "wav", Expect({"-vn", "-sn", "-c:a", "libmp3lame", "-b:a", "192k"})},
      {R"({"format": "aac"})", "mp3", Expect({"-vn", "-sn", "-c:a", "libmp3lame", "-b:a", "192k"})},
      {R"({"format": "aac"})", "", Expect({"-vn", "-sn", "-c:a", "pcm_s16le"})},
      {R"({"format": 3})", "flac", Expect({"-vn", "-sn", "-c:a", "flac"})},
      {R"({"format": "opus"})", "", Expect({"-vn", "-sn", "-c:a", "libopus", "-b:a", "112k"})},
      {R"({"format": "opus", "quality": "high", "bitrateMode": "vbr"})", "",
       Expect({"-vn", "-sn", "-c:a", "libopus", "-b:a", "160k", "-vbr", "on"})},
      {R"({"format": "ogg", "quality": "compact"})", "", Expect({"-vn", "-sn", "-c:a", "libvorbis", "-b:a", "96k"})},
      {R"({"format": "ogg", "bitrateMode": "vbr"})", "", Expect({"-vn", "-sn", "-c:a", "libvorbis", "-q:a", "5"})},
      {R"({"format": "ogg", "bitrateMode": "vbr", "bitrateKbps": 64})", "",
       Expect({"-vn", "-sn", "-c:a", "libvorbis", "-q:a", "3"})},
      // The worked example.
      {R"({"format": "m4a", "quality": "high", "channels": "mono", "sampleRate": "48000",
           "normalizeVolume": "speech", "bitrateMode": "vbr"})",
       "mp3",
       Expect({"-ac", "1", "-ar", "48000", "-af", "loudnorm=I=-16:TP=-1.5:LRA=7", "-vn", "-sn", "-c:a", "aac", "-q:a",
               "2.0"})},
      // Channels, sample rate, loudness.
      {R"({"format": "wav", "channels": "Stereo"})", "", Expect({"-ac", "2", "-vn", "-sn", "-c:a", "pcm_s16le"})},
      {R"({"format": "wav", "channels": "5.1"})", "", Expect({"-vn", "-sn", "-c:a", "pcm_s16le"})},
      {R"({"format": "wav", "sampleRate": " 48000 "})", "",
       Expect({"-ar", "48000", "-vn", "-sn", "-c:a", "pcm_s16le"})},
      {R"({"format": "wav", "sampleRate": "44.1k"})", "", Expect({"-vn", "-sn", "-c:a", "pcm_s16le"})},
      {R"({"format": "wav", "sampleRate": 44100})", "", Expect({"-vn", "-sn", "-c:a", "pcm_s16le"})},
      {R"({"format": "flac", "normalizeVolume": "MUSIC"})", "",
       Expect({"-ar", "48000", "-af", "loudnorm=I=-14:TP=-1.5:LRA=11", "-vn", "-sn", "-c:a", "flac"})},
      {R"({"format": "flac", "normalizeVolume": "loud"})", "", Expect({"-vn", "-sn", "-c:a", "flac"})},
      // Lossless formats ignore quality and bitrate settings.
      {R"({"format": "flac", "quality": "high", "bitrateMode": "vbr", "bitrateKbps": 500})", "",
       Expect({"-vn", "-sn", "-c:a", "flac"})},
      {R"({"format": "wav", "quality": "compact", "bitrateMode": "cbr", "bitrateKbps": 64})", "",
       Expect({"-vn", "-sn", "-c:a", "pcm_s16le"})},
      // Constant bitrate: explicit and clamped, or from the quality table.
      {R"({"format": "mp3", "bitrateMode": "cbr", "bitrateKbps": 128.6})", "",
       Expect({"-vn", "-sn", "-c:a", "libmp3lame", "-b:a", "129k"})},
      {R"({"format": "mp3", "bitrateMode": "cbr", "bitrateKbps": 128.5})", "",
       Expect({"-vn", "-sn", "-c:a", "libmp3lame", "-b:a", "129k"})},
      {R"({"format": "mp3", "bitrateMode": "cbr", "bitrateKbps": 1000})", "",
       Expect({"-vn", "-sn", "-c:a", "libmp3lame", "-b:a", "320k"})},
      {R"({"format": "m4a", "bitrateKbps": 10})", "", Expect({"-vn", "-sn", "-c:a", "aac", "-b:a", "32k"})},
      {R"({"format": "mp3", "bitrateKbps": 0, "quality": "high"})", "",
       Expect({"-vn", "-sn", "-c:a", "libmp3lame", "-b:a", "320k"})},
      {R"({"format": "mp3", "bitrateKbps": -5, "quality": "compact"})", "",
       Expect({"-vn", "-sn", "-c:a", "libmp3lame", "-b:a", "128k"})},
      {R"({"format": "mp3", "bitrateKbps": "128"})", "", Expect({"-vn", "-sn", "-c:a", "libmp3lame", "-b:a", "192k"})},
      {R"({"format": "m4a", "quality": "HIGH"})", "", Expect({"-vn", "-sn", "-c:a", "aac", "-b:a", "256k"})},
      {R"({"format": "m4a", "quality": "compact"})", "", Expect({"-vn", "-sn", "-c:a", "aac", "-b:a", "96k"})},
      {R"({"format": "m4a", "quality": "best"})", "", Expect({"-vn", "-sn", "-c:a", "aac", "-b:a", "160k"})},
      // Variable bitrate: bitrate bands first, then the quality.
      {R"({"format": "mp3", "bitrateMode": "vbr", "bitrateKbps": 500})", "",
       Expect({"-vn", "-sn", "-c:a", "libmp3lame", "-q:a", "0"})},
      {R"({"format": "mp3", "bitrateMode": "vbr", "bitrateKbps": 150, "quality": "compact"})", "",
       Expect({"-vn", "-sn", "-c:a", "libmp3lame", "-q:a", "7"})},
      {R"({"format": "mp3", "bitrateMode": "vbr", "bitrateKbps": 96, "quality": "high"})", "",
       Expect({"-vn", "-sn", "-c:a", "libmp3lame", "-q:a", "7"})},
      {R"({"format": "m4a", "bitrateMode": "VBR", "bitrateKbps": 192, "quality": "compact"})", "",
       Expect({"-vn", "-sn", "-c:a", "aac", "-q:a", "2.0"})},
      {R"({"format": "m4a", "bitrateMode": "vbr"})", "", Expect({"-vn", "-sn", "-c:a", "aac", "-q:a", "1.4"})},
      {R"({"format": "m4a", "bitrateMode": "vbr", "quality": "compact"})", "",
       Expect({"-vn", "-sn", "-c:a", "aac", "-q:a", "0.8"})},
      {R"({"format": "mp3", "bitrateMode": "abr", "bitrateKbps": 100})", "",
       Expect({"-vn", "-sn", "-c:a", "libmp3lame", "-b:a", "100k"})},
  };
  for (const auto& c : cases) {
    auto settings = base::ParseJson(c.settings);
    // Stops at a row whose JSON does not parse, because the next line dereferences the result.
    ASSERT_TRUE(settings) << c.settings;
    auto options = buildFormatConvertOptions(*settings, c.fallback);
    // The rows have no names, so the message prints the settings and the fallback to tell which
    // one failed.
    EXPECT_EQ(buildFFmpegAudioTranscodeArgs("/in/v.mp4", "/out/a.x", options), c.want)
        << c.settings << " fallback " << c.fallback;
  }
}

// loudnorm resamples internally, so a normalised output needs an explicit "-ar" even when the
// settings ask for no rate. The order of choice is an explicit rate first, then the source's rate.
TEST(AudioTranscodeArgsTest, NormalisationKeepsTheSourceRate) {
  auto options = buildFormatConvertOptions(*base::ParseJson(R"({"format": "wav", "normalizeVolume": "speech"})"), "");
  // The settings map does not carry the source's rate, so it has to be filled in after
  // buildFormatConvertOptions.
  options.SourceSampleRate = 44100;
  EXPECT_EQ(buildFFmpegAudioTranscodeArgs("/i.mp4", "/o.wav", options),
            Concat(Head("/i.mp4"), {"-ar", "44100", "-af", "loudnorm=I=-16:TP=-1.5:LRA=7", "-vn", "-sn", "-c:a",
                                    "pcm_s16le", "/o.wav"}));
  options.SampleRate = "48000";  // an explicit rate wins
  // Head returns 9 elements, so index 9 holds "-ar" and index 10 its value.
  EXPECT_EQ(buildFFmpegAudioTranscodeArgs("/i.mp4", "/o.wav", options)[Head("").size() + 1], "48000");
  options.NormalizeVolume = "off";
  options.SampleRate = "keep_source";
  // Without normalisation nothing needs a rate. Although SourceSampleRate is still 44100, the
  // element right after the input is "-vn" and no "-ar" is written.
  EXPECT_EQ(buildFFmpegAudioTranscodeArgs("/i.mp4", "/o.wav", options)[Head("").size()], "-vn");
}

TEST(AudioTranscodeArgsTest, PathsAreNeverReadAsOptions) {
  // Options left at their defaults give the same arguments as an empty settings map with an empty
  // fallback.
  ffmpegAudioTranscodeOptions o;
  auto args = buildFFmpegAudioTranscodeArgs("-i", "-y.wav", o);
  // ffmpeg would read a bare "-y.wav" as an option. The "file:" prefix keeps the text a path, and
  // both the input and the output get it.
  EXPECT_EQ(args, Concat(Head("file:-i"), {"-vn", "-sn", "-c:a", "pcm_s16le", "file:-y.wav"}));
  // A relative name with a colon would otherwise name a protocol.
  EXPECT_EQ(FFmpegFileArgument("http:x.mp4"), "file:http:x.mp4");
  // An absolute path starts with a slash, so it can be neither an option nor a protocol name and
  // stays unchanged.
  EXPECT_EQ(FFmpegFileArgument("/d/-x.mp4"), "/d/-x.mp4");
}

TEST(AudioTranscodeArgsTest, MapReaders) {
  auto m = base::ParseJson(R"({"s": "  x ", "n": 3, "f": -2.5, "b": true, "z": null, "t": "7", "big": 1e30})");
  ASSERT_TRUE(m);
  EXPECT_EQ(stringMapSetting(*m, "s"), "x");
  // A value of another type reads like a missing key and is not converted to text. That is why
  // {"format": 3} ends at the fallback format.
  EXPECT_EQ(stringMapSetting(*m, "n"), "");
  EXPECT_EQ(stringMapSetting(*m, "missing"), "");
  EXPECT_EQ(numberMapSetting(*m, "n"), 3);
  // Halves round away from zero, so -2.5 becomes -3, just as 128.5 becomes 129 in the settings
  // table.
  EXPECT_EQ(numberMapSetting(*m, "f"), -3);
  EXPECT_EQ(numberMapSetting(*m, "b"), 0);
  EXPECT_EQ(numberMapSetting(*m, "z"), 0);
  // Digits in a string are not parsed. Zero is also the answer for a missing number, so callers
  // cannot tell the two apart.
  EXPECT_EQ(numberMapSetting(*m, "t"), 0);
  // 1e30 does not fit in 64 bits, and casting such a double to an integer is undefined in C++, so
  // the reader has to saturate before it converts.
  EXPECT_EQ(numberMapSetting(*m, "big"), INT64_MAX);
  // A value that is not an object has no keys; the reader answers 0 for it.
  EXPECT_EQ(numberMapSetting(base::Json::array(), "n"), 0);
}

TEST(TrimPathExtensionTest, OnlyTheFinalElementHasAnExtension) {
  // The dot belongs to a folder name. Cutting at the last dot of the whole path would leave "/a".
  EXPECT_EQ(TrimPathExtension("/a.b/movie"), "/a.b/movie");
  EXPECT_EQ(TrimPathExtension("/a/song.flac"), "/a/song");
  EXPECT_EQ(TrimPathExtension("/m/show.s01/clip.mkv"), "/m/show.s01/clip");
  EXPECT_EQ(TrimPathExtension("/m/x.tar.gz"), "/m/x.tar");
  // A name that is nothing but an extension leaves an empty last element. std::filesystem differs
  // here: it treats ".mp4" as a name without an extension.
  EXPECT_EQ(TrimPathExtension("/m/.mp4"), "/m/");
}

// The arguments run by the real ffmpeg on made sources; every output is
// read back with ffprobe, and the loudness targets with ebur128.
TEST(AudioTranscodeFFmpegTest, OutputsMatchTheSettings) {
  quillon::testing::TempDir dir;
  struct Source {
    const char* name;
    int rate;
    int channels;
  };
  // The sources differ in both rate and channel count, so a case that sets neither shows whether
  // the source's own values were kept.
  const Source sources[] = {{"mono44.mp4", 44100, 1}, {"stereo48.mp4", 48000, 2}};
  for (const auto& s : sources) {
    testing::MakeMedia(dir.Join(s.name), {.seconds = 4, .sample_rate = s.rate, .channels = s.channels});
  }
  struct Case {
    const char* source;
    const char* settings;
    const char* ext;
    // ffprobe reports the demuxer's full list of names, which is why an m4a file is expected as
    // "mov,mp4,m4a,3gp,3g2,mj2" and an opus file as "ogg".
    const char* format_name;  // ffprobe's container name
    const char* codec;
    int rate;
    int channels;
    int64_t bitrate;  // expected audio bitrate in bit/s, 0 to skip
    double lufs;      // expected integrated loudness, 0 to skip
  };
  const Case cases[] = {
      {"mono44.mp4", R"({"format": "wav"})", "wav", "wav", "pcm_s16le", 44100, 1, 0, 0},
      {"stereo48.mp4", R"({"format": "flac", "channels": "mono", "sampleRate": "44100"})", "flac", "flac", "flac",
       44100, 1, 0, 0},
      {"mono44.mp4", R"({"format": "mp3"})", "mp3", "mp3", "mp3", 44100, 1, 192000, 0},
      {"stereo48.mp4", R"({"format": "mp3", "quality": "compact"})", "mp3", "mp3", "mp3", 48000, 2, 128000, 0},
      {"stereo48.mp4", R"({"format": "mp3", "bitrateMode": "cbr", "bitrateKbps": 256})", "mp3", "mp3", "mp3", 48000, 2,
       256000, 0},
      {"mono44.mp4", R"({"format": "mp3", "bitrateMode": "vbr", "quality": "high", "channels": "stereo"})", "mp3",
       "mp3", "mp3", 44100, 2, 0, 0},
      {"stereo48.mp4", R"({"format": "m4a", "quality": "high"})", "m4a", "mov,mp4,m4a,3gp,3g2,mj2", "aac", 48000, 2,
       256000, 0},
      {"mono44.mp4", R"({"format": "m4a", "bitrateKbps": 96, "sampleRate": "48000"})", "m4a", "mov,mp4,m4a,3gp,3g2,mj2",
       "aac", 48000, 1, 96000, 0},
      {"stereo48.mp4", R"({"format": "m4a", "bitrateMode": "vbr"})", "m4a", "mov,mp4,m4a,3gp,3g2,mj2", "aac", 48000, 2,
       0, 0},
      {"stereo48.mp4", R"({"format": "mp3", "normalizeVolume": "music", "sampleRate": "48000"})", "mp3", "mp3", "mp3",
       48000, 2, 192000, -14},
      {"mono44.mp4", R"({"format": "wav", "normalizeVolume": "speech", "sampleRate": "44100"})", "wav", "wav",
       "pcm_s16le", 44100, 1, 0, -16},
      // Opus in Ogg (always 48 kHz) and Vorbis in Ogg.
      {"stereo48.mp4", R"({"format": "opus"})", "opus", "ogg", "opus", 48000, 2, 0, 0},
      {"mono44.mp4", R"({"format": "opus", "quality": "compact", "bitrateMode": "vbr"})", "opus", "ogg", "opus", 48000,
       1, 0, 0},
      {"mono44.mp4", R"({"format": "ogg"})", "ogg", "ogg", "vorbis", 44100, 1, 0, 0},
      {"stereo48.mp4", R"({"format": "OGG", "bitrateMode": "vbr", "quality": "high"})", "ogg", "ogg", "vorbis", 48000,
       2, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.settings);
    auto settings = base::ParseJson(c.settings);
    ASSERT_TRUE(settings);
    // Each row names a known format, so the fallback has no part in these results.
    auto options = buildFormatConvertOptions(*settings, "wav");
    // The arguments hold no "-f" for the output, so ffmpeg chooses the container by the extension;
    // a wrong one would change format_name. The counter gives each case its own file.
    std::string out = dir.Join("out" + std::to_string(n++) + "." + c.ext);
    auto args = buildFFmpegAudioTranscodeArgs(dir.Join(c.source), out, options);
    auto r = procx::CombinedOutput(base::Background(), procx::Command{"ffmpeg", args, {}, {}});
    ASSERT_TRUE(r.ok()) << r.output;

    base::Json info = testing::Probe(out);
    EXPECT_EQ(info["format"].value("format_name", ""), c.format_name);
    // Fatal, because the first stream is read right after it.
    ASSERT_EQ(info["streams"].size(), 1u) << "only the audio goes out";
    const auto& a = info["streams"][0];
    EXPECT_EQ(a.value("codec_type", ""), "audio");
    EXPECT_EQ(a.value("codec_name", ""), c.codec);
    // ffprobe writes sample_rate and bit_rate as JSON strings but channels as a number, hence the
    // different defaults and the strtod below.
    EXPECT_EQ(a.value("sample_rate", ""), std::to_string(c.rate));
    EXPECT_EQ(a.value("channels", 0), c.channels);
    if (c.bitrate > 0) {
      double got = std::strtod(a.value("bit_rate", "0").c_str(), nullptr);
      // Allows a tenth either way, so a 192000 target passes from 172800 to 211200.
      EXPECT_NEAR(got, static_cast<double>(c.bitrate), 0.1 * static_cast<double>(c.bitrate));
    }
    if (c.lufs != 0) {
      EXPECT_NEAR(testing::IntegratedLoudness(out), c.lufs, 1.0);
    }
  }
  // Normalised with "keep_source": the source's rate when known, else
  // 48 kHz, never loudnorm's 192 kHz.
  for (int64_t known : {int64_t{44100}, int64_t{0}}) {
    auto options = buildFormatConvertOptions(*base::ParseJson(R"({"format": "flac", "normalizeVolume": "music"})"), "");
    // Zero stands for an unknown source rate. The same source file is used both times, so the
    // difference in the output rate comes from this field alone.
    options.SourceSampleRate = known;
    std::string out = dir.Join("kept" + std::to_string(known) + ".flac");
    auto r = procx::CombinedOutput(
        base::Background(),
        procx::Command{"ffmpeg", buildFFmpegAudioTranscodeArgs(dir.Join("mono44.mp4"), out, options), {}, {}});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(testing::Probe(out)["streams"][0].value("sample_rate", ""), known ? "44100" : "48000");
    EXPECT_NEAR(testing::IntegratedLoudness(out), -14, 1.0);
  }
}

}  // namespace
}  // namespace quillon::service
