#include "internal/pkg/capture/source.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "common/base/strings.h"
#include "common/netx/escape.h"
#include "common/netx/url.h"
#include "internal/pkg/capture/proxy_helpers.h"

namespace quillon::capture {
namespace {

const RE2& ManifestPathRE() {
  static const RE2 re("(?i)\\.(m3u8|mpd)");
  return re;
}
const RE2& BilibiliVideoURLRE() {
  static const RE2 re("(?i)^https?://(www\\.)?bilibili\\.com/video");
  return re;
}
const RE2& DownloadableMediaRE() {
  static const RE2 re("(?i)\\.(mp4|flv|mov|avi|mkv|wmv|webm|m4v|m4a|ogg|m4b|m4p|m4r)$");
  return re;
}
const RE2& DownloadableSubtitleRE() {
  static const RE2 re("(?i)\\.(srt|vtt|ass|ssa|ttml|dfxp|lrc)$");
  return re;
}

std::string WithoutQuery(netx::URL u) {
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  return u.String();
}

std::string mediaFileName(const netx::URL& u) {
  std::string_view path = u.path;
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto decoded = netx::PathUnescape(last);
  return decoded ? *decoded : std::string(last);
}

void preserveSourceMeta(Source& next, const Source& existing) {
  next.ID = existing.ID;
  next.CreatedAt = existing.CreatedAt;
  next.Duration = existing.Duration;
  next.Resolution = existing.Resolution;
  next.FPS = existing.FPS;
  next.Size = existing.Size;
}

bool sourceChangedForEvent(const Source& a, const Source& b) {
  return a.URL != b.URL || a.DisplayURL != b.DisplayURL || a.DocumentURL != b.DocumentURL || a.Name != b.Name ||
         a.Type != b.Type || a.Headers != b.Headers || a.CaptureMode != b.CaptureMode || a.AppName != b.AppName ||
         a.PID != b.PID || a.ProcessPath != b.ProcessPath || a.BundleID != b.BundleID || a.Host != b.Host ||
         a.Method != b.Method;
}

int64_t expiresAt(int64_t now, int64_t ttl) { return now + ttl; }

// Field readers for posted JSON: a wrong kind is a decoding failure named
// after the key, the way a strict decoder reports it.
base::Status ReadText(const base::Json& obj, std::string_view key, std::string& out) {
  const base::Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string()) {
    return base::Fail("json: cannot unmarshal " + std::string(base::JsonKindName(*v)) + " into field " +
                      std::string(key) + " of type string");
  }
  out = v->get<std::string>();
  return base::Ok();
}

base::Status ReadInt(const base::Json& obj, std::string_view key, int64_t& out) {
  const base::Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return base::Ok();
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      out = static_cast<int64_t>(d);
      return base::Ok();
    }
  }
  return base::Fail("json: cannot unmarshal " + std::string(base::JsonKindName(*v)) + " into field " +
                    std::string(key) + " of type int64");
}

base::Status ReadFloat(const base::Json& obj, std::string_view key, double& out) {
  const base::Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_number()) {
    return base::Fail("json: cannot unmarshal " + std::string(base::JsonKindName(*v)) + " into field " +
                      std::string(key) + " of type float64");
  }
  out = v->get<double>();
  return base::Ok();
}

base::Result<base::Json> ParseObject(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) {
    return base::Fail("json: cannot unmarshal " + std::string(base::JsonKindName(*j)) + " into an object");
  }
  return j;
}

}  // namespace

const base::Error& ErrSourceURLRequired() {
  static const base::Error e = base::Error::Sentinel("source url is required");
  return e;
}

