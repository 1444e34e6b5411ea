// Handing outside media to ffmpeg and ffprobe. A downloaded file is outside
// input: a "video" can be an HLS or concat playlist that makes ffmpeg read
// other local files or open sockets. Every local input therefore goes
// through LocalInputArgs (file protocol only, real media containers only),
// after CheckLocalInput has refused playlists by their first bytes with a
// reason a user can act on; only http and https URLs are probed.
//
// FFmpegOutput reads ffmpeg's console (run with FFmpegLogArgs) for the
// input's duration, the time written so far and the last error line that
// says what went wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace quillon::mediaprobe {

// "input is a playlist, not a media file"
const base::Error& ErrPlaylistInput();
// "input is not a media file"
const base::Error& ErrNotMediaInput();
// "only absolute http and https URLs can be probed"
const base::Error& ErrProbeURLRefused();

// The demuxers a local input may be opened with, as ffmpeg's
// "-format_whitelist" value: containers and raw streams that hold their
// media themselves. No playlist, concat, image-sequence or other
// indirection format is in it.
std::string_view MediaDemuxerWhitelist();

// path as a file argument: unchanged when absolute, else behind "file:", so
// that no name is read as an option or a protocol.
std::string FileArgument(const std::string& path);

// Fails with ErrPlaylistInput for a regular file whose first bytes are a
// playlist (HLS, ffconcat, DASH, SMIL, SDP, PLS, ASX, XSPF) whatever its
// name. A file that cannot be opened passes (ffmpeg then says why), and so
// does a pipe, which is opened without waiting for a writer and not read.
base::Status CheckLocalInput(const std::string& path);
// The same test on a file's first bytes.
bool LooksLikePlaylist(std::string_view head);

// The input arguments for a local file, for ffmpeg and ffprobe alike:
// "-protocol_whitelist", "file", "-format_whitelist", the media demuxers,
// "-i", the file argument.
std::vector<std::string> LocalInputArgs(const std::string& path);

// Fails with ErrProbeURLRefused unless url is an absolute http or https URL
// with a host.
base::Status CheckProbeURL(std::string_view url);
// The protocols a probed URL may use: "-protocol_whitelist",
// "http,https,tls,tcp,crypto".
std::vector<std::string> URLInputOptions();

// "-loglevel", "level+info": the usual console, each line tagged with its
// level so that errors are told apart from the rest.
std::vector<std::string> FFmpegLogArgs();

// A console line without terminal colour sequences.
std::string StripColor(std::string_view line);

// One console line of ffmpeg as it is shown to people: colours, the level
// tag and surrounding blanks removed.
std::string CleanFFmpegLine(std::string_view line);

class FFmpegOutput {
 public:
  // Reads one console line.
  void Feed(std::string_view line);
  // The input's duration in seconds, once ffmpeg has printed it.
  std::optional<double> Duration() const { return duration_; }
  // The output time written so far, in seconds.
  double Written() const { return written_; }
  // Whole percent of the duration written, 0 through 100; none while the
  // duration is unknown.
  std::optional<int> Percent() const;
  // The last error line that names a cause ("moov atom not found",
  // "Output file #0 does not contain any stream"), else the last error line
  // at all; empty when ffmpeg printed none.
  std::string ErrorLine() const;
  // True when ffmpeg said its output could not be written whole ("No space
  // left on device", a trailer or close that failed): ffmpeg still exits
  // with status 0 then, but the file is cut short.
  bool OutputFailed() const { return output_failed_; }

 private:
  bool output_failed_ = false;
  std::optional<double> duration_;
  double written_ = 0;
  std::string last_error_;
  std::string last_cause_;
};

// The error a failed ffmpeg run is reported with: ErrPlaylistInput or
// ErrNotMediaInput for an input the whitelist refused; for a full disk "no
// space left on device: <line>"; else ffmpeg's error line (wrapping
// run_error); run_error itself when ffmpeg printed no error.
base::Error ExplainFFmpegFailure(const base::Error& run_error, const FFmpegOutput& output);

}  // namespace quillon::mediaprobe
