/*
 * Answers a request for a path on disk with a file, a directory listing, a redirect or an error.
 * ServeFile opens the path and picks the branch; ServeContent then settles content type,
 * conditional headers and byte ranges, in that order, before the status goes out and CopyRange
 * streams the data. Range parsing, condition checks and multipart planning work on plain values
 * and touch neither disk nor connection. Metadata, sniffing and file bytes come from one
 * descriptor, so they describe the same file even if the path is replaced meanwhile.
 */
#include "player/internal/http/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "common/base/strings.h"
#include "player/internal/http/http_date.h"
#include "player/internal/mediatype/media_types.h"
#include "player/internal/mediatype/sniff.h"

namespace quillon::player::http {
namespace {

constexpr std::string_view kInvalidRange = "invalid range";
constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

// The digit check comes first because from_chars would accept a leading minus. A number too large
// for int64_t yields nothing, which ParseRangeHeader reports as malformed.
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
  // In start order, a range overlaps an earlier one exactly when it starts before reach. For
  // 0-9,5-14,8-20 reach goes 10, 15, 21, so the second and third both count and the set is
  // refused; 0-9,5-14 counts one and passes.
  for (const ByteRange& r : sorted) {
    if (r.start < reach) ++overlaps;
    reach = std::max(reach, r.start + r.length);
  }
  return overlaps > 1;
}

// "If" headers that name entity tags: "*" or a list of tags.
bool IsStar(std::string_view header) { return base::TrimSpace(header) == "*"; }

// An absent header and an unparsable date give the same empty result, so callers treat a bad date
// as if it had not been sent.
std::optional<std::time_t> HeaderDate(std::string_view header) {
  if (base::TrimSpace(header).empty()) return std::nullopt;
  return ParseHttpDate(base::TrimSpace(header));
}

bool IsGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Encodes a name for use as a relative link. The slash stays, while ? and # are encoded because
// they would end the path. Since & is kept, the result still needs EscapeHtml inside an attribute.
std::string EscapeHref(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up; a signed char could give
  // a negative index.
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
  // With no slash, find returns npos, which is larger than any colon position, so "c:d.mp4"
  // becomes "./c:d.mp4". In "a/b:c" the slash comes first and nothing is added.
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

// The printed end is inclusive, so length must be at least 1: start 900 and length 100 give
// 900-999.
std::string ByteRange::ContentRange(int64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
}

// A spec found malformed rejects the whole header at once, while one that starts past the end is
// only dropped, so 0-1,1000-2000 on 1000 bytes leaves one range. Every range returned has at least
// one byte and ends within size, which ContentRange and CopyRange rely on.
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
      // The cap keeps start from going negative: -5000 on 1000 bytes starts at 0 and covers all
      // 1000.
      r.start = size - std::min(*n, size);
      r.length = size - r.start;
    } else {
      std::optional<int64_t> start = ParseDigits(first);
      if (!start) return Malformed();
      // True for every start when the file is empty, so size - 1 below is never negative.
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
        // The requested end is inclusive and may lie past the file: 990-2000 on 1000 bytes gives
        // min(2000, 999) - 990 + 1 = 10.
        r.length = std::min(*end, size - 1) - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  // A dropped range matters only when no usable one is left. A header with nothing but empty
  // specs, such as "bytes=,", counts as no Range at all.
  if (ranges.empty()) {
    if (no_overlap) return {RangeRequest::Kind::kUnsatisfiable, {}, std::string(kNoOverlap)};
    return {};
  }
  if (Abusive(ranges, size)) return {};
  return {RangeRequest::Kind::kPartial, std::move(ranges), ""};
}

// Works in stages: whether the request may proceed, then whether the client's copy is still
// current, and last If-Range, which changes only honour_range. Callers must look at kind first,
// since honour_range has a meaning only for kServe.
ConditionOutcome EvaluateConditions(const Conditions& c, std::optional<std::time_t> modified) {
  using Kind = ConditionOutcome::Kind;
  ConditionOutcome out;

  // If-Match wins over If-Unmodified-Since when both are sent.
  if (!base::TrimSpace(c.if_match).empty()) {
    if (!IsStar(c.if_match)) return {Kind::kPreconditionFailed, false};
  } else if (auto since = HeaderDate(c.if_unmodified_since); since && modified && *modified > *since) {
    return {Kind::kPreconditionFailed, false};
  }

  // Any If-None-Match, even a tag that cannot match, keeps If-Modified-Since from being read.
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
      // Equality, not <=, because the client joins the new bytes to a part it already holds, and
      // both must come from the same state of the file. An unparsable date or an unknown time also
      // turns ranges off.
      out.honour_range = date && modified && *date == *modified;
    }
  }
  return out;
}