const base::Error& ErrSourceTypeRequired() {
  static const base::Error e = base::Error::Sentinel("source type is required");
  return e;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::OrderedJson ToJson(const Source& s) {
  base::OrderedJson j = base::OrderedJson::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  j["id"] = s.ID;
  j["url"] = s.URL;
  text("displayUrl", s.DisplayURL);
  j["documentURL"] = s.DocumentURL;
  j["name"] = s.Name;
  j["type"] = s.Type;
  text("headers", s.Headers);
  j["captureMode"] = s.CaptureMode;
  text("appName", s.AppName);
  number("pid", s.PID);
  text("processPath", s.ProcessPath);
  text("bundleId", s.BundleID);
  text("host", s.Host);
  text("method", s.Method);
  text("clientAddress", s.ClientAddress);
  number("clientPort", s.ClientPort);
  text("duration", s.Duration);
  text("resolution", s.Resolution);
  if (s.FPS != 0) j["fps"] = s.FPS;
  text("size", s.Size);
  number("createdAt", s.CreatedAt);
  number("updatedAt", s.UpdatedAt);
  number("expiresAt", s.ExpiresAt);
  text("detectedBy", s.DetectedBy);
  return j;
}

base::OrderedJson ToJson(const ProcessInfo& p) {
  base::OrderedJson j = base::OrderedJson::object();
  if (p.PID != 0) j["pid"] = p.PID;
  if (!p.AppName.empty()) j["appName"] = p.AppName;
  if (!p.ProcessPath.empty()) j["processPath"] = p.ProcessPath;
  if (!p.BundleID.empty()) j["bundleId"] = p.BundleID;
  return j;
}

base::Result<Source> SourceFromJson(std::string_view body) {
  auto j = ParseObject(body);
  if (!j) return base::Fail(j.error());
  Source s;
  const std::pair<const char*, std::string*> texts[] = {
      {"id", &s.ID},
      {"url", &s.URL},
      {"displayUrl", &s.DisplayURL},
      {"documentURL", &s.DocumentURL},
      {"name", &s.Name},
      {"type", &s.Type},
      {"headers", &s.Headers},
      {"captureMode", &s.CaptureMode},
      {"appName", &s.AppName},
      {"processPath", &s.ProcessPath},
      {"bundleId", &s.BundleID},
      {"host", &s.Host},
      {"method", &s.Method},
      {"clientAddress", &s.ClientAddress},
      {"duration", &s.Duration},
      {"resolution", &s.Resolution},
      {"size", &s.Size},
  };
  for (const auto& [key, out] : texts) {
    if (auto st = ReadText(*j, key, *out); !st) return base::Fail(st.error());
  }
  const std::pair<const char*, int64_t*> numbers[] = {{"pid", &s.PID},
                                                      {"clientPort", &s.ClientPort},
                                                      {"createdAt", &s.CreatedAt},
                                                      {"updatedAt", &s.UpdatedAt},
                                                      {"expiresAt", &s.ExpiresAt}};
  for (const auto& [key, out] : numbers) {
    if (auto st = ReadInt(*j, key, *out); !st) return base::Fail(st.error());
  }
  if (auto st = ReadFloat(*j, "fps", s.FPS); !st) return base::Fail(st.error());
  return s;
}

base::Result<SourceMeta> SourceMetaFromJson(std::string_view body) {
  auto j = ParseObject(body);
  if (!j) return base::Fail(j.error());
  SourceMeta m;
  for (const auto& [key, out] :
       {std::pair{"duration", &m.Duration}, std::pair{"resolution", &m.Resolution}, std::pair{"size", &m.Size}}) {
    if (auto st = ReadText(*j, key, *out); !st) return base::Fail(st.error());
  }
  if (auto st = ReadFloat(*j, "fps", m.FPS); !st) return base::Fail(st.error());
  return m;
}

static Source FillSource(const netx::URL& parsed_url, std::string_view rawURL, const std::string& type,
                  const SourceContext& ctx) {
  const netx::URL* parsed = &parsed_url;
  Source s;
  s.Type = type;
  s.Name = type == "aria2" ? mediaFileName(*parsed) : ctx.Name;
  if (s.Name.empty()) s.Name = parsed->host;
  s.Host = ctx.Host.empty() ? parsed->host : ctx.Host;
  s.CaptureMode = ctx.CaptureMode.empty() ? "app" : ctx.CaptureMode;
  if (!ctx.AppName.empty()) {
    s.AppName = ctx.AppName;
  } else {
    s.AppName = s.CaptureMode == "browser" ? "Quillon Browser" : "Unknown App";
  }
  s.DisplayURL = WithoutQuery(*parsed);
  s.DocumentURL = ctx.DocumentURL.empty() ? std::string(rawURL) : ctx.DocumentURL;
  s.URL = std::string(rawURL);
  s.Headers = ctx.Headers;
  s.PID = ctx.PID;
  s.ProcessPath = ctx.ProcessPath;
  s.BundleID = ctx.BundleID;
  s.Method = ctx.Method;
  s.ClientAddress = ctx.ClientAddress;
  s.ClientPort = ctx.ClientPort;
  return s;
}

std::optional<Source> DetectSource(std::string_view rawURL, const SourceContext& ctx) {
  auto parsed = netx::URL::Parse(rawURL);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) return std::nullopt;
  const std::string& path = parsed->path;
  std::string type;
  if (RE2::PartialMatch(path, ManifestPathRE())) {
    type = "quillon-core";
  } else if (RE2::PartialMatch(rawURL, BilibiliVideoURLRE())) {
    type = "bbdown";
  } else if (RE2::PartialMatch(path, DownloadableMediaRE()) || RE2::PartialMatch(path, DownloadableSubtitleRE())) {
    type = "aria2";
  } else {
    return std::nullopt;
  }
  return FillSource(*parsed, rawURL, type, ctx);
}

