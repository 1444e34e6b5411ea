#include "player/internal/http/static_files.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "common/base/strings.h"
#include "player/internal/http/http_date.h"

namespace quillon::player::http {
namespace {

constexpr std::string_view kInvalidRange = "invalid range";
constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

std::optional<int64_t> ParseDigits(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

RangeRequest Malformed() { return {RangeRequest::Kind::kMalformed, {}, std::string(kInvalidRange)}; }

// True when the set is too costly to answer piecewise.
bool Abusive(const std::vector<ByteRange>& ranges, int64_t size) {
  if (ranges.size() > kMaxRanges) return true;
  int64_t total = 0;
  for (const ByteRange& r : ranges) {
    total += r.length;
    if (total > size) return true;
  }
  std::vector<ByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  int overlaps = 0;
  int64_t reach = -1;  // end (exclusive) of the furthest range seen so far
  for (const ByteRange& r : sorted) {
    if (r.start < reach) ++overlaps;
    reach = std::max(reach, r.start + r.length);
  }
  return overlaps > 1;
}

// "If" headers that name entity tags: "*" or a list of tags.
bool IsStar(std::string_view header) { return base::TrimSpace(header) == "*"; }

std::optional<std::time_t> HeaderDate(std::string_view header) {
  if (base::TrimSpace(header).empty()) return std::nullopt;
  return ParseHttpDate(base::TrimSpace(header));
}

bool IsGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

std::string EscapeHref(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // "a:b" would read as a URL scheme.
  size_t colon = out.find(':');
  if (colon != std::string::npos && colon < out.find('/')) out.insert(0, "./");
  return out;
}

std::string EscapeHtml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string ByteRange::ContentRange(int64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
}

RangeRequest ParseRangeHeader(std::string_view header, int64_t size) {
  if (header.empty()) return {};
  if (!header.starts_with("bytes=")) return Malformed();
  std::vector<ByteRange> ranges;
  bool no_overlap = false;
  for (const std::string& piece : base::Split(header.substr(6), ",")) {
    std::string_view spec = base::Trim(piece, " \t");
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return Malformed();
    std::string_view first = base::Trim(spec.substr(0, dash), " \t");
    std::string_view last = base::Trim(spec.substr(dash + 1), " \t");
    ByteRange r;
    if (first.empty()) {
      // "-N": the last N bytes.
      std::optional<int64_t> n = ParseDigits(last);
      if (!n) return Malformed();
      if (*n == 0 || size == 0) {
        no_overlap = true;
        continue;
      }
      r.start = size - std::min(*n, size);
      r.length = size - r.start;
    } else {
      std::optional<int64_t> start = ParseDigits(first);
      if (!start) return Malformed();
      if (*start >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *start;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        std::optional<int64_t> end = ParseDigits(last);
        if (!end || *end < r.start) return Malformed();
        r.length = std::min(*end, size - 1) - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  if (ranges.empty()) {
    if (no_overlap) return {RangeRequest::Kind::kUnsatisfiable, {}, std::string(kNoOverlap)};
    return {};
  }
  if (Abusive(ranges, size)) return {};
  return {RangeRequest::Kind::kPartial, std::move(ranges), ""};
}

ConditionOutcome EvaluateConditions(const Conditions& c, std::optional<std::time_t> modified) {
  using Kind = ConditionOutcome::Kind;
  ConditionOutcome out;

  // If-Match wins over If-Unmodified-Since when both are sent.
  if (!base::TrimSpace(c.if_match).empty()) {
    if (!IsStar(c.if_match)) return {Kind::kPreconditionFailed, false};
  } else if (auto since = HeaderDate(c.if_unmodified_since); since && modified && *modified > *since) {
    return {Kind::kPreconditionFailed, false};
  }

  if (!base::TrimSpace(c.if_none_match).empty()) {
    if (IsStar(c.if_none_match)) {
      return {IsGetOrHead(c.method) ? Kind::kNotModified : Kind::kPreconditionFailed, false};
    }
  } else if (IsGetOrHead(c.method)) {
    if (auto since = HeaderDate(c.if_modified_since); since && modified && *modified <= *since) {
      return {Kind::kNotModified, false};
    }
  }

  if (IsGetOrHead(c.method) && !base::TrimSpace(c.if_range).empty()) {
    std::string_view value = base::TrimSpace(c.if_range);
    if (value.starts_with('"') || value.starts_with("W/")) {
      out.honour_range = false;  // no entity tag to match
    } else {
      std::optional<std::time_t> date = ParseHttpDate(value);
      out.honour_range = date && modified && *date == *modified;
    }
  }
  return out;
}

MultipartPlan PlanMultipart(const std::vector<ByteRange>& ranges, int64_t size, std::string_view part_type,
                            std::string_view boundary) {
  MultipartPlan plan;
  plan.content_type = "multipart/byteranges; boundary=" + std::string(boundary);
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::string head = (i == 0 ? "--" : "\r\n--") + std::string(boundary) + "\r\n";
    head += "Content-Range: " + ranges[i].ContentRange(size) + "\r\n";
    if (!part_type.empty()) head += "Content-Type: " + std::string(part_type) + "\r\n";
    head += "\r\n";
    plan.content_length += static_cast<int64_t>(head.size()) + ranges[i].length;
    plan.part_headers.push_back(std::move(head));
  }
  plan.closing = "\r\n--" + std::string(boundary) + "--\r\n";
  plan.content_length += static_cast<int64_t>(plan.closing.size());
  return plan;
}

std::string NewBoundary() {
  unsigned char bytes[30];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string DirectoryListingHtml(std::vector<DirEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::string html = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const DirEntry& e : entries) {
    std::string name = e.is_dir ? e.name + "/" : e.name;
    html += "<a href=\"" + EscapeHtml(EscapeHref(name)) + "\">" + EscapeHtml(name) + "</a>\n";
  }
  html += "</pre>\n";
  return html;
}

}  // namespace quillon::player::http
