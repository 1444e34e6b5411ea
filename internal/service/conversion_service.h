// Format conversions: stored records of a source file and a wanted audio
// format, each run to completion with ffmpeg on the caller's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "internal/config/config.h"
#include "internal/model/conversion.h"
#include "internal/pkg/downloader/runner/runner.h"
#include "internal/repository/conversion_repository.h"

namespace quillon::service {

// "conversion task not found"
const base::Error& ErrConversionNotFound();
// "local conversion runner is not configured"
const base::Error& ErrConversionRunnerNotConfigured();
// "output file already exists: <path>": the output path holds a file this
// conversion did not write.
const base::Error& ErrConversionOutputExists();
// "conversion already running: <path>"
const base::Error& ErrConversionRunning();

struct ConversionResult {
  int64_t Total = 0;
  std::vector<model::Conversion> List;
};
// {"total", "list"}
base::OrderedJson ToJson(const ConversionResult& result);

class ConversionService {
 public:
  // cfg may be null (ffmpeg is then looked up as "ffmpeg"); runner may be
  // null (StartConversion then fails).
  ConversionService(repository::ConversionRepository* repo, runner::Runner* runner, const config::AppConfig* cfg);

  base::Result<ConversionResult> GetConversions(const model::ConversionPagination& p);
  // Gives the record a new identifier when it has none, then stores it.
  base::Status AddConversion(model::Conversion& conversion);
  base::Status DeleteConversion(const std::string& id);

  // Converts the record's source beside it ("<source without extension>.
  // <format>"), then stores the output path with the normalised format and
  // quality. ffmpeg writes to a temporary name in the output folder that
  // replaces the output only on success, so a failed run leaves the earlier
  // output (or nothing) in place. The output may replace only a file this
  // record produced before; two runs for one output at once are refused.
  base::Status StartConversion(const std::string& id);

  // Ends the engine's conversions: their ffmpeg is killed and the
  // unfinished output removed, waiting at most timeout for that. A client
  // that goes away does not end a conversion; only this does.
  void Close(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  repository::ConversionRepository* repo_;
  runner::Runner* runner_;
  const config::AppConfig* cfg_;

  // Bounds every conversion's ffmpeg; ended only by Close.
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::string> running_;  // output paths being written
};

}  // namespace quillon::service
