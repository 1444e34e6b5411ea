/*
 * Prepares a set of in-memory files for serving over HTTP and answers requests from them. The
 * constructor does the costly work once per file: it picks the type, hashes the content and
 * compresses it where that helps. Serve then finds the entry, chooses the plain or the gzip copy
 * and sends it, or answers 304 when the client already holds that very copy. Entries do not change
 * after construction, so Serve only reads them.
 */
#include "common/web/embedded_site.h"

#include <zlib.h>

#include <array>
#include <cstdint>

#include "common/base/strings.h"
#include "common/netx/mime.h"

namespace quillon::web {

struct EmbeddedSite::Entry {
  std::string path;
  // A view of the caller's bytes, whereas path and gzip are owned here.
  std::string_view data;
  std::string gzip;  // empty when compressing does not pay
  std::string type;
  std::string etag;
  // Set only together with gzip. It differs from etag because the two copies are different bytes.
  std::string gzip_etag;
  bool immutable = false;
};

namespace {

// Web types pinned here: the system table may call JavaScript
// "application/x-javascript" or lack the manifest type.
std::string TypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // The last dot decides, so "assets/app-1234abcd.js" gives ".js". Letter case is ignored, and an
  // extension unknown to both tables ends as application/octet-stream.
  size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot);
  for (const auto& [e, t] : kTypes) {
    if (base::EqualFold(ext, e)) return std::string(t);
  }
  std::string t = netx::TypeByExtension(ext);
  return t.empty() ? "application/octet-stream" : t;
}

// Tests prefixes because a type may carry parameters such as a charset. SVG is text and shrinks
// well, unlike PNG, which is compressed already.
bool Compressible(std::string_view type) {
  return type.starts_with("text/") || type.starts_with("application/json") ||
         type.starts_with("application/manifest+json") || type.starts_with("image/svg+xml");
}

// gzip framing (window bits 15 + 16), best compression: done once per file.
std::string Gzip(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH has room to
  // complete.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  // zlib takes a non-const pointer here but does not write to the input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t n = z.total_out;
  deflateEnd(&z);
  // An empty result tells the constructor to serve the file uncompressed only.
  if (rc != Z_STREAM_END) return {};
  out.resize(n);
  return out;
}

// FNV-1a over the content: the tag only has to change when the bytes do.
std::string Digest(std::string_view data) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the last digit backwards, four bits at a time, so leading zeros stay and the result
  // is 16 digits long.
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = kHex[h & 0xF];
  return out;
}

// If-None-Match holds "*" or a list of tags, compared weakly (RFC 9110 13.1.2).
bool NoneMatchHits(std::string_view header, std::string_view etag) {
  std::string_view tag = etag;
  for (std::string_view part : base::Split(header, ",")) {
    part = base::TrimSpace(part);
    if (part == "*") return true;
    // Weak comparison ignores the W/ mark, so a tag that a proxy has weakened still matches.
    if (part.starts_with("W/")) part.remove_prefix(2);
    if (part == tag) return true;
  }
  return false;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  for (std::string_view part : base::Split(accept_encoding, ",")) {
    std::string_view coding = part;
    std::string_view params;
    if (size_t semi = part.find(';'); semi != std::string_view::npos) {
      coding = part.substr(0, semi);
      params = part.substr(semi + 1);
    }
    coding = base::TrimSpace(coding);
    if (!base::EqualFold(coding, "gzip") && coding != "*") continue;
    params = base::TrimSpace(params);
    if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
      std::string_view q = base::TrimSpace(params.substr(2));
      // q=0, q=0.0, q=0.000: refused.
      bool zero = !q.empty() && q[0] == '0';
      // The value counts as zero while only dots and zeros follow: "0.000" refuses, but the 1 in
      // "0.001" ends the run and gzip is accepted.
      for (size_t i = 1; zero && i < q.size(); ++i) zero = q[i] == '.' || q[i] == '0';
      if (zero) {
        // A refused gzip settles the question, while a refused "*" does not, since gzip may still
        // be named later in the list.
        if (base::EqualFold(coding, "gzip")) return false;
        continue;
      }
    }
    return true;
  }
  return false;
}

EmbeddedSite::EmbeddedSite(std::span<const SiteFile> files, SiteOptions options) : options_(std::move(options)) {
  for (const SiteFile& f : files) {
    auto e = std::make_unique<Entry>();
    e->path = std::string(f.path);
    e->data = f.data;
    e->type = options_.content_type ? options_.content_type(f.path, f.data) : TypeFor(f.path);
    std::string digest = Digest(f.data);
    e->etag = "\"" + digest + "\"";
    if (Compressible(e->type)) {
      std::string z = Gzip(f.data);
      // A copy that is not smaller is thrown away; gzip then stays empty, which Serve takes as
      // having no compressed copy.
      if (!z.empty() && z.size() < f.data.size()) {
        e->gzip = std::move(z);
        e->gzip_etag = "\"" + digest + "-gz\"";
      }
    }
    // Every path starts with an empty prefix, so an empty one has to be ruled out first; it means
    // that no file is immutable.
    e->immutable = !options_.immutable_prefix.empty() && f.path.starts_with(options_.immutable_prefix);
    entries_.push_back(std::move(e));
  }
}

// Defined here because destroying the unique_ptr elements needs the complete Entry type, which the
// header only declares.
EmbeddedSite::~EmbeddedSite() = default;

void EmbeddedSite::WriteHeaders(httpx::ResponseWriter& w) const {
  for (const auto& [name, value] : options_.headers) w.Header().Set(name, value);
}

bool EmbeddedSite::Serve(std::string_view path, httpx::Request& req, httpx::ResponseWriter& w) const {
  const Entry* found = nullptr;
  for (const auto& e : entries_) {
    // An exact, case-sensitive match; ".." has no special meaning. Nothing has been written yet
    // when the search fails, so the caller can still give its own answer.
    if (e->path == path) {
      found = e.get();
      break;
    }
  }
  if (found == nullptr) return false;

  bool gzip = !found->gzip.empty() && AcceptsGzip(req.Header().Get("Accept-Encoding"));
  const std::string& etag = gzip ? found->gzip_etag : found->etag;
  WriteHeaders(w);
  w.Header().Set("Content-Type", found->type);
  w.Header().Set("ETag", etag);
  w.Header().Set("Cache-Control", found->immutable ? "public, max-age=31536000, immutable" : "no-cache");
  // Sent with the plain copy too whenever a gzip one exists, so that a cache keeps the two apart.
  if (!found->gzip.empty()) w.Header().Set("Vary", "Accept-Encoding");
  if (gzip) w.Header().Set("Content-Encoding", "gzip");

  std::string_view none_match = req.Header().Get("If-None-Match");
  // Compared with the tag of the copy chosen for this request: a client that accepts gzip but
  // holds the plain tag gets a full answer.
  if (!none_match.empty() && NoneMatchHits(none_match, etag)) {
    // A 304 has no body for these two to describe; the tag, the caching rules and the site's own
    // headers stay.
    w.Header().Del("Content-Type");
    w.Header().Del("Content-Encoding");
    w.WriteHeader(304);
    return true;
  }
  std::string_view body = gzip ? std::string_view(found->gzip) : found->data;
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  // A failed write means the client has gone; there is no one to tell.
  (void)w.Write(body);
  return true;
}

}  // namespace quillon::web
