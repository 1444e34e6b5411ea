/*
 * Takes one console line through a fixed order: message, destination, parse, ready, progress. The
 * message and destination work on text without backspaces or outer blanks, while the parser gets
 * the line with only its line end removed. The parser writes percent, speed and the live flag into
 * the handler's state, and progress is sent from that state, not from the line, so a later line
 * can send numbers that were held back.
 */
#include "internal/pkg/downloader/parser/line_handler.h"

#include "common/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/pkg/downloader/parser/clean.h"

namespace quillon::parser {

LineHandler::LineHandler(model::TaskID id, const LineParser& parser, model::Callbacks callbacks,
                         ProgressTracker& tracker)
    : id_(std::move(id)), parser_(parser), callbacks_(std::move(callbacks)), tracker_(tracker) {}

void LineHandler::HandleLine(std::string_view raw) {
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);

  // message may be a view of buf, so buf must live and stay unchanged until the last use of
  // message.
  std::string buf;
  std::string_view message = base::TrimSpace(StripBackspaces(line, buf));
  if (!message.empty() && callbacks_.OnMessage) callbacks_.OnMessage(model::MessageEvent{id_, std::string(message)});

  // The path is of no use to anyone without a destination callback, and an
  // empty text has no non-empty group.
  if (!message.empty() && callbacks_.OnDestination && parser_.HasDestination()) {
    std::string path = parser_.ParseDestination(message);
    if (!path.empty()) callbacks_.OnDestination(id_, path);
  }

  ParseResult result = parser_.Parse(line, state_);

  if (!result.Error.empty()) {
    std::string err_buf;
    last_error_ = std::string(base::TrimSpace(StripBackspaces(result.Error, err_buf)));
    logger::Warn("Parse error in download output", {logger::String("id", id_), logger::String("error", last_error_)});
  }

  if (result.Event == kEventReady) {
    // A match of the start pattern returns the event without setting the flag, so it is set here;
    // otherwise the next start line would report ready again.
    state_.Ready = true;
    logger::Info("Download ready", {logger::String("id", id_), logger::Bool("isLive", state_.IsLive)});
    if (callbacks_.OnReady) {
      callbacks_.OnReady(model::ProgressEvent{id_, std::string(model::kProgressEventReady), 0, "", state_.IsLive});
    }
  }

  if (state_.Ready && (state_.Percent > 0 || !state_.Speed.empty()) && callbacks_.OnProgress &&
      tracker_.ShouldUpdate(id_)) {
    logger::Debug("Download progress", {logger::String("id", id_), logger::Float("percent", state_.Percent),
                                        logger::String("speed", state_.Speed)});
    callbacks_.OnProgress(model::ProgressEvent{id_, std::string(model::kProgressEventProgress), state_.Percent,
                                               state_.Speed, state_.IsLive});
    tracker_.Update(id_);
  }
}

}  // namespace quillon::parser
