/*
 * Runs stored audio conversions with ffmpeg. StartConversion loads a record, checks its source,
 * claims the output path in running_, lets ffmpeg write to a temporary name beside the source,
 * renames that over the output and stores the path. The claims and the shared context tie runs to
 * Close, which cancels the context and then waits for running_ to empty. RemoveLeftovers finds
 * abandoned temporary files by name alone, so the name built in StartConversion and the pattern
 * matched here must stay in step.
 */
#include "internal/service/conversion_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <tuple>

#include "re2/re2.h"

#include "common/base/strings.h"
#include "common/base/thread_annotations.h"
#include "internal/logger/logger.h"
#include "internal/pkg/idgen/idgen.h"
#include "internal/pkg/mediaprobe/media_input.h"
#include "internal/service/audio_transcode.h"

namespace quillon::service {

// A function-local static is built on the first call and then reused, so callers get the same
// object each time and do not depend on initialisation order between source files.
const base::Error& ErrConversionNotFound() {
  static const base::Error err = base::Error::Sentinel("conversion task not found");
  return err;
}

const base::Error& ErrConversionRunnerNotConfigured() {
  static const base::Error err = base::Error::Sentinel("local conversion runner is not configured");
  return err;
}

const base::Error& ErrConversionOutputExists() {
  static const base::Error err = base::Error::Sentinel("output file already exists");
  return err;
}

const base::Error& ErrConversionRunning() {
  static const base::Error err = base::Error::Sentinel("conversion already running");
  return err;
}

const base::Error& ErrConversionSourceOutside() {
  static const base::Error err = base::Error::Sentinel("source file is outside the download folder");
  return err;
}

namespace {

namespace fs = std::filesystem;

// The resolved path (links followed), empty when it cannot be resolved.
std::string RealPath(const std::string& path) {
  // The error_code overload reports a missing or unreadable path instead of throwing. The empty
  // result then fails Within, so an unresolvable path never counts as inside a folder.
  std::error_code ec;
  auto p = fs::canonical(path, ec);
  return ec ? std::string() : p.string();
}

// Compares text only, so both paths must already be resolved; ".." or links would mislead it. With
// root "/data/dl", "/data/dl/a.mp4" passes, while "/data/dl2/a.mp4" fails because the character at
// index 8 is '2', not '/'. The root "/" has its own case since it already ends in the separator.
bool Within(const std::string& path, const std::string& root) {
  if (root.empty() || path.empty()) return false;
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// The temporary output of a conversion: "<stem>.converting-<id>.<format>".
const RE2& TemporaryOutputName() {
  // Accepts "song.converting-a1B2c3D4e5.mp3" but not an upper-case extension or an identifier of
  // another length. A new output format, or a different identifier length, has to be reflected
  // here or its leftovers stay on disk.
  static const RE2 re(R"(^.+\.converting-[0-9A-Za-z]{10}\.(wav|mp3|m4a|flac|opus|ogg)$)");
  return re;
}

}  // namespace

bool IsTemporaryConversionOutput(std::string_view file_name) {
  return RE2::FullMatch(re2::StringPiece(file_name.data(), file_name.size()), TemporaryOutputName());
}

std::vector<std::string> RemoveTemporaryConversionOutputs(const std::vector<std::string>& folders) {
  std::vector<std::string> removed;
  std::set<std::string> seen;
  for (const auto& folder : folders) {
    // Many records share one folder, so repeats are skipped. An empty name arises from a source
    // path without a directory part.
    if (folder.empty() || !seen.insert(folder).second) continue;
    std::error_code ec;
    // increment(ec) overwrites what the tests on an entry left in ec, so an entry that cannot be
    // examined is merely skipped, while a failed open or advance ends the scan of this folder
    // only.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // Only plain files the engine named; never a link or a folder.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      std::string name = it->path().filename().string();
      if (!IsTemporaryConversionOutput(name)) continue;
      if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path().string());
    }
  }
  return removed;
}

base::OrderedJson ToJson(const ConversionResult& result) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& c : result.List) list.push_back(model::ToJson(c));
  base::OrderedJson j = base::OrderedJson::object();
  j["total"] = result.Total;
  j["list"] = std::move(list);
  return j;
}

