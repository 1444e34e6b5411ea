/*
 * Feeds console lines to a handler and compares the callbacks it makes, kept as text records in
 * call order. Each test builds a parser from a few patterns, and the patterns left out are empty
 * and match nothing. Time comes from a variable that the tests move forward by hand, so the 50 ms
 * throttle can be checked without sleeping.
 */
#include "internal/pkg/downloader/parser/line_handler.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillon::parser {
namespace {

using namespace std::chrono_literals;

// Everything the callbacks saw, in order, as short text records.
struct Recorder {
  std::vector<std::string> events;

  // The callbacks capture this, so the recorder has to outlive any handler that holds them.
  model::Callbacks Callbacks() {
    model::Callbacks cb;
    cb.OnMessage = [this](const model::MessageEvent& e) { events.push_back("message " + e.ID + " " + e.Message); };
    cb.OnDestination = [this](const model::TaskID& id, const std::string& p) {
      events.push_back("destination " + id + " " + p);
    };
    cb.OnReady = [this](const model::ProgressEvent& e) {
      events.push_back("ready " + e.ID + " " + e.Type + " " + std::to_string(int(e.Percent)) + " [" + e.Speed + "] " +
                       (e.IsLive ? "live" : "vod"));
    };
    cb.OnProgress = [this](const model::ProgressEvent& e) {
      events.push_back("progress " + e.ID + " " + e.Type + " " + std::to_string(int(e.Percent)) + " [" + e.Speed +
                       "] " + (e.IsLive ? "live" : "vod"));
    };
    return cb;
  }
  // The records of one kind.
  std::vector<std::string> Of(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.rfind(kind + " ", 0) == 0) out.push_back(e);
    }
    return out;
  }
};

class LineHandlerTest : public testing::Test {
 protected:
  LineParser Parser(schema::ConsoleReg reg) {
    auto p = NewLineParser(reg);
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }
  ProgressTracker::Clock::time_point now_{};
  ProgressTracker tracker_{50ms, [this] { return now_; }};
  Recorder rec_;
};

// The parser reports ready from the first numbers, here 12 and "1MB/s", and the same call goes on
// to progress. The ready record still shows 0 and an empty speed because the handler sends it with
// those fixed values.
TEST_F(LineHandlerTest, WithoutStartPatternFirstPercentSendsReadyThenProgress) {
  LineParser p = Parser({.Percent = R"((\d+)%)", .Speed = R"(at (\S+))"});
  LineHandler h("t1", p, rec_.Callbacks(), tracker_);
  h.HandleLine("12% at 1MB/s\r\n");
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"message t1 12% at 1MB/s", "ready t1 ready 0 [] vod",
                                                   "progress t1 progress 12 [1MB/s] vod"}));
}

TEST_F(LineHandlerTest, NoProgressBetweenStartAndFirstNumbers) {
  LineParser p = Parser({.Percent = R"((\d+)%)", .Start = "^Start", .IsLive = "LIVE"});
  LineHandler h("t1", p, rec_.Callbacks(), tracker_);
  // The live pattern is tried before the start pattern, so the ready event already says live.
  h.HandleLine("Start LIVE");
  h.HandleLine("waiting for data");
  // Moves past the throttle, so the missing progress is due to percent 0 and an empty speed, not
  // to timing.
  now_ += 100ms;
  h.HandleLine("still waiting");
  EXPECT_EQ(rec_.Of("ready"), (std::vector<std::string>{"ready t1 ready 0 [] live"}));
  EXPECT_TRUE(rec_.Of("progress").empty());
  h.HandleLine("5%");
  EXPECT_EQ(rec_.Of("progress"), (std::vector<std::string>{"progress t1 progress 5 [] live"}));
}

TEST_F(LineHandlerTest, ProgressIsThrottledAndResentOnLaterLines) {
  LineParser p = Parser({.Percent = R"((\d+)%)", .Error = "ERROR"});
  LineHandler h("t1", p, rec_.Callbacks(), tracker_);
  h.HandleLine("10%");
  now_ += 10ms;
  // Only 10 ms after the first send, so 20 is stored but not sent; the log line at 70 ms sends it.
  h.HandleLine("20%");
  EXPECT_EQ(rec_.Of("progress"), (std::vector<std::string>{"progress t1 progress 10 [] vod"}));
  now_ += 60ms;
  h.HandleLine("a log line");  // resends the state read from the 20% line
  now_ += 60ms;
  // An error line ends parsing before the percent is read, so 90 is not stored, yet at 130 ms the
  // handler sends the stored 20 again.
  h.HandleLine("ERROR: 90% not read");
  EXPECT_EQ(rec_.Of("progress"),
            (std::vector<std::string>{"progress t1 progress 10 [] vod", "progress t1 progress 20 [] vod",
                                      "progress t1 progress 20 [] vod"}));
  EXPECT_EQ(rec_.Of("ready").size(), 1u);
}

TEST_F(LineHandlerTest, MessagesDestinationsAndErrors) {
  LineParser p = Parser({.Error = R"(^\s*ERR)", .Destination = R"(Saving to: '([^']+)')"});
  LineHandler h("t9", p, rec_.Callbacks(), tracker_);
  h.HandleLine("  \x1b[1mSaving to: 'out.bin'\x1b[0m\r\r\n");
  h.HandleLine("ab\bc\b\b  ");
  h.HandleLine(" \t \r\n");
  h.HandleLine("\r");
  // Parse sees the leading blank, which is why the error pattern allows for it. Dropping the
  // backspaces deletes no letters, so the text becomes "ERR firstsecond".
  h.HandleLine(" ERR first\b\b\b\b\bsecond ");
  h.HandleLine("ERR   disk full \x1b[0m");
  // Messages keep colour sequences but lose backspaces and outer blanks;
  // blank lines send nothing.
  EXPECT_EQ(rec_.events, (std::vector<std::string>{
                             "message t9 \x1b[1mSaving to: 'out.bin'\x1b[0m",
                             "destination t9 out.bin",
                             "message t9 abc",
                             "message t9 ERR firstsecond",
                             "message t9 ERR   disk full \x1b[0m",
                         }));
  EXPECT_EQ(h.LastOutputError(), "ERR   disk full") << "a later error line replaces the earlier";
}

TEST_F(LineHandlerTest, UnsetCallbacksAreSkipped) {
  LineParser p = Parser({.Percent = R"((\d+)%)", .Destination = "to (.+)"});
  LineHandler h("t1", p, model::Callbacks{}, tracker_);
  // The parser fills the state whether or not callbacks are set, so the result can be read from
  // State.
  h.HandleLine("50% to /x");
  EXPECT_TRUE(h.State().Ready);
  EXPECT_DOUBLE_EQ(h.State().Percent, 50);
}

}  // namespace
}  // namespace quillon::parser
