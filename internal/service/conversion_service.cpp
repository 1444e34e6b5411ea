#include "internal/service/conversion_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <tuple>

#include "common/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/pkg/idgen/idgen.h"
#include "internal/service/audio_transcode.h"

namespace quillon::service {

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

base::OrderedJson ToJson(const ConversionResult& result) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& c : result.List) list.push_back(model::ToJson(c));
  base::OrderedJson j = base::OrderedJson::object();
  j["total"] = result.Total;
  j["list"] = std::move(list);
  return j;
}

ConversionService::ConversionService(repository::ConversionRepository* repo, runner::Runner* runner,
                                     const config::AppConfig* cfg)
    : repo_(repo), runner_(runner), cfg_(cfg) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

void ConversionService::Close(std::chrono::milliseconds timeout) {
  cancel_();
  std::unique_lock lock(mu_);
  idle_.wait_for(lock, timeout, [this] { return running_.empty(); });
}

base::Result<ConversionResult> ConversionService::GetConversions(const model::ConversionPagination& p) {
  auto page = repo_->FindWithPagination(p);
  if (!page) return base::Fail(page.error());
  return ConversionResult{page->Total, std::move(page->Items)};
}

base::Status ConversionService::AddConversion(model::Conversion& conversion) {
  if (conversion.ID.empty()) conversion.ID = idgen::Generate();
  return repo_->Create(conversion);
}

base::Status ConversionService::DeleteConversion(const std::string& id) { return repo_->Delete(id); }

base::Status ConversionService::StartConversion(const std::string& id) {
  auto found = repo_->FindByID(id);
  if (!found) return base::Fail(found.error());
  model::Conversion conversion = std::move(*found);
  if (conversion.ID.empty()) return base::Fail(ErrConversionNotFound());
  if (conversion.Path.empty()) return base::Fail("file path is empty");
  struct stat st {};
  if (::stat(conversion.Path.c_str(), &st) != 0 && errno == ENOENT) {
    return base::Fail(base::WrapWith("source file does not exist: " + conversion.Path, base::ErrNotExist()));
  }

  conversion.OutputFormat = normalizeAudioFormatSetting(conversion.OutputFormat, "mp3");
  conversion.Quality = normalizeAudioQualitySetting(conversion.Quality, "balanced");
  std::string stem = TrimPathExtension(conversion.Path);
  std::string output = stem + "." + conversion.OutputFormat;
  logger::Infof("Starting conversion: %s -> %s", conversion.Path, output);

  std::string program = cfg_ ? std::string(base::TrimSpace(cfg_->GetFFmpegPath())) : "";
  if (program.empty()) program = "ffmpeg";
  if (runner_ == nullptr) return base::Fail(ErrConversionRunnerNotConfigured());

  // ffmpeg's "-y" would write over whatever is there; only an output this
  // record produced may be replaced (the source itself never).
  struct stat out_st {};
  if (::lstat(output.c_str(), &out_st) == 0 && (conversion.OutputPath != output || output == conversion.Path)) {
    return base::Fail(base::WrapWith("output file already exists: " + output, ErrConversionOutputExists()));
  }
  {
    std::lock_guard lock(mu_);
    if (!running_.insert(output).second) {
      return base::Fail(base::WrapWith("conversion already running: " + output, ErrConversionRunning()));
    }
  }
  struct Release {
    ConversionService* s;
    const std::string& path;
    ~Release() {
      std::lock_guard lock(s->mu_);
      s->running_.erase(path);
      s->idle_.notify_all();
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
  auto ran =
      runner_->Run(ctx_, program, args, [&id](std::string_view line) { logger::Infof("[FFmpeg %s] %s", id, line); });
  if (ran && ::rename(temp.c_str(), output.c_str()) != 0) {
    ran = base::Fail(base::ErrnoError("rename " + temp, errno));
  }
  if (!ran) {
    ::unlink(temp.c_str());
    logger::Errorf("Conversion failed for %s: %v", id, ran.error());
    return ran;
  }

  conversion.OutputPath = output;
  if (auto saved = repo_->Update(conversion); !saved) {
    logger::Errorf("Failed to update conversion output path for %s: %v", id, saved.error());
  }
  logger::Infof("Conversion completed for %s", id);
  return base::Ok();
}

}  // namespace quillon::service