// Builds all the framing up front, so the exact Content-Length is known before the first byte is
// sent. The caller must then stream the same ranges in the same order.
MultipartPlan PlanMultipart(const std::vector<ByteRange>& ranges, int64_t size, std::string_view part_type,
                            std::string_view boundary) {
  MultipartPlan plan;
  plan.content_type = "multipart/byteranges; boundary=" + std::string(boundary);
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The line break before a later delimiter ends the previous part's data; the first part has
    // nothing to end.
    std::string head = (i == 0 ? "--" : "\r\n--") + std::string(boundary) + "\r\n";
    head += "Content-Range: " + ranges[i].ContentRange(size) + "\r\n";
    if (!part_type.empty()) head += "Content-Type: " + std::string(part_type) + "\r\n";
    head += "\r\n";
    // With boundary BOUND, type video/mp4 and the ranges 0-1 and 7-9 of 10 bytes, this adds 65 + 2
    // and 67 + 3; the 13 bytes of closing then make 150.
    plan.content_length += static_cast<int64_t>(head.size()) + ranges[i].length;
    plan.part_headers.push_back(std::move(head));
  }
  plan.closing = "\r\n--" + std::string(boundary) + "--\r\n";
  plan.content_length += static_cast<int64_t>(plan.closing.size());
  return plan;
}

std::string NewBoundary() {
  unsigned char bytes[30];
  // If OpenSSL cannot supply the bytes, each one is taken from the low bits of a random_device
  // draw instead.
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
  // Names compare by byte, so capitals come before small letters, and the slash of a directory is
  // added only afterwards and does not affect the order.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::string html = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const DirEntry& e : entries) {
    std::string name = e.is_dir ? e.name + "/" : e.name;
    // The order of the two escapes matters: percent-encoding works on the raw name, and HTML
    // escaping then handles the & it left in place.
    html += "<a href=\"" + EscapeHtml(EscapeHref(name)) + "\">" + EscapeHtml(name) + "</a>\n";
  }
  html += "</pre>\n";
  return html;
}

}  // namespace quillon::player::http

// ---- serving ------------------------------------------------------------------

namespace quillon::player::http {
namespace {

// Bytes read from disk per write: large enough for full-speed streaming,
// small enough that memory stays flat whatever the file size.
constexpr size_t kCopyChunk = 256 * 1024;

// Owns one descriptor and closes it on every way out of the scope. A negative value from a failed
// open may be held and is not closed. Copying is deleted because two owners would close the same
// number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void ErrorText(httpx::ResponseWriter& w, int status, std::string_view text) {
  // A length set earlier would describe other content than this text. Header changes have to come
  // before WriteHeader.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

void ErrorForErrno(httpx::ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR) return ErrorText(w, 404, "404 page not found");
  if (err == EACCES || err == EPERM) return ErrorText(w, 403, "403 Forbidden");
  ErrorText(w, 500, "500 Internal Server Error");
}

// The target must already be escaped, since a ? in a name would merge with the query appended
// here. It is relative, so the client resolves it against the URL it asked for.
void LocalRedirect(httpx::Request& req, httpx::ResponseWriter& w, std::string target) {
  if (!req.RawQuery().empty()) target += "?" + std::string(req.RawQuery());
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

// Trailing slashes go first, so "/a/b/" gives "b" and not an empty name. The root "/" does give an
// empty one.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::time_t> ModTime(const struct stat& st) {
  // An unknown or epoch time says nothing about changes.
  if (st.st_mtime <= 0) return std::nullopt;
  return st.st_mtime;
}

Conditions ConditionsOf(const httpx::Request& req) {
  const httpx::Headers& h = req.Header();
  return {req.Method(), h.Get("If-Match"), h.Get("If-Unmodified-Since"), h.Get("If-None-Match"),
          h.Get("If-Modified-Since"), h.Get("If-Range")};
}

// ServeContent has already set Content-Type when it gets here, but a 304 has no body to describe.
// A Last-Modified set earlier stays.
void WriteNotModified(httpx::ResponseWriter& w) {
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Encoding");
  w.WriteHeader(304);
}

// Sends length bytes from offset; false when reading or sending fails.
bool CopyRange(int fd, int64_t offset, int64_t length, httpx::ResponseWriter& w, std::vector<char>& buf) {
  // Reading at an explicit offset leaves the descriptor's own position out of play. With full
  // reads, 600 KiB through a 256 KiB buffer goes out as 256, 256 and 88; a short read just
  // advances by n. An empty buf would make want 0 and end in false.
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the file shrank or cannot be read: the answer is cut short
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
    offset += n;
    length -= n;
  }
  return true;
}

