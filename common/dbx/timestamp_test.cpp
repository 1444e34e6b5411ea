/*
 * Checks the timestamp's text form, parser, JSON form and arithmetic, mostly through tables of
 * cases around one sample instant. Tests that depend on local time switch the process time zone
 * through a scoped guard, which puts the former setting back. The round-trip test ties formatting
 * and parsing together across several zones.
 */
#include "common/dbx/timestamp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

namespace quillon::dbx {
namespace {

// Sets the process time zone for one test (POSIX TZ strings need no tzdata).
class ScopedZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
  // then makes the C library take up the new zone.
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An empty old_ means TZ was not set at all, so it is removed again instead of being set to an
  // empty string.
  ~ScopedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2025-03-01 06:05:09 UTC
constexpr int64_t kSample = 1740809109;

// POSIX zone strings count hours west of UTC, so "CST-8" is written as +08:00 and "NST3:30" as
// -03:30.
TEST(TimestampFormat, LocalZoneTrimmedFractionAndOffset) {
  struct Case {
    const char* zone;
    int64_t nsec;
    std::string text;
  };
  const Case cases[] = {
      {"CST-8", 123456789, "2025-03-01 14:05:09.123456789+08:00"},
      {"CST-8", 120000000, "2025-03-01 14:05:09.12+08:00"},
      {"CST-8", 0, "2025-03-01 14:05:09+08:00"},
      {"UTC0", 5000, "2025-03-01 06:05:09.000005+00:00"},
      {"EST5", 0, "2025-03-01 01:05:09-05:00"},
      {"NST3:30", 1, "2025-03-01 02:35:09.000000001-03:30"},
      {"IST-5:30", 0, "2025-03-01 11:35:09+05:30"},
  };
  for (const auto& c : cases) {
    // Lives for one case, so each zone is undone before the next is set.
    ScopedZone zone(c.zone);
    EXPECT_EQ(Timestamp::FromUnix(kSample, c.nsec).Format(), c.text) << c.zone;
  }
}

TEST(TimestampParse, ThreeLayoutsWithOptionalFraction) {
  ScopedZone zone("CST-8");  // the reader's zone must not matter
  struct Case {
    std::string text;
    int64_t sec;
    int32_t nsec;
  };
  const Case cases[] = {
      {"2025-03-01 14:05:09.123456789+08:00", kSample, 123456789},
      {"2025-03-01 14:05:09+08:00", kSample, 0},
      {"2025-03-01 01:05:09.5-05:00", kSample, 500000000},
      {"2025-03-01T06:05:09Z", kSample, 0},
      {"2025-03-01T06:05:09.25Z", kSample, 250000000},
      {"2025-03-01T11:35:09+05:30", kSample, 0},
      {"2025-03-01 06:05:09", kSample, 0},  // no zone: UTC
      {"2025-03-01 06:05:09.000001", kSample, 1000},
      {"2025-03-01 06:05:09.1234567891", kSample, 123456789},  // beyond nanoseconds: dropped
      {"0001-01-01 00:00:00+00:00", Timestamp::kZeroUnix, 0},
  };
  for (const auto& c : cases) {
    auto t = Timestamp::Parse(c.text);
    // Stops the test here, as the lines below dereference t.
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->Unix(), c.sec) << c.text;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.text;
  }
}

// Several cases are near misses: "Z" is accepted only after the "T" form, the "T" form needs a
// zone, an offset needs its colon, and hour 24 is out of range.
TEST(TimestampParse, TextThatFitsNoLayoutIsTheZeroTime) {
  for (const char* text :
       {"", "yesterday", "2025-03-01", "2025-03-01T06:05:09", "2025-03-01 06:05:09Z", "2025-03-01 06:05:09 +08:00",
        "2025-13-01 06:05:09", "2025-02-30 06:05:09", "2025-03-01 24:00:00", "2025-03-01 06:05:09+0800",
        "2025-03-01 06:05:09.+08:00", "2025-03-01 06:05:09+08:00trailing", "1740809109"}) {
    EXPECT_FALSE(Timestamp::Parse(text)) << text;
    EXPECT_TRUE(Timestamp::ParseOrZero(text).IsZero()) << text;
  }
}

TEST(TimestampFormat, RoundTripsThroughTheStoredText) {
  for (const char* zone : {"UTC0", "CST-8", "EST5EDT,M3.2.0,M11.1.0", "NST3:30"}) {
    ScopedZone z(zone);
    // The edge cases are the zero time, which falls in year 0000 west of UTC, the last nanosecond
    // before 1970, and 1710054000, the instant at which the EST5EDT rule moves clocks forward in
    // March 2024.
    for (const Timestamp t : {Timestamp(), Timestamp::FromUnix(kSample, 7), Timestamp::FromUnix(-1, 999999999),
                              Timestamp::FromUnix(1710054000), Timestamp::Now()}) {
      auto back = Timestamp::Parse(t.Format());
      ASSERT_TRUE(back) << zone << " " << t.Format();
      EXPECT_EQ(*back, t) << zone << " " << t.Format();
    }
  }
}

// Digits below a millisecond are cut: 123456789 ns adds 123. Half a second before 1970 is second
// -1 plus 500 ms, hence "-500".
TEST(TimestampJson, UnixMillisecondsAsAString) {
  struct Case {
    Timestamp t;
    std::string json;
  };
  const Case cases[] = {
      {Timestamp(), "-62135596800000"},
      {Timestamp::FromUnix(0), "0"},
      {Timestamp::FromUnix(kSample, 123456789), "1740809109123"},
      {Timestamp::FromUnix(-1, 500000000), "-500"},  // rounded towards the past
      {Timestamp::FromUnixMilli(-1), "-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.JsonText(), c.json);
    // This conversion goes through the to_json hook, so it covers the hook as well as JsonText.
    nlohmann::ordered_json j = c.t;
    EXPECT_EQ(j, nlohmann::ordered_json(c.json));
  }
}

TEST(TimestampJson, DecodingLeavesTheValueUnchanged) {
  const Timestamp before = Timestamp::FromUnix(kSample);
  for (const char* text : {R"("1700000000000")", "1700000000000", "null", R"({"a":1})"}) {
    // Starts from a known value, because the from_json hook writes nothing, whatever the JSON
    // type.
    Timestamp t = before;
    nlohmann::json::parse(text).get_to(t);
    EXPECT_EQ(t, before) << text;
  }
}

TEST(Timestamp, NanosecondCarryAndOrder) {
  EXPECT_EQ(Timestamp::FromUnix(10, -1), Timestamp::FromUnix(9, 999999999));
  // 2.5e9 nanoseconds carry 2 seconds and leave 500000000.
  EXPECT_EQ(Timestamp::FromUnix(10, 2'500'000'000), Timestamp::FromUnix(12, 500000000));
  EXPECT_LT(Timestamp(), Timestamp::FromUnix(0));
  // Seconds are compared first, and nanoseconds decide between equal seconds.
  EXPECT_LT(Timestamp::FromUnix(5, 1), Timestamp::FromUnix(5, 2));
  EXPECT_TRUE(Timestamp().IsZero());
  EXPECT_FALSE(Timestamp::FromUnix(0).IsZero());
}

}  // namespace
}  // namespace quillon::dbx
