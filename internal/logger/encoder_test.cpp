/*
 * Checks both renderings of an entry byte for byte, along with the time, level and caller helpers
 * they use. The tests share one fixed instant from Sample(), and those that print a time choose a
 * zone first, so results do not depend on the machine's clock or zone. Test entries only borrow
 * their message and fields, which therefore live in the test body.
 */
#include "internal/logger/encoder.h"

#include <gtest/gtest.h>

#include "internal/logger/test_support.h"

namespace quillon::logger {
namespace {

using std::chrono::milliseconds;

// 2025-03-01T06:05:09.123Z
TimePoint Sample() {
  // Built from UTC calendar parts, so the instant is the same whatever zone a test sets.
  return std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(6) + std::chrono::minutes(5) +
         std::chrono::seconds(9) + milliseconds(123);
}

TEST(EncoderTest, TimeIsLocalWithMillisecondsAndNumericZone) {
  struct Case {
    const char* tz;
    std::string time;
    std::string date;
  };
  // POSIX zone strings count westward, so "XST-8" is eight hours ahead of UTC and "YST+9:30" is
  // behind it. For the last case 06:05 less 9:30 is 20:35 on the previous day, which moves the
  // date as well as the time.
  const Case cases[] = {
      {"XST-8", "2025-03-01T14:05:09.123+0800", "2025-03-01"},
      {"UTC0", "2025-03-01T06:05:09.123+0000", "2025-03-01"},
      {"YST+9:30", "2025-02-28T20:35:09.123-0930", "2025-02-28"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    testing::SetZone(c.tz);
    EXPECT_EQ(FormatTime(Sample()), c.time);
    EXPECT_EQ(LocalDate(Sample()), c.date);
  }
}

TEST(EncoderTest, OnlyExactLowerCaseLevelNamesAreRecognised) {
  // "fatal" also reads as info: LevelName can write that level, but ParseLevel does not accept it.
  const std::pair<std::string, Level> cases[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},   {"warn", Level::kWarn},    {"error", Level::kError},
      {"WARN", Level::kInfo},   {"Debug", Level::kInfo},  {"warning", Level::kInfo}, {"fatal", Level::kInfo},
      {"", Level::kInfo},       {" error", Level::kInfo},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(ParseLevel(text), level) << text;
}

TEST(EncoderTest, CallerIsLastDirectoryFileAndLine) {
  auto here = std::source_location::current();
  // Takes the line from here itself, so edits above this test cannot break it.
  EXPECT_EQ(ShortCaller(here), "logger/encoder_test.cpp:" + std::to_string(here.line()));
}

TEST(EncoderTest, JSONLineKeepsKeyOrderAndFieldOrder) {
  testing::SetZone("XST-8");
  // Covers the value kinds whose form is easy to change by accident: Err writes under the key
  // "error", and a Duration of 1500 ms appears as the number 1.5, in seconds.
  const Field fields[] = {String("id", "t1"), Int("code", 10005), Err(base::Error::New("boom")),
                          Duration("took", std::chrono::milliseconds(1500)), Bool("live", false)};
  Entry e{Level::kWarn, Sample(), "server/main.cpp:12", "Failed \"x\"\tnow", fields};
  EXPECT_EQ(EncodeJSON(e),
            "{\"level\":\"WARN\",\"time\":\"2025-03-01T14:05:09.123+0800\",\"caller\":\"server/main.cpp:12\","
            "\"msg\":\"Failed \\\"x\\\"\\tnow\",\"id\":\"t1\",\"code\":10005,\"error\":\"boom\",\"took\":1.5,"
            "\"live\":false}\n");
}

TEST(EncoderTest, InvalidUTF8DoesNotCostTheEntry) {
  testing::SetZone("UTC0");
  // 0xff never occurs in UTF-8, and the 0xc3 in the message starts a two-byte character that is
  // cut short. Each is replaced by U+FFFD, the bytes ef bf bd.
  const Field fields[] = {String("path", "a\xff")};
  Entry e{Level::kInfo, Sample(), "a/b.cpp:1", "bad \xc3", fields};
  std::string line = EncodeJSON(e);
  // Parsing throws on malformed JSON, so this also shows that the whole line is still readable.
  auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["msg"], "bad \xef\xbf\xbd");
  EXPECT_EQ(parsed["path"], "a\xef\xbf\xbd");
}

TEST(EncoderTest, ConsoleLineIsTabSeparatedWithColouredLevel) {
  testing::SetZone("XST-8");
  const Field fields[] = {String("id", "t1"), Int("n", 2)};
  struct Case {
    Level level;
    std::span<const Field> fields;
    std::string line;
  };
  // Entries without fields end right after the message, with no extra tab and no empty braces.
  // Error and fatal share one colour and differ only in the name.
  const Case cases[] = {
      {Level::kDebug, {}, "2025-03-01T14:05:09.123+0800\t\x1b[35mDEBUG\x1b[0m\ta/b.cpp:7\thello\n"},
      {Level::kInfo, fields,
       "2025-03-01T14:05:09.123+0800\t\x1b[34mINFO\x1b[0m\ta/b.cpp:7\thello\t{\"id\":\"t1\",\"n\":2}\n"},
      {Level::kWarn, {}, "2025-03-01T14:05:09.123+0800\t\x1b[33mWARN\x1b[0m\ta/b.cpp:7\thello\n"},
      {Level::kError, {}, "2025-03-01T14:05:09.123+0800\t\x1b[31mERROR\x1b[0m\ta/b.cpp:7\thello\n"},
      {Level::kFatal, {}, "2025-03-01T14:05:09.123+0800\t\x1b[31mFATAL\x1b[0m\ta/b.cpp:7\thello\n"},
  };
  for (const Case& c : cases) {
    Entry e{c.level, Sample(), "a/b.cpp:7", "hello", c.fields};
    EXPECT_EQ(EncodeConsole(e), c.line);
  }
}

}  // namespace
}  // namespace quillon::logger