// Asks the caller's function, then the extension table, then the file's first bytes. Only a read
// error sets failed; an empty file is sniffed as empty data.
std::string ContentTypeFor(int fd, std::string_view name, const ServeFileOptions& options, bool& failed) {
  std::string type;
  if (options.content_type) type = options.content_type(name);
  if (type.empty()) type = mediatype::MediaTypeTable::System().TypeByExtension(mediatype::ExtensionOf(name));
  if (!type.empty()) return type;
  char head[mediatype::kSniffLength];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 0) {
    failed = true;
    return {};
  }
  return mediatype::SniffContentType(std::string_view(head, static_cast<size_t>(n)));
}

void ServeContent(httpx::Request& req, httpx::ResponseWriter& w, int fd, const struct stat& st, std::string_view name,
                  const ServeFileOptions& options) {
  const int64_t size = st.st_size;
  if (w.Header().Get("Content-Type").empty()) {
    bool failed = false;
    std::string type = ContentTypeFor(fd, name, options, failed);
    if (failed) return ErrorText(w, 500, "500 Internal Server Error");
    w.Header().Set("Content-Type", type);
  }
  std::optional<std::time_t> modified = ModTime(st);
  if (modified) w.Header().Set("Last-Modified", FormatHttpDate(*modified));

  // Conditions come before Range because they can end the request or switch ranges off.
  // Last-Modified is set by now, so a 304 carries it too.
  ConditionOutcome cond = EvaluateConditions(ConditionsOf(req), modified);
  if (cond.kind == ConditionOutcome::Kind::kNotModified) return WriteNotModified(w);
  if (cond.kind == ConditionOutcome::Kind::kPreconditionFailed) return w.WriteHeader(412);

  // An empty header parses as kWhole, so an If-Range that does not hold leads to the full file.
  RangeRequest range = ParseRangeHeader(cond.honour_range ? req.Header().Get("Range") : "", size);
  if (range.kind == RangeRequest::Kind::kUnsatisfiable) {
    w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    return ErrorText(w, 416, range.error);
  }
  if (range.kind == RangeRequest::Kind::kMalformed) return ErrorText(w, 416, range.error);

  w.Header().Set("Accept-Ranges", "bytes");
  const bool head = req.Method() == "HEAD";
  // HEAD returns before CopyRange in both branches below, so it needs no buffer.
  std::vector<char> buf(head ? 0 : kCopyChunk);

  if (range.ranges.size() > 1) {
    // Copied before Content-Type is replaced by the multipart type, because each part states the
    // file's own type.
    std::string part_type(w.Header().Get("Content-Type"));
    MultipartPlan plan = PlanMultipart(range.ranges, size, part_type, NewBoundary());
    w.Header().Set("Content-Type", plan.content_type);
    w.Header().Set("Content-Length", std::to_string(plan.content_length));
    w.WriteHeader(206);
    if (head) return;
    for (size_t i = 0; i < range.ranges.size(); ++i) {
      if (!w.Write(plan.part_headers[i])) return;
      if (!CopyRange(fd, range.ranges[i].start, range.ranges[i].length, w, buf)) return;
    }
    (void)w.Write(plan.closing);
    return;
  }

  ByteRange send{0, size};
  int status = 200;
  if (range.ranges.size() == 1) {
    send = range.ranges[0];
    status = 206;
    w.Header().Set("Content-Range", send.ContentRange(size));
  }
  if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(send.length));
  w.WriteHeader(status);
  if (head) return;
  // Status and headers are already out, so a failure here can only cut the body short.
  CopyRange(fd, send.start, send.length, w, buf);
}

