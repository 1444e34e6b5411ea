/*
 * Answers requests for files and directories, with conditional requests, byte ranges, index pages
 * and listings. ServeFile opens the path, redirects to the preferred form of the URL where needed,
 * and passes on to ServeContent or ServeDirectoryList. ServeContent settles the preconditions
 * first, then the ranges, then the headers, and sends the body last. An Etag, Content-Type or
 * Content-Encoding meant for the answer must be in the response headers before the call, because
 * the checks read them from there.
 */
#include "common/httpx/static.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/base/random.h"
#include "common/base/strings.h"
#include "common/httpx/clock_text.h"
#include "common/netx/mime.h"
#include "common/netx/url.h"

namespace quillon::httpx {
namespace {

// One shared sentinel, so that ServeContent can tell a well-formed range outside the file from a
// malformed one and add the file's size to the 416.
const base::Error& ErrNoOverlap() {
  static const base::Error e = base::Error::Sentinel("invalid range: failed to overlap");
  return e;
}

// Looks for ".." as a whole path segment, with both slashes as separators: "/a/../b" and "/a\..\b"
// match, "/a..b" does not. The first find spares ordinary paths the splitting.
bool ContainsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  for (const std::string& seg : base::Split(path, "/")) {
    for (const std::string& part : base::Split(seg, "\\")) {
      if (part == "..") return true;
    }
  }
  return false;
}

// Sends a relative target, which the client resolves against the URL it asked for. The query is
// carried over so that the redirect does not lose it.
void LocalRedirect(Request& req, ResponseWriter& w, std::string target) {
  if (!req.RawQuery().empty()) target.append("?").append(req.RawQuery());
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// ENOTDIR means that a file stands where the path needs a directory, so for the client the target
// does not exist either. err is passed by value because later calls may overwrite errno.
void FileError(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR) return Error(w, "404 page not found", 404);
  if (err == EACCES || err == EPERM) return Error(w, "403 Forbidden", 403);
  Error(w, "500 Internal Server Error", 500);
}

// Result of one conditional header: kNone when it is absent or cannot be applied, otherwise
// whether its condition holds. kNone lets the next, weaker header decide.
enum class Cond { kNone, kTrue, kFalse };

// Entity tags of a header ("*", "abc", W/"abc") in order; stops at the
// first malformed one.
std::vector<std::string> ETags(std::string_view header) {
  std::vector<std::string> out;
  std::string_view s = base::TrimSpace(header);
  while (!s.empty()) {
    if (s[0] == ',') {
      s = base::TrimSpace(s.substr(1));
      continue;
    }
    if (s[0] == '*') {
      out.emplace_back("*");
      s = base::TrimSpace(s.substr(1));
      continue;
    }
    // The quote is expected after an optional W/. The stored tag keeps both prefix and quotes,
    // which the match functions rely on.
    size_t start = s.starts_with("W/") ? 2 : 0;
    if (s.size() <= start || s[start] != '"') break;
    size_t end = s.find('"', start + 1);
    if (end == std::string_view::npos) break;
    out.emplace_back(s.substr(0, end + 1));
    s = base::TrimSpace(s.substr(end + 1));
  }
  return out;
}

// A weak tag never matches here, not even itself, because its first character is W instead of a
// quote. An empty tag, as when no Etag is set, fails as well.
bool StrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
// Ignores the weak mark on either side, so W/"abc" matches "abc".
bool WeakMatch(std::string_view a, std::string_view b) {
  return base::TrimPrefix(a, "W/") == base::TrimPrefix(b, "W/");
}

Cond IfMatch(Request& req, ResponseWriter& w) {
  std::string_view im = req.Header().Get("If-Match");
  if (im.empty()) return Cond::kNone;
  std::string etag(w.Header().Get("Etag"));
  for (const std::string& t : ETags(im)) {
    // "*" accepts any current file, even one without an Etag.
    if (t == "*" || StrongMatch(t, etag)) return Cond::kTrue;
  }
  return Cond::kFalse;
}

Cond IfUnmodifiedSince(Request& req, std::time_t mtime) {
  std::string_view ius = req.Header().Get("If-Unmodified-Since");
  // A file time of zero or less counts as unknown, and a date that does not parse is ignored
  // below. In both cases the request goes on as if the header were missing.
  if (ius.empty() || mtime <= 0) return Cond::kNone;
  auto t = ParseHTTPTime(ius);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond IfNoneMatch(Request& req, ResponseWriter& w) {
  std::string_view inm = req.Header().Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  std::string etag(w.Header().Get("Etag"));
  for (const std::string& t : ETags(inm)) {
    // kFalse means that the client already holds this version. Weak comparison is enough, since
    // the answer is then no body at all rather than part of one.
    if (t == "*" || (!etag.empty() && WeakMatch(t, etag))) return Cond::kFalse;
  }
  return Cond::kTrue;
}

Cond IfModifiedSince(Request& req, std::time_t mtime) {
  if (req.Method() != "GET" && req.Method() != "HEAD") return Cond::kNone;
  std::string_view ims = req.Header().Get("If-Modified-Since");
  if (ims.empty() || mtime <= 0) return Cond::kNone;
  auto t = ParseHTTPTime(ims);
  if (!t) return Cond::kNone;
  // The file time has whole seconds like the header, so an equal time counts as unchanged.
  return mtime <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond IfRange(Request& req, ResponseWriter& w, std::time_t mtime) {
  if (req.Method() != "GET" && req.Method() != "HEAD") return Cond::kNone;
  std::string_view ir = base::TrimSpace(req.Header().Get("If-Range"));
  if (ir.empty()) return Cond::kNone;
  auto tags = ETags(ir);
  // Parts of two versions must not be joined, so the tag has to match strongly. A date yields no
  // tags, because ETags stops at its first letter, and falls through to the time check.
  if (!tags.empty() && tags[0] != "*") return StrongMatch(tags[0], w.Header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  if (mtime <= 0) return Cond::kFalse;
  auto t = ParseHTTPTime(ir);
  // The date must be equal, not merely later: any other time may belong to a different version of
  // the file.
  return t && *t == mtime ? Cond::kTrue : Cond::kFalse;
}

void NotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  // A 304 has no body, so the headers that describe one are dropped. Last-Modified stays only when
  // there is no Etag to identify the version.
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// True when the answer is done; range is the Range header still in force.
bool CheckPreconditions(Request& req, ResponseWriter& w, std::time_t mtime, std::string& range) {
  // The order matters: If-Unmodified-Since counts only without If-Match, and If-Modified-Since
  // only without If-None-Match. Tags are more exact than times in whole seconds and therefore win.
  Cond c = IfMatch(req, w);
  if (c == Cond::kNone) c = IfUnmodifiedSince(req, mtime);
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (IfNoneMatch(req, w)) {
    case Cond::kFalse:
      if (req.Method() == "GET" || req.Method() == "HEAD") {
        NotModified(w);
      } else {
        // For methods other than GET and HEAD a match means that the request must not be carried
        // out, so the answer is 412 instead of 304.
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (IfModifiedSince(req, mtime) == Cond::kFalse) {
        NotModified(w);
        return true;
      }
      break;
    default:
      break;
  }
  range = std::string(req.Header().Get("Range"));
  // A failed If-Range is no error. It drops the range, and the client gets the whole new file with
  // status 200.
  if (!range.empty() && IfRange(req, w, mtime) == Cond::kFalse) range.clear();
  return false;
}

std::string ContentRange(const ByteRange& r, uint64_t size) {
  // The last position is inclusive: start 0 and length 100 of a 1000-byte file give "bytes
  // 0-99/1000". The length must be at least 1, which ParseRange ensures.
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" + std::to_string(size);
}

// Copies length bytes from offset of fd to the writer (straight from the
// file where the writer can).
bool CopyRange(int fd, uint64_t offset, uint64_t length, ResponseWriter& w) {
  return w.WriteFile(fd, static_cast<int64_t>(offset), static_cast<int64_t>(length)).has_value();
}

// More ranges than this in one request are answered with the whole file.
constexpr size_t kMaxRanges = 100;

// False for range sets whose parts would repeat the file: more bytes than
// it holds, more than kMaxRanges ranges, or more than two ranges that
// overlap. Such a set gets the whole file once instead.
bool WorthParts(const std::vector<ByteRange>& ranges, uint64_t size) {
  if (ranges.size() > kMaxRanges) return false;
  uint64_t total = 0;
  for (const ByteRange& r : ranges) total += r.length;
  if (total > size) return false;
  std::vector<ByteRange> sorted = ranges;
  // Sorting a copy by start lets one pass find overlaps, while the caller's list keeps the order
  // the client asked for.
  std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  int overlaps = 0;
  uint64_t reach = 0;  // end (exclusive) of the furthest range so far
  for (size_t i = 0; i < sorted.size(); ++i) {
    // With ranges 0-99, 50-149 and 120-199, reach is 100 when 50 is checked and 150 when 120 is
    // checked. That makes two overlaps, so the set is refused, while the first two alone would
    // pass.
    if (i > 0 && sorted[i].start < reach) ++overlaps;
    reach = std::max(reach, sorted[i].start + sorted[i].length);
  }
  return overlaps <= 1;
}

std::string Boundary() { return base::RandomHex(16); }

// FormatHTTPTime of mtime, remembered per thread: a player asking for one
// range after another asks about the same file each time.
const std::string& ModTimeText(std::time_t mtime) {
  // The only caller passes times above zero, so -1 cannot be taken for a remembered time. The
  // returned reference holds until this thread asks for another time.
  thread_local std::time_t at = -1;
  thread_local std::string text;
  if (mtime != at) {
    text = FormatHTTPTime(mtime);
    at = mtime;
  }
  return text;
}

void ServeContent(Request& req, ResponseWriter& w, const std::string& name, int fd, const struct stat& st) {
  std::time_t mtime = st.st_mtime;
  if (mtime > 0) w.Header().Set("Last-Modified", ModTimeText(mtime));
  std::string range;
  if (CheckPreconditions(req, w, mtime, range)) return;

  std::string ctype(w.Header().Get("Content-Type"));
  // A Content-Type that is already set is kept, even an empty one, and no detection takes place.
  if (!w.Header().Has("Content-Type")) {
    size_t dot = name.rfind('.');
    // The dot must belong to the last path element: "/v1.2/readme" has no extension, and its
    // content is examined instead.
    if (dot != std::string::npos && name.find('/', dot) == std::string::npos)
      ctype = netx::TypeByExtension(name.substr(dot));
    if (ctype.empty()) {
      char head[512];
      // pread takes its own offset and leaves the file position alone. An empty file or a read
      // error passes an empty view to the detection.
      ssize_t n = ::pread(fd, head, sizeof(head), 0);
      ctype = netx::DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
    }
    w.Header().Set("Content-Type", ctype);
  }

  uint64_t size = static_cast<uint64_t>(st.st_size);
  auto ranges = ParseRange(range, size);
  if (!ranges) {
    if (base::Is(ranges.error(), ErrNoOverlap())) w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    Error(w, ranges.error().Message(), 416);
    return;
  }
  // An empty list stands for the whole file from here on, just as when there was no Range header.
  if (!WorthParts(*ranges, size)) ranges->clear();

  int code = 200;
  uint64_t send = size;
  std::string boundary;
  std::vector<std::string> part_heads;
  if (ranges->size() == 1) {
    code = 206;
    send = (*ranges)[0].length;
    w.Header().Set("Content-Range", ContentRange((*ranges)[0], size));
  } else if (ranges->size() > 1) {
    code = 206;
    boundary = Boundary();
    send = 0;
    for (size_t i = 0; i < ranges->size(); ++i) {
      // The part heads are built before anything is sent, because their sizes count towards
      // Content-Length. The first delimiter has no line break before it, and the later ones start
      // with the break that ends the previous part's data.
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary +
                         "\r\nContent-Range: " + ContentRange((*ranges)[i], size) + "\r\nContent-Type: " + ctype +
                         "\r\n\r\n";
      send += head.size() + (*ranges)[i].length;
      part_heads.push_back(std::move(head));
    }
    send += ("\r\n--" + boundary + "--\r\n").size();
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // With a Content-Encoding set, send may not be the number of bytes that go out, so no length is
  // promised.
  if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(send));
  w.WriteHeader(code);
  if (req.Method() == "HEAD") return;

  if (ranges->size() <= 1) {
    uint64_t start = ranges->empty() ? 0 : (*ranges)[0].start;
    // The head has already promised send bytes. After a short copy the client would take the next
    // answer for the rest of this one, so the connection must not be reused.
    if (!CopyRange(fd, start, send, w)) w.CloseAfter();
    return;
  }
  for (size_t i = 0; i < ranges->size(); ++i) {
    if (!w.Write(part_heads[i]) || !CopyRange(fd, (*ranges)[i].start, (*ranges)[i].length, w)) {
      w.CloseAfter();
      return;
    }
  }
  // A failed write means the client has gone; there is no one to tell.
  (void)w.Write("\r\n--" + boundary + "--\r\n");
}

void ServeDirectoryList(Request& req, ResponseWriter& w, const std::string& path, const struct stat& st,
                        const EntryFilter& allow) {
  // The directory's own time serves as the version of the listing, so an unchanged directory is
  // answered without being read.
  if (st.st_mtime > 0) w.Header().Set("Last-Modified", FormatHTTPTime(st.st_mtime));
  if (IfModifiedSince(req, st.st_mtime) == Cond::kFalse) {
    NotModified(w);
    return;
  }
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return FileError(w, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // The filter sees the joined path, without the slash that directories get below. An empty
    // filter lets everything through.
    if (allow && !allow(path + (path.ends_with("/") ? "" : "/") + name)) continue;
    struct stat est {};
    // stat follows symbolic links, so a link to a directory gets the slash too. An entry that
    // cannot be examined stays in the list as a plain name.
    if (::stat((path + "/" + name).c_str(), &est) == 0 && S_ISDIR(est.st_mode)) name += "/";
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  // readdir promises no order, so sorting keeps the page the same from one request to the next.
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : names) {
    netx::URL u;
    // The name is needed in two forms: the link takes it as a URL path, the visible text as
    // escaped HTML.
    u.path = name;
    body += "<a href=\"" + u.String() + "\">" + HtmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  // A failed write means the client has gone; there is no one to tell.
  if (req.Method() != "HEAD") (void)w.Write(body);
}

}  // namespace

void Error(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier was meant for another body and would not fit this text.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // A failed write means the client has gone; there is no one to tell.
  (void)w.Write(std::string(text) + "\n");
}

std::string FormatHTTPTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), detail::kHTTPTimeFormat, &tm);
  return buf;
}

std::optional<std::time_t> ParseHTTPTime(std::string_view text) {
  std::string s(base::TrimSpace(text));
  // Tries the usual format first, then the older one with a full weekday name and two-digit year,
  // then the asctime form. The copy above supplies the terminating zero that strptime needs.
  for (const char* format : {detail::kHTTPTimeFormat, "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    // The whole text must be used up, so trailing characters make a date invalid. timegm reads the
    // fields as UTC, whatever the local time zone.
    if (end && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

base::Result<std::vector<ByteRange>> ParseRange(std::string_view header, uint64_t size) {
  std::vector<ByteRange> out;
  if (header.empty()) return out;
  if (!header.starts_with("bytes=")) return base::Fail("invalid range");
  auto number = [](std::string_view s) -> std::optional<uint64_t> {
    // 19 digits always fit into 64 bits, so the sum below cannot overflow. Longer numbers are
    // refused.
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  };
  bool no_overlap = false;
  for (const std::string& piece : base::Split(header.substr(6), ",")) {
    std::string_view ra = base::TrimSpace(piece);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return base::Fail("invalid range");
    std::string_view start = base::TrimSpace(ra.substr(0, dash));
    std::string_view end = base::TrimSpace(ra.substr(dash + 1));
    ByteRange r;
    // "-200" asks for the last 200 bytes: with size 1000 that gives start 800 and length 200. A
    // suffix longer than the file is cut to the whole file.
    if (start.empty()) {
      auto n = number(end);
      if (!n) return base::Fail("invalid range");
      if (*n == 0 || size == 0) {  // no last bytes to give
        no_overlap = true;
        continue;
      }
      uint64_t suffix = std::min(*n, size);
      r.start = size - suffix;
      r.length = size - r.start;
    } else {
      auto s = number(start);
      if (!s) return base::Fail("invalid range");
      // A range beyond the end is skipped, not refused at once, because another range of the same
      // header may still fit.
      if (*s >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *s;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        auto e = number(end);
        if (!e || r.start > *e) return base::Fail("invalid range");
        // The end is inclusive and is cut to the last byte. "900-2000" of 1000 bytes gives last
        // 999 and length 100.
        uint64_t last = std::min(*e, size - 1);
        r.length = last - r.start + 1;
      }
    }
    out.push_back(r);
  }
  // Fails only when no range was left to serve. A header with nothing but empty pieces returns an
  // empty list, which means the whole file.
  if (no_overlap && out.empty()) return base::Fail(ErrNoOverlap());
  return out;
}

void ServeFile(Request& req, ResponseWriter& w, const std::string& path) { ServeFile(req, w, path, nullptr); }

void ServeFile(Request& req, ResponseWriter& w, const std::string& path, const EntryFilter& allow) {
  if (ContainsDotDot(req.Path())) return Error(w, "invalid URL path", 400);
  std::string_view url_path = req.Path();
  // "./" turns /docs/index.html into /docs/, so the page has one address. The directory branch
  // below then finds the same index.html on disk.
  if (url_path.ends_with("/index.html")) return LocalRedirect(req, w, "./");

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError(w, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so the reason is saved first.
    int err = errno;
    ::close(fd);
    return FileError(w, err);
  }
  struct Closer {
    // A reference, not a copy: when fd is switched to the index file below, the destructor closes
    // that one. It runs after the returned call, so the descriptor stays open while the body is
    // sent.
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};

  if (S_ISDIR(st.st_mode)) {
    // Without the final slash, relative links in the page would resolve against the parent
    // directory. For /a/docs the target is "docs/", which leads to /a/docs/.
    if (url_path.empty() || url_path.back() != '/') return LocalRedirect(req, w, BaseName(url_path) + "/");
    std::string index = path + (path.ends_with("/") ? "" : "/") + "index.html";
    // An index that the filter refuses is treated like a missing one, and the listing is served
    // instead.
    int ifd = allow && !allow(index) ? -1 : ::open(index.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat ist {};
    if (ifd >= 0 && ::fstat(ifd, &ist) == 0 && S_ISREG(ist.st_mode)) {
      ::close(fd);
      // The directory's descriptor was closed just before, and from here closer looks after the
      // index file.
      fd = ifd;
      return ServeContent(req, w, index, fd, ist);
    }
    // Reached with an open descriptor when index.html is not a regular file. closer does not know
    // about ifd, so it is closed here.
    if (ifd >= 0) ::close(ifd);
    return ServeDirectoryList(req, w, path, st, allow);
  }
  ServeContent(req, w, path, fd, st);
}

}  // namespace quillon::httpx
