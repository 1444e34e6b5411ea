// A point in time as the stored records keep it: local date-time text in the
// database, a string of Unix milliseconds in JSON.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::dbx {

class Timestamp {
 public:
  // Unix seconds of 0001-01-01 00:00:00 UTC, the zero time.
  static constexpr int64_t kZeroUnix = -62135596800;

  // The zero time.
  constexpr Timestamp() = default;

  static Timestamp Now();
  // nsec may lie outside [0, 1e9); it is carried into the seconds.
  static Timestamp FromUnix(int64_t sec, int64_t nsec = 0);
  static Timestamp FromUnixMilli(int64_t ms);
  static Timestamp FromTimePoint(std::chrono::system_clock::time_point tp);

  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Milliseconds since 1970-01-01 UTC, rounded towards the past.
  int64_t UnixMilli() const;
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // The stored text in the local time zone, e.g.
  // "2025-03-01 14:05:09.123456789+08:00" (fraction without trailing zeros,
  // left out when zero).
  std::string Format() const;

  // Reads stored text in one of three layouts, tried in order:
  //   "YYYY-MM-DD HH:MM:SS[.frac]±hh:mm"
  //   "YYYY-MM-DDTHH:MM:SS[.frac]" then "Z" or "±hh:mm"
  //   "YYYY-MM-DD HH:MM:SS[.frac]" (read as UTC)
  // Nothing when the text fits none of them.
  static std::optional<Timestamp> Parse(std::string_view text);
  // Parse, giving the zero time for text that fits no layout.
  static Timestamp ParseOrZero(std::string_view text);

  // The JSON form: the decimal text of UnixMilli ("-62135596800000" for the
  // zero time).
  std::string JsonText() const;

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// JSON hooks for nlohmann: a timestamp is written as its JSON text and
// decoding leaves the field as it was.
template <class BasicJson>
void to_json(BasicJson& j, const Timestamp& t) {
  j = t.JsonText();
}
template <class BasicJson>
void from_json(const BasicJson&, Timestamp&) {}

}  // namespace quillon::dbx