// Of the conditional headers only If-Modified-Since is read here. It is compared with the
// directory's own time, which moves when entries are added, removed or renamed, not when a file's
// content changes.
void ServeDirectory(httpx::Request& req, httpx::ResponseWriter& w, int fd, const struct stat& st) {
  std::optional<std::time_t> modified = ModTime(st);
  if (IsGetOrHead(req.Method()) && modified) {
    if (auto since = HeaderDate(req.Header().Get("If-Modified-Since")); since && *modified <= *since) {
      return WriteNotModified(w);
    }
  }
  if (modified) w.Header().Set("Last-Modified", FormatHttpDate(*modified));

  // closedir also closes the descriptor given to fdopendir, so it gets a duplicate; fd belongs to
  // the caller and is still needed for fstatat.
  int dup_fd = ::dup(fd);
  DIR* dir = dup_fd < 0 ? nullptr : ::fdopendir(dup_fd);
  if (dir == nullptr) {
    if (dup_fd >= 0) ::close(dup_fd);
    return ErrorText(w, 500, "Error reading directory");
  }
  std::vector<DirEntry> entries;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared again after each fstatat, which may set it, for instance on a broken link.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat info {};
    // Flags of 0 follow symbolic links, so a link to a directory gets its slash. An entry that
    // cannot be examined is listed as a plain file.
    bool is_dir = ::fstatat(fd, e->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
    entries.push_back({std::string(n), is_dir});
    errno = 0;
  }
  // Taken before closedir, which may change errno.
  bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return ErrorText(w, 500, "Error reading directory");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(DirectoryListingHtml(std::move(entries)));
}

}  // namespace

void ServeFile(httpx::Request& req, httpx::ResponseWriter& w, const std::string& path, const ServeFileOptions& options) {
  std::string_view url = req.Path();
  // Decided from the URL before the disk is touched. The index of "/a/" is served below without
  // passing this test, so the two cannot redirect to each other.
  if (url.ends_with("/index.html")) return LocalRedirect(req, w, "./");

  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ErrorForErrno(w, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrorForErrno(w, errno);

  if (S_ISDIR(st.st_mode)) {
    // Without the final slash a browser would resolve the listing's links against the parent.
    // "/media/films" is sent to "films/", which resolves to "/media/films/".
    if (!url.ends_with('/')) return LocalRedirect(req, w, EscapeHref(std::string(BaseName(url)) + "/"));
    Fd index(::openat(fd.get(), "index.html", O_RDONLY | O_CLOEXEC));
    struct stat index_st {};
    // An index that is absent, cannot be opened or is itself a directory falls through to the
    // listing.
    if (index.get() >= 0 && ::fstat(index.get(), &index_st) == 0 && !S_ISDIR(index_st.st_mode)) {
      return ServeContent(req, w, index.get(), index_st, "index.html", options);
    }
    return ServeDirectory(req, w, fd.get(), st);
  }
  // For "/a/f.mp4/" the target "../f.mp4" resolves to "/a/f.mp4".
  if (url.ends_with('/')) return LocalRedirect(req, w, "../" + EscapeHref(std::string(BaseName(path))));
  ServeContent(req, w, fd.get(), st, BaseName(path), options);
}

}  // namespace quillon::player::http
