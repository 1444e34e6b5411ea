/*
 * Turns free-form audio settings into a normalised options record, and that record into an ffmpeg
 * argument list. The map readers give an empty string or 0 for unusable values, and the
 * normalisers replace unknown text with a default, so bad settings produce defaults instead of
 * errors. The argument builder then places input, filter and codec arguments in the order ffmpeg
 * expects, leaving lossy codecs to a helper that picks between a bitrate and a quality value.
 * Nothing here runs ffmpeg or keeps state between calls.
 */
#include "internal/service/audio_transcode.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <span>

#include "common/base/strings.h"
#include "internal/pkg/mediaprobe/media_input.h"

namespace quillon::service {

namespace {

// The lowered, trimmed value when it is one of allowed; else empty.
std::string Allowed(std::string_view raw, std::initializer_list<std::string_view> allowed) {
  // " MP3 " becomes "mp3" before the comparison, so the lists must hold lower-case names.
  std::string v = base::ToLower(base::TrimSpace(raw));
  for (std::string_view a : allowed) {
    if (v == a) return v;
  }
  return {};
}

// Used for membership tests only; the order shown in messages comes from AudioFormats. A format
// added to one list must be added to the other, or it is either refused here or missing from the
// message.
const std::initializer_list<std::string_view> kFormats = {"wav", "mp3", "m4a", "flac", "opus", "ogg"};
const std::initializer_list<std::string_view> kQualities = {"high", "balanced", "compact"};

}  // namespace

std::span<const std::string_view> AudioFormats() {
  // Static storage keeps the returned span valid after the call.
  static constexpr std::string_view kOrder[] = {"mp3", "m4a", "wav", "flac", "opus", "ogg"};
  return kOrder;
}

std::string AudioFormatRefusal() {
  std::string out = "format must be one of ";
  for (size_t i = 0; i < AudioFormats().size(); ++i) out += (i ? ", " : "") + std::string(AudioFormats()[i]);
  return out;
}

std::string stringMapSetting(const base::Json& settings, std::string_view key) {
  // A settings value that is not an object, such as null, is treated as an empty map.
  if (!settings.is_object()) return {};
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return {};
  return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
}

int64_t numberMapSetting(const base::Json& settings, std::string_view key) {
  if (!settings.is_object()) return 0;
  auto it = settings.find(key);
  if (it == settings.end()) return 0;
  if (it->is_number_integer()) {
    // The JSON library also reports unsigned values as integers, so they are split off here: one
    // above INT64_MAX is capped instead of wrapping to a negative number.
    if (it->is_number_unsigned()) {
      uint64_t u = it->get<uint64_t>();
      return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    }
    return it->get<int64_t>();
  }
  if (it->is_number_float()) {
    double d = std::round(it->get<double>());  // halves away from zero
    // NaN compares false with both limits below, so it has to be caught before them.
    if (std::isnan(d)) return 0;
    // Clamp instead of converting out of range, which is undefined.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    // The limits of 9.2e18 lie just inside the 64-bit range, which ends near 9.223e18, so any
    // value that gets here converts without overflow.
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string normalizeAudioFormatSetting(std::string_view raw, std::string_view fallback) {
  // The fallback is checked like the raw value: "aiff" with fallback "MP3" gives "mp3", and with
  // fallback "aiff" gives "wav".
  if (auto v = Allowed(raw, kFormats); !v.empty()) return v;
  if (auto v = Allowed(fallback, kFormats); !v.empty()) return v;
  return "wav";
}

std::string normalizeAudioQualitySetting(std::string_view raw, std::string_view fallback) {
  if (auto v = Allowed(raw, kQualities); !v.empty()) return v;
  if (auto v = Allowed(fallback, kQualities); !v.empty()) return v;
  return "balanced";
}

std::string normalizeAudioBitrateModeSetting(std::string_view raw) {
  // "auto" needs no entry in the list, because it and any unknown text both end as "auto". The
  // next two functions treat their own defaults the same way.
  auto v = Allowed(raw, {"cbr", "vbr"});
  return v.empty() ? "auto" : v;
}

std::string normalizeChannelLayoutSetting(std::string_view raw) {
  auto v = Allowed(raw, {"mono", "stereo"});
  return v.empty() ? "keep_source" : v;
}

std::string normalizeVolumeNormalizationSetting(std::string_view raw) {
  auto v = Allowed(raw, {"music", "speech"});
  return v.empty() ? "off" : v;
}

// SourceSampleRate is not in the map and stays 0. A caller that knows the input's rate must set it
// afterwards, or normalised output with "keep_source" is written at 48000 Hz.
ffmpegAudioTranscodeOptions buildFormatConvertOptions(const base::Json& settings, std::string_view fallback_format) {
  ffmpegAudioTranscodeOptions o;
  o.Format = normalizeAudioFormatSetting(stringMapSetting(settings, "format"), fallback_format);
  o.Quality = normalizeAudioQualitySetting(stringMapSetting(settings, "quality"), "balanced");
  // The rate is compared as text, so a JSON number 44100 reads as empty and gives "keep_source";
  // bitrateKbps, in contrast, must be a number.
  std::string rate = stringMapSetting(settings, "sampleRate");
  o.SampleRate = (rate == "44100" || rate == "48000") ? rate : "keep_source";
  o.Channels = normalizeChannelLayoutSetting(stringMapSetting(settings, "channels"));
  o.BitrateMode = normalizeAudioBitrateModeSetting(stringMapSetting(settings, "bitrateMode"));
  o.NormalizeVolume = normalizeVolumeNormalizationSetting(stringMapSetting(settings, "normalizeVolume"));
  o.BitrateKbps = numberMapSetting(settings, "bitrateKbps");
  return o;
}

std::string FFmpegFileArgument(const std::string& path) { return mediaprobe::FileArgument(path); }

std::vector<std::string> buildFFmpegAudioTranscodeArgs(const std::string& input, const std::string& output,
                                                       const ffmpegAudioTranscodeOptions& options) {
  // The input is outside media: read as one local media file, never as a
  // playlist of others; errors tagged so that the job can say what failed.
  std::vector<std::string> args = {"-y"};
  for (auto& a : mediaprobe::FFmpegLogArgs()) args.push_back(std::move(a));
  // ffmpeg applies an option to the next file named, so input options must stand before this
  // input, and everything added from here on belongs to the output.
  for (auto& a : mediaprobe::LocalInputArgs(input)) args.push_back(std::move(a));
  if (options.Channels == "mono") {
    args.insert(args.end(), {"-ac", "1"});
  } else if (options.Channels == "stereo") {
    args.insert(args.end(), {"-ac", "2"});
  }
  const bool normalize = options.NormalizeVolume == "music" || options.NormalizeVolume == "speech";
  // An explicit rate wins even when normalising, and serves equally to bring loudnorm's output
  // down.
  if (options.SampleRate == "44100" || options.SampleRate == "48000") {
    args.insert(args.end(), {"-ar", options.SampleRate});
  } else if (normalize) {
    // loudnorm's output is 192 kHz whatever came in; keep what came in.
    int64_t rate = options.SourceSampleRate > 0 ? options.SourceSampleRate : 48000;
    args.insert(args.end(), {"-ar", std::to_string(rate)});
  }
  // The speech preset aims at a lower overall loudness than music (-16 against -14) and a narrower
  // loudness range (7 against 11); the peak limit is the same.
  if (options.NormalizeVolume == "music") {
    args.insert(args.end(), {"-af", "loudnorm=I=-14:TP=-1.5:LRA=11"});
  } else if (options.NormalizeVolume == "speech") {
    args.insert(args.end(), {"-af", "loudnorm=I=-16:TP=-1.5:LRA=7"});
  }
  // Only the audio goes out: without these an .m4a output would carry a
  // re-encoded copy of the video, and any output the subtitles.
  args.insert(args.end(), {"-vn", "-sn"});
  // Normalised again because the record can be filled without buildFormatConvertOptions; an
  // unknown format is encoded as WAV.
  std::string format = normalizeAudioFormatSetting(options.Format, "wav");
  if (format == "wav") {
    args.insert(args.end(), {"-c:a", "pcm_s16le"});
  } else if (format == "flac") {
    args.insert(args.end(), {"-c:a", "flac"});
  } else {
    auto lossy = buildLossyAudioEncodingArgs(format, options);
    args.insert(args.end(), lossy.begin(), lossy.end());
  }
  // The output must come last, since options after it would not apply to it.
  args.push_back(FFmpegFileArgument(output));
  return args;
}

std::vector<std::string> buildLossyAudioEncodingArgs(std::string_view format,
                                                     const ffmpegAudioTranscodeOptions& options) {
  // Any format other than these three gets the MP3 encoder, so the caller has to deal with "wav"
  // and "flac" first.
  std::string_view codec = format == "m4a"    ? "aac"
                           : format == "opus" ? "libopus"
                           : format == "ogg"  ? "libvorbis"
                                              : "libmp3lame";
  std::vector<std::string> args = {"-c:a", std::string(codec)};
  // Opus has no quality scale: its bitrate is a target it varies around.
  if (format == "opus" && options.BitrateMode == "vbr") {
    // An explicit bitrate is held to 32 to 320: 500 gives "320k" and 10 gives "32k". Zero or less
    // leaves the choice to the quality table.
    std::string bitrate = options.BitrateKbps > 0
                              ? std::to_string(std::clamp<int64_t>(options.BitrateKbps, 32, 320)) + "k"
                              : bitrateForAudioQuality(format, options.Quality);
    args.insert(args.end(), {"-b:a", bitrate, "-vbr", "on"});
    return args;
  }
  if (options.BitrateMode == "vbr") {
    // Here an explicit bitrate is not passed on as such; it can only steer the choice of quality
    // value.
    args.insert(args.end(), {"-q:a", vbrQualityValue(format, options.Quality, options.BitrateKbps)});
    return args;
  }
  // Both "cbr" and "auto" arrive here, as does any other mode text.
  std::string bitrate;
  if (options.BitrateKbps > 0) {
    bitrate = std::to_string(std::clamp<int64_t>(options.BitrateKbps, 32, 320)) + "k";
  } else {
    bitrate = bitrateForAudioQuality(format, options.Quality);
  }
  args.insert(args.end(), {"-b:a", bitrate});
  return args;
}

std::string bitrateForAudioQuality(std::string_view format, std::string_view quality) {
  std::string q = normalizeAudioQualitySetting(quality, "balanced");
  // Opus and Vorbis reach what MP3 does at lower rates.
  if (format == "opus") return q == "high" ? "160k" : q == "compact" ? "64k" : "112k";
  // After normalisation q has three possible values, so the last branch of each choice means
  // "balanced".
  if (format == "ogg") return q == "high" ? "256k" : q == "compact" ? "96k" : "160k";
  bool m4a = format == "m4a";
  if (q == "high") return m4a ? "256k" : "320k";
  if (q == "compact") return m4a ? "96k" : "128k";
  return m4a ? "160k" : "192k";
}

std::string vbrQualityValue(std::string_view format, std::string_view quality, int64_t bitrate_kbps) {
  bool m4a = format == "m4a";
  bool vorbis = format == "ogg";  // libvorbis: 0 (small) to 10 (best)
  // The scales run in opposite directions: for AAC and Vorbis a higher number is better, for MP3 a
  // lower one, so MP3's best is "0" and its smallest "7".
  std::string_view best = m4a ? "2.0" : vorbis ? "8" : "0";
  std::string_view smallest = m4a ? "0.8" : vorbis ? "3" : "7";
  // A bitrate from 1 to 96 or from 192 up overrides the quality name; values between, and zero or
  // less, leave it in charge. For MP3 with "high", 96 gives "7" while 128 gives "0".
  if (bitrate_kbps >= 1 && bitrate_kbps <= 96) return std::string(smallest);
  if (bitrate_kbps >= 192) return std::string(best);
  std::string q = normalizeAudioQualitySetting(quality, "balanced");
  if (q == "high") return std::string(best);
  if (q == "compact") return std::string(smallest);
  return m4a ? "1.4" : vorbis ? "5" : "4";
}

std::string TrimPathExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // A dot before the final element belongs to a directory: in "/d/v.1/notes" the dot is at 4 and
  // the element starts at 7, so the path is unchanged. A leading dot does count, so "/d/.mp4"
  // becomes "/d/".
  if (dot == std::string_view::npos || dot < start) return std::string(path);
  return std::string(path.substr(0, dot));
}

}  // namespace quillon::service