// The pointers are borrowed: the service never deletes them, and they must outlive it.
ConversionService::ConversionService(repository::ConversionRepository* repo, runner::Runner* runner,
                                     const config::AppConfig* cfg, repository::AssetRepository* assets)
    : repo_(repo), runner_(runner), cfg_(cfg), assets_(assets) {
  // Every run shares this one context, so a single cancel_ reaches them all. It is never renewed,
  // so a run started after Close gets a context that has already ended.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

void ConversionService::Close(std::chrono::milliseconds timeout) {
  // Cancelling comes before the wait; otherwise Close would sit out the timeout while ffmpeg
  // worked on. A run leaves running_ only after its temporary file has been dealt with.
  cancel_();
  base::MutexLock lock(mu_);
  idle_.WaitFor(lock, timeout, [this]() REQUIRES(mu_) { return running_.empty(); });
}

base::Result<ConversionResult> ConversionService::GetConversions(const model::ConversionPagination& p) {
  auto page = repo_->FindWithPagination(p);
  if (!page) return base::Fail(page.error());
  return ConversionResult{page->Total, std::move(page->Items)};
}

base::Status ConversionService::AddConversion(model::Conversion& conversion) {
  // The identifier is written into the caller's object, which can therefore be used to start the
  // conversion afterwards.
  if (conversion.ID.empty()) conversion.ID = idgen::Generate();
  return repo_->Create(conversion);
}

base::Status ConversionService::DeleteConversion(const std::string& id) { return repo_->Delete(id); }

// The folder test uses resolved paths on both sides, whereas the asset lookup uses the path
// exactly as the record holds it. Without cfg_ the root is empty, so only the asset lookup can
// accept a source.
base::Status ConversionService::checkSource(const std::string& path) {
  std::string real = RealPath(path);
  std::string root = cfg_ ? RealPath(cfg_->GetLocalDir()) : std::string();
  if (!real.empty() && Within(real, root)) return base::Ok();
  if (assets_ != nullptr) {
    if (auto asset = assets_->FindByPath(path); asset) return base::Ok();
  }
  return base::Fail(base::WrapWith("source file is outside the download folder: " + path, ErrConversionSourceOutside()));
}

// Temporary files lie beside their source, hence the parent folder of each record. The sweep does
// not consult running_, so it must finish before any conversion starts or it would delete a live
// output.
std::vector<std::string> ConversionService::RemoveLeftovers(const std::vector<std::string>& extra_folders) {
  std::vector<std::string> folders = extra_folders;
  model::ConversionPagination p;
  p.Page = 1;
  p.PageSize = 500;
  for (;; ++p.Page) {
    auto page = repo_->FindWithPagination(p);
    if (!page || page->Items.empty()) break;
    for (const auto& c : page->Items) {
      if (!c.Path.empty()) folders.push_back(fs::path(c.Path).parent_path().string());
    }
    // Multiplied in 64 bits. With 1200 records the products are 500, 1000 and 1500, so the loop
    // stops after page 3 without asking for an empty page.
    if (static_cast<int64_t>(p.Page) * p.PageSize >= page->Total) break;
  }
  auto removed = RemoveTemporaryConversionOutputs(folders);
  for (const auto& path : removed) logger::Infof("Removed unfinished conversion output %s", path);
  return removed;
}

base::Status ConversionService::StartConversion(const std::string& id) {
  auto found = repo_->FindByID(id);
  if (!found) return base::Fail(found.error());
  model::Conversion conversion = std::move(*found);
  if (conversion.ID.empty()) return base::Fail(ErrConversionNotFound());
  if (conversion.Path.empty()) return base::Fail("file path is empty");
  struct stat st {};
  // Only ENOENT is answered here; another stat failure, such as a denied permission, falls through
  // to the checks below.
  if (::stat(conversion.Path.c_str(), &st) != 0 && errno == ENOENT) {
    return base::Fail(base::WrapWith("source file does not exist: " + conversion.Path, base::ErrNotExist()));
  }

  // Normalised before the output name is built, because the format becomes its extension:
  // "/dl/talk.webm" with "mp3" gives "/dl/talk.mp3".
  conversion.OutputFormat = normalizeAudioFormatSetting(conversion.OutputFormat, "mp3");
  conversion.Quality = normalizeAudioQualitySetting(conversion.Quality, "balanced");
  std::string stem = TrimPathExtension(conversion.Path);
  std::string output = stem + "." + conversion.OutputFormat;
  logger::Infof("Starting conversion: %s -> %s", conversion.Path, output);

  std::string program = cfg_ ? std::string(base::TrimSpace(cfg_->GetFFmpegPath())) : "";
  if (program.empty()) program = "ffmpeg";
  if (runner_ == nullptr) return base::Fail(ErrConversionRunnerNotConfigured());

  // The source is the user's downloaded media: a file in the download folder
  // (links followed) or one registered as an asset, and a media file, not a
  // playlist naming others.
  if (auto inside = checkSource(conversion.Path); !inside) return inside;
  if (auto checked = mediaprobe::CheckLocalInput(conversion.Path); !checked) {
    return base::Fail(base::WrapWith(checked.error().Message() + ": " + conversion.Path, checked.error()));
  }

  // ffmpeg's "-y" would write over whatever is there; only an output this
  // record produced may be replaced (the source itself never).
  struct stat out_st {};
  // lstat also sees a dangling link at the output path. Converting "/dl/a.mp3" to mp3 is refused
  // here, since output and source are the same file.
  if (::lstat(output.c_str(), &out_st) == 0 && (conversion.OutputPath != output || output == conversion.Path)) {
    return base::Fail(base::WrapWith("output file already exists: " + output, ErrConversionOutputExists()));
  }
  {
    base::MutexLock lock(mu_);
    // Insertion tests and claims in one step under the lock. The key is the output, not the
    // record: "/dl/a.mp4" and "/dl/a.webm" both converted to mp3 collide on "/dl/a.mp3".
    if (!running_.insert(output).second) {
      return base::Fail(base::WrapWith("conversion already running: " + output, ErrConversionRunning()));
    }
  }
  // Drops the claim on every return below and wakes Close. It is declared after the block above
  // has released mu_, which the destructor takes again, and after output, which it refers to and
  // which must outlive it.
  struct Release {
    ConversionService* s;
    const std::string& path;
    ~Release() {
      base::MutexLock lock(s->mu_);
      s->running_.erase(path);
      s->idle_.NotifyAll();
    }
  } release{this, output};

  ffmpegAudioTranscodeOptions options;
  options.Format = conversion.OutputFormat;
  options.Quality = conversion.Quality;
  options.BitrateMode = "auto";
  // The temporary name keeps the extension, from which ffmpeg picks the
  // container.
  std::string temp = stem + ".converting-" + idgen::Generate() + "." + conversion.OutputFormat;
  auto args = buildFFmpegAudioTranscodeArgs(conversion.Path, temp, options);
  mediaprobe::FFmpegOutput console;
  auto ran = runner_->Run(ctx_, program, args, [&](std::string_view line) {
    console.Feed(line);
    logger::Infof("[FFmpeg %s] %s", id, mediaprobe::CleanFFmpegLine(line));
  });
  // ffmpeg ends with status 0 when only its last writes failed (a full
  // disk); the output is then cut short and must not replace anything.
  if (ran && console.OutputFailed()) ran = base::Fail("exit status 0 after a failed write");
  // When Close ended the run, the console output does not explain the failure, so the runner's own
  // error is kept.
  if (!ran && !ctx_->IsDone()) ran = base::Fail(mediaprobe::ExplainFFmpegFailure(ran.error(), console));
  // Both names share the same folder, so the rename stays within one directory and readers see
  // either the old file or the complete new one.
  if (ran && ::rename(temp.c_str(), output.c_str()) != 0) {
    ran = base::Fail(base::ErrnoError("rename " + temp, errno));
  }
  if (!ran) {
    ::unlink(temp.c_str());
    logger::Errorf("Conversion failed for %s: %v", id, ran.error());
    return ran;
  }

  // The stored path is what permits a later run of this record to replace the file. A failed save
  // is only logged, because the converted file is already in place.
  conversion.OutputPath = output;
  if (auto saved = repo_->Update(conversion); !saved) {
    logger::Errorf("Failed to update conversion output path for %s: %v", id, saved.error());
  }
  logger::Infof("Conversion completed for %s", id);
  return base::Ok();
}

}  // namespace quillon::service