static constexpr int64_t kWholeMediaMinBytes = 512 * 1024;

std::optional<Source> DetectSourceByResponse(std::string_view rawURL, const SourceContext& ctx,
                                             const ResponseFacts& response) {
  auto parsed = netx::URL::Parse(rawURL);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) return std::nullopt;
  if (response.Status < 200 || response.Status > 299) return std::nullopt;
  std::string type(base::TrimSpace(response.ContentType.substr(0, response.ContentType.find(';'))));
  type = base::ToLower(type);
  std::string kind;
  if (type == "application/vnd.apple.mpegurl" || type == "application/x-mpegurl" || type == "application/dash+xml") {
    kind = "quillon-core";
  } else if ((type.starts_with("video/") || type.starts_with("audio/")) && type != "video/mp2t" &&
             type.find("segment") == std::string::npos && response.Status == 200 && !response.Ranged &&
             response.ContentLength && *response.ContentLength >= kWholeMediaMinBytes) {
    kind = "aria2";
  } else {
    return std::nullopt;
  }
  Source s = FillSource(*parsed, rawURL, kind, ctx);
  s.DetectedBy = "content-type";
  return s;
}

std::string displayURLString(std::string_view rawURL) {
  auto parsed = netx::URL::Parse(rawURL);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) return std::string(rawURL);
  return WithoutQuery(*parsed);
}

std::string sourceIdentity(const Source& s) {
  if (s.CaptureMode != "app") return "browser";
  if (!s.BundleID.empty()) return s.BundleID;
  if (!s.ProcessPath.empty()) return s.ProcessPath;
  return (s.AppName.empty() ? std::string("unknown") : s.AppName) + ":" +
         (s.PID == 0 ? std::string("unknown") : std::to_string(s.PID));
}

std::string sourceKey(const Source& s) {
  std::string key = s.CaptureMode.empty() ? std::string("browser") : s.CaptureMode;
  key.push_back('\0');
  key.append(s.URL);
  key.push_back('\0');
  key.append(sourceIdentity(s));
  return key;
}

