// The engine program from the build's bin/, run on a data folder of its own
// for end-to-end tests: start, health, stop or kill, and its JSON API.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"
#include "common/httpx/client.h"

namespace quillon::e2e {

namespace fs = std::filesystem;

// The archive of a shipped plugin package, as the build leaves it.
fs::path DefaultPluginRepo();
fs::path DefaultPluginArchive(const std::string& package);

struct EngineOptions {
  fs::path home;                 // config, database, plugins, logs, downloads
  fs::path default_plugin_repo;  // empty: none
  std::vector<std::string> extra_args;
  std::map<std::string, std::string> env;  // added to the caller's
};

class EngineProcess {
 public:
  explicit EngineProcess(EngineOptions options);
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Waits until the program names the port it bound and /api/v1/healthy
  // answers there; false when it ended or did not answer in time.
  bool WaitHealthy(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // SIGKILL, as a crash or a power cut would end it.
  void Kill();
  // SIGTERM; the exit status, or -1 when it did not end in time.
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool Running();

  int port() const { return port_; }
  std::string BaseURL() const;
  const fs::path& home() const { return options_.home; }
  fs::path DownloadDir() const { return options_.home / "downloads"; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Standard error and the newest log file, for failure messages.
  std::string Diagnostics() const;

  // POSTs JSON to /api/v1/<path> and returns the parsed envelope
  // ({"code","message","data"}).
  base::Result<base::Json> Post(const std::string& path, const base::Json& body = base::Json::object()) const;
  // Like Post, but fails unless "code" is "0", and returns "data".
  base::Result<base::Json> Call(const std::string& path, const base::Json& body = base::Json::object()) const;
  // Any request to a path of the engine.
  base::Result<httpx::ClientResponse> Send(const std::string& method, const std::string& path,
                                           const std::string& content_type, std::string body) const;

 private:
  void Spawn();
  int Reap(std::chrono::milliseconds timeout);

  EngineOptions options_;
  int port_ = 0;  // known once WaitHealthy read it
  uintmax_t stdout_start_ = 0;
  pid_t pid_ = -1;
  bool exited_ = true;
  httpx::Client client_;
};

// One multipart/form-data body holding a single file field.
struct MultipartBody {
  std::string content_type;
  std::string body;
};
MultipartBody MultipartFile(const std::string& field, const std::string& filename, const std::string& content);

std::string ReadFile(const fs::path& path);

}  // namespace quillon::e2e
