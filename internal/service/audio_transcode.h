// Audio settings shared by conversions, extraction jobs and the MCP tool,
// and the ffmpeg argument lists they produce. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/json.h"

namespace quillon::service {

// Every text field holds a normalised value; "keep_source", "auto" and "off"
// add no argument.
struct ffmpegAudioTranscodeOptions {
  std::string Format = "wav";              // "wav", "mp3", "m4a", "flac", "opus", "ogg"
  std::string Quality = "balanced";        // "high", "balanced", "compact"
  std::string SampleRate = "keep_source";  // "44100", "48000"
  std::string Channels = "keep_source";    // "mono", "stereo"
  std::string BitrateMode = "auto";        // "cbr", "vbr" ("cbr" and "auto" act alike)
  int64_t BitrateKbps = 0;                 // above 0: an explicit bitrate
  std::string NormalizeVolume = "off";     // "music", "speech"
  // The input's sample rate in Hz when known (0 when not). Loudness
  // normalisation resamples to 192 kHz, so with "keep_source" the output is
  // set back to this rate, or to 48000 when it is unknown.
  int64_t SourceSampleRate = 0;
};

// The formats a job can make, in the order messages list them: "mp3",
// "m4a", "wav", "flac", "opus" (Opus in Ogg), "ogg" (Vorbis in Ogg).
std::span<const std::string_view> AudioFormats();
// "format must be one of mp3, m4a, wav, flac, opus, ogg"
std::string AudioFormatRefusal();

// Readers of a settings map (a JSON object of free-form values).
// The text under key with surrounding white space removed; empty for an
// absent key or a value that is not text.
std::string stringMapSetting(const base::Json& settings, std::string_view key);
// Integers as they are, other numbers rounded half away from zero; 0 for an
// absent key and any value that is not a number.
int64_t numberMapSetting(const base::Json& settings, std::string_view key);

std::string normalizeAudioFormatSetting(std::string_view raw, std::string_view fallback);
std::string normalizeAudioQualitySetting(std::string_view raw, std::string_view fallback);
std::string normalizeAudioBitrateModeSetting(std::string_view raw);
std::string normalizeChannelLayoutSetting(std::string_view raw);
std::string normalizeVolumeNormalizationSetting(std::string_view raw);

// The settings record from the map's keys "format", "quality",
// "sampleRate", "channels", "bitrateMode", "bitrateKbps", "normalizeVolume".
ffmpegAudioTranscodeOptions buildFormatConvertOptions(const base::Json& settings, std::string_view fallback_format);

// The ffmpeg arguments (no program name): "-y", the tagged log level, the
// local input guard and "-i", input (mediaprobe::LocalInputArgs), channel, rate,
// loudness arguments, "-vn", "-sn" (audio only), codec arguments, then the
// output. With loudness normalisation and "keep_source" the rate argument
// is SourceSampleRate (48000 when unknown). A path that does not start
// with "/" is passed with the "file:" prefix, so that no name (one starting
// with "-", or one holding a colon) is read as an option or a protocol.
std::vector<std::string> buildFFmpegAudioTranscodeArgs(const std::string& input, const std::string& output,
                                                       const ffmpegAudioTranscodeOptions& options);
// "-c:a", codec, then "-q:a" or "-b:a" and its value; format "m4a", "mp3",
// "ogg" (libvorbis, "-q:a" 3/5/8) or "opus" (libopus, always "-b:a"; in
// "vbr" mode "-vbr", "on" after it).
std::vector<std::string> buildLossyAudioEncodingArgs(std::string_view format,
                                                     const ffmpegAudioTranscodeOptions& options);
std::string bitrateForAudioQuality(std::string_view format, std::string_view quality);
std::string vbrQualityValue(std::string_view format, std::string_view quality, int64_t bitrate_kbps);

// The path as a file argument of ffmpeg or ffprobe: unchanged when absolute,
// else behind "file:".
std::string FFmpegFileArgument(const std::string& path);

// path without the extension of its final element (the text from that
// element's last "."); unchanged when the element has no dot.
std::string TrimPathExtension(std::string_view path);

}  // namespace quillon::service
