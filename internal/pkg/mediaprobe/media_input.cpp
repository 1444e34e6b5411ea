/*
 * Checks inputs before they are given to ffmpeg, builds the options that restrict them, and
 * interprets ffmpeg's console output. A local file is sniffed by CheckLocalInput and restricted
 * again by the whitelists of LocalInputArgs; a URL has CheckProbeURL and a protocol list. Console
 * lines fed to FFmpegOutput pass through SplitLine, which depends on the level tags that
 * FFmpegLogArgs turns on. What they leave behind gives the progress and the error that
 * ExplainFFmpegFailure builds.
 */
#include "internal/pkg/mediaprobe/media_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "common/base/strings.h"
#include "common/netx/url.h"
#include "re2/re2.h"

namespace quillon::mediaprobe {

const base::Error& ErrPlaylistInput() {
  // A function-local static is built once, on first use, so callers share one sentinel object.
  static const base::Error err = base::Error::Sentinel("input is a playlist, not a media file");
  return err;
}

const base::Error& ErrNotMediaInput() {
  static const base::Error err = base::Error::Sentinel("input is not a media file");
  return err;
}

const base::Error& ErrProbeURLRefused() {
  static const base::Error err = base::Error::Sentinel("only absolute http and https URLs can be probed");
  return err;
}

namespace {

// Bytes read to tell a playlist from media.
constexpr size_t kSniffBytes = 4096;

// Demuxers whose input names other inputs; a whitelist refusal by one of
// them is a playlist.
constexpr std::string_view kIndirectDemuxers[] = {"hls", "concat", "dash", "image2", "image2pipe", "sdp", "rtsp"};

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

// Only s is folded, so needle must already be in lower case.
bool ContainsFold(std::string_view s, std::string_view needle) {
  return base::ToLower(s).find(needle) != std::string::npos;
}

}  // namespace

std::string_view MediaDemuxerWhitelist() {
  // None of kIndirectDemuxers may be added here: their refusal by this list is how
  // ExplainFFmpegFailure recognises a playlist.
  return "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,flv,live_flv,mpegts,mpeg,mpegvideo,m4v,h264,hevc,vc1,asf,ogg,"
         "wav,w64,mp3,flac,aac,ac3,eac3,dts,truehd,mlp,aiff,caf,wv,ape,amr,au,nut,rm,mxf,dv,ivf,obu,tta,mpc,mpc8,dsf,"
         "mjpeg,gif";
}

std::string FileArgument(const std::string& path) {
  // A relative name with a colon, such as "http:x", could be taken for a protocol, hence the
  // prefix. A leading slash already rules that out.
  if (!path.empty() && path.front() == '/') return path;
  return "file:" + path;
}

bool LooksLikePlaylist(std::string_view head) {
  // Removed before the trim, because the byte order mark is not white space and would hide the
  // first tag from the tests below.
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  head = base::TrimSpace(head);
  for (std::string_view p : {"#EXTM3U", "#EXTINF", "#EXT-X-", "ffconcat", "[playlist]", "<MPD", "<smil", "<asx",
                             "<playlist", "<?xml"}) {
    if (!StartsWithFold(head, p)) continue;
    if (p != "<?xml") return true;
    // XML is a playlist when its root is one of the playlist kinds.
    for (std::string_view root : {"<mpd", "<smil", "<asx", "<playlist"}) {
      if (ContainsFold(head, root)) return true;
    }
    return false;
  }
  // A session description names streams to open.
  return head.starts_with("v=0\n") || head.starts_with("v=0\r\n");
}

base::Status CheckLocalInput(const std::string& path) {
  // Not blocking on open, so a FIFO in the folder cannot hold the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Ok means only that no playlist was recognised, so a file that cannot be opened is not reported
  // here.
  if (fd < 0) return base::Ok();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A pipe cannot be read ahead without taking what ffmpeg is to read;
    // the whitelists still hold for it.
    ::close(fd);
    return base::Ok();
  }
  std::string head(kSniffBytes, '\0');
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  // Cuts the zero padding after a short file. An empty file or a failed read (-1) leaves an empty
  // head, which matches no prefix and passes.
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (LooksLikePlaylist(head)) return base::Fail(ErrPlaylistInput());
  return base::Ok();
}

std::vector<std::string> LocalInputArgs(const std::string& path) {
  // ffmpeg applies options to the input that follows them, so both whitelists must stand before
  // -i.
  return {"-protocol_whitelist", "file", "-format_whitelist", std::string(MediaDemuxerWhitelist()),
          "-i",                  FileArgument(path)};
}

base::Status CheckProbeURL(std::string_view url) {
  auto u = netx::URL::ParseRequestURI(base::TrimSpace(url));
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) {
    return base::Fail(ErrProbeURLRefused());
  }
  return base::Ok();
}

// ffmpeg opens tls and tcp as protocols of their own beneath https, so they must be listed too.
// With file absent, a remote input cannot have a local path opened.
std::vector<std::string> URLInputOptions() { return {"-protocol_whitelist", "http,https,tls,tcp,crypto"}; }

// The "level" flag puts "[error]" and the like before each message; without it Feed would
// recognise no errors. At info the duration is printed as well.
std::vector<std::string> FFmpegLogArgs() { return {"-loglevel", "level+info"}; }

std::string StripColor(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b') {
      out += line[i];
      continue;
    }
    // ESC [ parameters final-byte; a lone ESC is dropped.
    if (i + 1 < line.size() && line[i + 1] == '[') {
      size_t j = i + 2;
      while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7e)) ++j;
      // In ESC[31m this lands on the m, and the loop's own increment steps past it. A sequence cut
      // off by the end of the line sets i to the length, which ends the loop.
      i = j;
    }
  }
  return out;
}

