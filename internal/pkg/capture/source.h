// Captured media URLs: the Source record, the media test that decides
// whether a request is worth offering as a download, and the in-memory
// store that merges repeated sightings and lets sources expire.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"
#include "common/base/thread_annotations.h"

namespace quillon::capture {

struct Source {
  std::string ID;
  std::string URL;
  std::string DisplayURL;
  std::string DocumentURL;
  std::string Name;
  std::string Type;
  std::string Headers;
  std::string CaptureMode;
  std::string AppName;
  int64_t PID = 0;
  std::string ProcessPath;
  std::string BundleID;
  std::string Host;
  std::string Method;
  std::string ClientAddress;
  int64_t ClientPort = 0;
  std::string Duration;
  std::string Resolution;
  double FPS = 0;
  std::string Size;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t ExpiresAt = 0;
  // "content-type" for a source found by the answer's media type rather
  // than by its URL; empty otherwise.
  std::string DetectedBy;
};

struct SourceMeta {
  std::string Duration;
  std::string Resolution;
  double FPS = 0;
  std::string Size;
};

// What the proxy knows about one request.
struct SourceContext {
  std::string CaptureMode;
  std::string DocumentURL;
  std::string Name;
  std::string Headers;
  std::string AppName;
  int64_t PID = 0;
  std::string ProcessPath;
  std::string BundleID;
  std::string Host;
  std::string Method;
  std::string ClientAddress;
  int64_t ClientPort = 0;
};

// The program behind a client connection of the "app" proxy.
struct ProcessInfo {
  int64_t PID = 0;
  std::string AppName;
  std::string ProcessPath;
  std::string BundleID;
};

// One proxied TCP connection seen from the proxy.
struct SocketIdentity {
  std::string ClientAddress;
  int ClientPort = 0;
  int ProxyPort = 0;
};

base::OrderedJson ToJson(const Source& s);
base::OrderedJson ToJson(const ProcessInfo& p);
// Reads a posted source; keys match without letter case. Fails with the
// decoder's message on a body that is not a source.
base::Result<Source> SourceFromJson(std::string_view body);
base::Result<SourceMeta> SourceMetaFromJson(std::string_view body);

// The source a request for rawURL stands for, or none when the URL is not
// media (the query is never examined).
std::optional<Source> DetectSource(std::string_view rawURL, const SourceContext& ctx);

// What an origin answered to a request, for finding media whose URL does
// not show it.
struct ResponseFacts {
  int Status = 0;
  std::string ContentType;            // as sent, parameters included
  std::optional<int64_t> ContentLength;
  bool Ranged = false;                // the request asked for a range, or the answer is a part
};

// The source an answer stands for when its URL did not (DetectSource
// answered none): HLS and DASH playlists by their media type, and whole
// video or audio files (a 200 answer of at least 512 KiB). MPEG-TS,
// fragments and ranged answers are never sources (segments would flood
// the list). The source is marked DetectedBy "content-type".
std::optional<Source> DetectSourceByResponse(std::string_view rawURL, const SourceContext& ctx,
                                             const ResponseFacts& response);

// rawURL without query and fragment when it parses with scheme and host,
// otherwise rawURL unchanged.
std::string displayURLString(std::string_view rawURL);

std::string sourceIdentity(const Source& s);
std::string sourceKey(const Source& s);
std::string sourceID(std::string_view key);

// "source url is required", "source type is required".
const base::Error& ErrSourceURLRequired();
const base::Error& ErrSourceTypeRequired();

struct UpsertResult {
  Source source;
  bool created = false;
  bool changed = false;
  // Sources of the same mode that made room for a new one (IDs).
  std::vector<std::string> evicted;
};

class SourceStore {
 public:
  using NowFunc = std::function<int64_t()>;  // Unix milliseconds

  // ttl_ms: lifetime of a source after its last sighting or meta update.
  explicit SourceStore(int64_t ttl_ms, NowFunc now = {});
  // At most per_mode sources per capture mode (a new one pushes out the one
  // seen least recently), and at most header_bytes of request headers per
  // source (whole lines; those beyond are dropped). 0: no limit.
  void SetLimits(size_t per_mode, size_t header_bytes);

  base::Result<UpsertResult> Upsert(Source source);
  // Sources of mode (all when empty), oldest first, ties by ID.
  std::vector<Source> List(std::string_view mode);
  std::optional<Source> UpdateMeta(std::string_view id, const SourceMeta& meta);
  bool Delete(std::string_view id);
  // Removes the sources of mode (all when empty); answers how many.
  size_t Clear(std::string_view mode);

 private:
  void pruneExpiredLocked(int64_t now) REQUIRES(mu_);

  base::Mutex mu_;
  int64_t ttl_;
  NowFunc now_;
  size_t per_mode_ GUARDED_BY(mu_) = 0;
  size_t header_bytes_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Source, std::less<>> sources_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> keys_ GUARDED_BY(mu_);
};

// The system clock in Unix milliseconds.
int64_t NowMillis();

}  // namespace quillon::capture
