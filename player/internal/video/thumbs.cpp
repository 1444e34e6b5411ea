#include "player/internal/video/thumbs.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/base/strings.h"
#include "common/procx/procx.h"
#include "internal/pkg/mediaprobe/media_input.h"
#include "re2/re2.h"

namespace quillon::player::video {
namespace {

namespace fs = std::filesystem;

// What the cache remembers about one video file.
struct Entry {
  int64_t size = -1;
  int64_t mtime_ns = -1;
  double duration = -1;
  bool ok = false;
};

std::string KeyOf(const std::string& real_path) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(real_path.data(), real_path.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::optional<Entry> ReadEntry(const std::string& path) {
  std::ifstream in(path);
  Entry e;
  int ok = 0;
  if (!(in >> e.size >> e.mtime_ns >> e.duration >> ok)) return std::nullopt;
  e.ok = ok == 1;
  return e;
}

// Written beside the image and renamed into place, so a reader never sees
// half an entry.
bool WriteEntry(const std::string& path, const Entry& e) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << e.size << ' ' << e.mtime_ns << ' ' << e.duration << ' ' << (e.ok ? 1 : 0) << '\n';
    if (!out.flush()) return false;
  }
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

bool NonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

const base::Error& ErrNoThumbnail() {
  static const base::Error e = base::Error::Sentinel("no thumbnail");
  return e;
}

std::string DefaultThumbnailDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/quillon-player/thumbnails";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/quillon-player/thumbnails";
  return "";
}

std::optional<double> ParseFFmpegDuration(std::string_view output) {
  static const RE2 kDuration(R"(Duration:\s*(\d+):(\d{2}):(\d{2}(?:\.\d+)?))");
  int hours = 0, minutes = 0;
  double seconds = 0;
  if (!RE2::PartialMatch(output, kDuration, &hours, &minutes, &seconds)) return std::nullopt;
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

Thumbnailer::Thumbnailer(Options options) : options_(std::move(options)) {}

bool Thumbnailer::Available() const {
  base::MutexLock lock(state_mu_);
  return !missing_ && !options_.cache_dir.empty();
}

base::Result<Thumbnailer::Thumb> Thumbnailer::Get(const std::string& real_path) {
  if (!Available()) return base::Fail(ErrNoThumbnail());
  struct stat st {};
  if (::stat(real_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail(ErrNoThumbnail());
  const int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const std::string base = options_.cache_dir + "/" + KeyOf(real_path);
  const std::string image = base + ".jpg", meta = base + ".meta";

  auto cached = [&]() -> std::optional<base::Result<Thumb>> {
    auto e = ReadEntry(meta);
    if (!e || e->size != int64_t(st.st_size) || e->mtime_ns != mtime_ns) return std::nullopt;
    if (!e->ok) return base::Result<Thumb>(base::Fail(ErrNoThumbnail()));
    if (!NonEmptyFile(image)) return std::nullopt;
    return base::Result<Thumb>(Thumb{image, e->duration});
  };
  if (auto hit = cached()) return std::move(*hit);

  // One ffmpeg at a time: a page of many videos queues its thumbnails here
  // instead of starting as many decoders.
  base::MutexLock run(run_mu_);
  if (auto hit = cached()) return std::move(*hit);  // made while this request waited
  if (options_.ffmpeg.find('/') != std::string::npos && ::access(options_.ffmpeg.c_str(), X_OK) != 0) {
    base::MutexLock lock(state_mu_);
    missing_ = true;
    return base::Fail(ErrNoThumbnail());
  }
  std::error_code ec;
  fs::create_directories(options_.cache_dir, ec);
  // A playlist under a video's name would show another file's frame and
  // duration to the network; it has no thumbnail.
  const bool playlist = !mediaprobe::CheckLocalInput(real_path);
  ::chmod(options_.cache_dir.c_str(), 0700);

  const std::string tmp = base + ".tmp.jpg";
  Entry entry;
  entry.size = int64_t(st.st_size);
  entry.mtime_ns = mtime_ns;
  // A frame a little into the video says more than its first, often black,
  // one; a video shorter than that gets its first frame.
  for (const char* at : {"2", ""}) {
    if (playlist) break;
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-y"};
    if (*at) args.insert(args.end(), {"-ss", at});
    // The file as one media file, never a playlist of other files.
    auto input = mediaprobe::LocalInputArgs(real_path);
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-map", "0:v:0", "-frames:v", "1", "-vf", "scale=320:-2", "-q:v", "5",
                             "-f", "image2", tmp});
    ::unlink(tmp.c_str());
    procx::RunResult r = procx::RunCommand(options_.limit, procx::Command{options_.ffmpeg, args, "", std::nullopt});
    if (auto d = ParseFFmpegDuration(r.output)) entry.duration = *d;
    if (r.error && base::Is(*r.error, procx::ErrNotFound())) {
      base::MutexLock lock(state_mu_);
      missing_ = true;
      return base::Fail(ErrNoThumbnail());
    }
    if (r.ok() && NonEmptyFile(tmp)) {
      entry.ok = ::rename(tmp.c_str(), image.c_str()) == 0;
      break;
    }
    // Too slow: trying again would only be as slow.
    if (r.error && base::Is(*r.error, base::ErrDeadlineExceeded())) break;
  }
  ::unlink(tmp.c_str());
  if (!WriteEntry(meta, entry)) return base::Fail("write thumbnail cache entry " + meta);
  if (!entry.ok) return base::Fail(ErrNoThumbnail());
  return Thumb{image, entry.duration};
}

}  // namespace quillon::player::video