namespace {

// A console line split into its parts: "[ctx @ 0x..] [level] message".
struct FFmpegLine {
  std::string context;  // "hls", "mov,mp4,m4a,3gp,3g2,mj2"; empty when none
  std::string level;    // "info", "error" ...; empty when untagged
  std::string message;
};

FFmpegLine SplitLine(std::string_view raw) {
  static const RE2 kContext(R"(^\[([^\]@]*?) @ 0x[0-9a-fA-F]+\]\s*)");
  static const RE2 kLevel(R"(^\[(trace|debug|verbose|info|warning|error|fatal|panic)\]\s*)");
  FFmpegLine out;
  std::string clean = StripColor(raw);
  std::string_view trimmed = base::TrimSpace(clean);
  // A view into clean, from which each Consume strips the part it matched. "[hls @ 0x55d0] [error]
  // bad" gives "hls", "error" and "bad"; a part that is absent stays empty and takes nothing away.
  re2::StringPiece rest(trimmed.data(), trimmed.size());
  std::string context, level;
  if (RE2::Consume(&rest, kContext, &context)) out.context = context;
  if (RE2::Consume(&rest, kLevel, &level)) out.level = level;
  out.message = std::string(base::TrimSpace(std::string_view(rest.data(), rest.size())));
  return out;
}

// "HH:MM:SS.ss" as seconds.
std::optional<double> Clock(std::string_view text) {
  static const RE2 kClock(R"((-?)(\d+):(\d{2}):(\d{2}(?:\.\d+)?))");
  std::string sign;
  int64_t hours = 0;
  int minutes = 0;
  double seconds = 0;
  if (!RE2::PartialMatch(text, kClock, &sign, &hours, &minutes, &seconds)) return std::nullopt;
  // Negative times and absurdly large ones count as unknown, as does "N/A", which fails the match
  // above. "00:01:30.50" gives 0 + 60 + 30.5 = 90.5.
  if (!sign.empty() || hours > 1000000) return std::nullopt;
  return static_cast<double>(hours) * 3600.0 + minutes * 60.0 + seconds;
}

// Error lines that only repeat that something earlier went wrong.
bool IsTrailer(std::string_view message) {
  // Tested at the end of the message because ffmpeg may put the file name in front.
  for (std::string_view end : {"Invalid data found when processing input", "Invalid argument"}) {
    if (message.ends_with(end)) return true;
  }
  for (std::string_view start : {"Conversion failed", "Error opening input file", "Error opening output file"}) {
    if (message.starts_with(start)) return true;
  }
  return false;
}

}  // namespace

std::string CleanFFmpegLine(std::string_view line) {
  FFmpegLine l = SplitLine(line);
  if (l.context.empty()) return l.message;
  return "[" + l.context + "] " + l.message;
}

void FFmpegOutput::Feed(std::string_view raw) {
  if (raw.empty()) return;
  FFmpegLine line = SplitLine(raw);
  const std::string& m = line.message;
  if (line.level == "error" || line.level == "fatal" || line.level == "panic") {
    if (m.empty()) return;
    std::string shown = line.context.empty() ? m : "[" + line.context + "] " + m;
    last_error_ = shown;
    // Trailers go only into last_error_, so they cannot displace the more telling line before
    // them.
    if (!IsTrailer(m)) last_cause_ = shown;
    for (std::string_view w : {"No space left on device", "Error writing trailer", "Error closing file",
                               "Disk quota exceeded", "File too large"}) {
      // Stays set whatever lines follow.
      if (m.find(w) != std::string::npos) output_failed_ = true;
    }
    return;
  }
  if (!duration_ && m.starts_with("Duration:")) {
    // Skips the 9 characters of "Duration:" and looks at the next 24 only, away from the other
    // fields of the line. An unreadable value leaves duration_ unset, so a later line can still
    // supply it; once set, it is kept.
    if (auto d = Clock(std::string_view(m).substr(9, 24))) duration_ = d;
    return;
  }
  if (size_t at = m.find("time="); at != std::string::npos && (m.starts_with("size=") || m.starts_with("frame="))) {
    // The maximum keeps progress from running backwards when a line reports an earlier time.
    if (auto t = Clock(std::string_view(m).substr(at + 5, 24))) written_ = std::max(written_, *t);
  }
}

std::optional<int> FFmpegOutput::Percent() const {
  if (!duration_ || *duration_ <= 0) return std::nullopt;
  // Rounded down, so 9.99 of 10 seconds shows 99 and 100 appears only once the full length is
  // written. The clamp covers output that is longer than the stated duration.
  double p = std::floor(written_ * 100.0 / *duration_);
  return static_cast<int>(std::clamp(p, 0.0, 100.0));
}

std::string FFmpegOutput::ErrorLine() const { return last_cause_.empty() ? last_error_ : last_cause_; }

base::Error ExplainFFmpegFailure(const base::Error& run_error, const FFmpegOutput& output) {
  std::string line = output.ErrorLine();
  if (line.empty()) return run_error;
  // A whitelist refusal is replaced by a sentinel that tells the kind of input; the failures below
  // keep run_error wrapped under ffmpeg's own line.
  if (line.find("not on whitelist") != std::string::npos) {
    for (std::string_view d : kIndirectDemuxers) {
      if (line.starts_with("[" + std::string(d) + "]")) return ErrPlaylistInput();
    }
    return ErrNotMediaInput();
  }
  if (line.find("No space left on device") != std::string::npos) {
    return base::WrapWith("no space left on device: " + line, run_error);
  }
  return base::WrapWith(line, run_error);
}

}  // namespace quillon::mediaprobe