std::string sourceID(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len && out.size() < 24; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

SourceStore::SourceStore(int64_t ttl_ms, NowFunc now) : ttl_(ttl_ms), now_(std::move(now)) {
  if (!now_) now_ = NowMillis;
}

void SourceStore::SetLimits(size_t per_mode, size_t header_bytes) {
  base::MutexLock lock(mu_);
  per_mode_ = per_mode;
  header_bytes_ = header_bytes;
}

namespace {

// Whole lines, in order, while they fit in limit bytes.
std::string CapHeaderLines(std::string lines, size_t limit) {
  if (limit == 0 || lines.size() <= limit) return lines;
  std::string out;
  for (const auto& line : base::Split(lines, "\n")) {
    size_t need = line.size() + (out.empty() ? 0 : 1);
    if (out.size() + need > limit) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(line);
  }
  return out;
}

}  // namespace

void SourceStore::pruneExpiredLocked(int64_t now) {
  for (auto it = sources_.begin(); it != sources_.end();) {
    if (it->second.ExpiresAt != 0 && it->second.ExpiresAt <= now) {
      keys_.erase(sourceKey(it->second));
      it = sources_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Result<UpsertResult> SourceStore::Upsert(Source source) {
  if (base::TrimSpace(source.URL).empty()) return base::Fail(ErrSourceURLRequired());
  if (base::TrimSpace(source.Type).empty()) return base::Fail(ErrSourceTypeRequired());
  if (source.CaptureMode.empty()) source.CaptureMode = "browser";
  if (source.DisplayURL.empty()) source.DisplayURL = displayURLString(source.URL);
  if (source.DocumentURL.empty()) source.DocumentURL = source.URL;
  if (source.Name.empty()) source.Name = source.DisplayURL;
  // Headers are repeated on a downloader's command line later: only
  // reusable names, and no line breaks or control characters inside.
  source.Headers = SanitizeHeaderLines(source.Headers);

  base::MutexLock lock(mu_);
  source.Headers = CapHeaderLines(std::move(source.Headers), header_bytes_);
  int64_t now = now_();
  pruneExpiredLocked(now);
  std::string key = sourceKey(source);
  if (auto k = keys_.find(key); k != keys_.end()) {
    if (auto existing = sources_.find(k->second); existing != sources_.end()) {
      preserveSourceMeta(source, existing->second);
      source.UpdatedAt = now;
      source.ExpiresAt = expiresAt(now, ttl_);
      bool changed = sourceChangedForEvent(source, existing->second);
      existing->second = source;
      return UpsertResult{std::move(source), false, changed};
    }
  }
  if (source.ID.empty()) source.ID = sourceID(key);
  // A posted ID that names another stored source would leave that
  // source's key pointing at this one; the old record gives way.
  if (auto clash = sources_.find(source.ID); clash != sources_.end()) {
    keys_.erase(sourceKey(clash->second));
    sources_.erase(clash);
  }
  source.CreatedAt = now;
  source.UpdatedAt = now;
  source.ExpiresAt = expiresAt(now, ttl_);
  sources_[source.ID] = source;
  keys_[key] = source.ID;
  UpsertResult out{std::move(source), true, true, {}};
  if (per_mode_ > 0) {
    // The mode's sources seen least recently make room, never the new one.
    std::vector<const Source*> mode_sources;
    for (const auto& [id, s] : sources_) {
      if (s.CaptureMode == out.source.CaptureMode && id != out.source.ID) mode_sources.push_back(&s);
    }
    if (mode_sources.size() + 1 > per_mode_) {
      size_t extra = mode_sources.size() + 1 - per_mode_;
      std::sort(mode_sources.begin(), mode_sources.end(), [](const Source* a, const Source* b) {
        if (a->UpdatedAt != b->UpdatedAt) return a->UpdatedAt < b->UpdatedAt;
        if (a->CreatedAt != b->CreatedAt) return a->CreatedAt < b->CreatedAt;
        return a->ID < b->ID;
      });
      std::vector<std::string> gone;
      for (size_t i = 0; i < extra; ++i) gone.push_back(mode_sources[i]->ID);
      for (const std::string& id : gone) {
        auto it = sources_.find(id);
        keys_.erase(sourceKey(it->second));
        sources_.erase(it);
      }
      out.evicted = std::move(gone);
    }
  }
  return out;
}

std::vector<Source> SourceStore::List(std::string_view mode) {
  base::MutexLock lock(mu_);
  pruneExpiredLocked(now_());
  std::vector<Source> out;
  for (const auto& [id, s] : sources_) {
    if (mode.empty() || s.CaptureMode == mode) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(), [](const Source& a, const Source& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return a.ID < b.ID;
  });
  return out;
}

std::optional<Source> SourceStore::UpdateMeta(std::string_view id, const SourceMeta& meta) {
  base::MutexLock lock(mu_);
  int64_t now = now_();
  pruneExpiredLocked(now);
  auto it = sources_.find(id);
  if (it == sources_.end()) return std::nullopt;
  Source& s = it->second;
  if (!meta.Duration.empty()) s.Duration = meta.Duration;
  if (!meta.Resolution.empty()) s.Resolution = meta.Resolution;
  if (!meta.Size.empty()) s.Size = meta.Size;
  if (meta.FPS != 0) s.FPS = meta.FPS;
  s.UpdatedAt = now;
  s.ExpiresAt = expiresAt(now, ttl_);
  return s;
}

bool SourceStore::Delete(std::string_view id) {
  base::MutexLock lock(mu_);
  pruneExpiredLocked(now_());
  auto it = sources_.find(id);
  if (it == sources_.end()) return false;
  keys_.erase(sourceKey(it->second));
  sources_.erase(it);
  return true;
}

size_t SourceStore::Clear(std::string_view mode) {
  base::MutexLock lock(mu_);
  pruneExpiredLocked(now_());
  if (mode.empty()) {
    size_t n = sources_.size();
    sources_.clear();
    keys_.clear();
    return n;
  }
  size_t removed = 0;
  for (auto it = sources_.begin(); it != sources_.end();) {
    if (it->second.CaptureMode == mode) {
      keys_.erase(sourceKey(it->second));
      it = sources_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace quillon::capture
