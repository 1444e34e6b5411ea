/*
 * Runs the built server program as a child process on a home folder of its own and talks to it
 * over HTTP. The constructor makes the folders and forks the program; WaitHealthy must then
 * succeed before any request, since it learns the port from the child's output. Post builds on
 * Send, and Call on Post, each adding stricter checks of the answer. Reap is the one place that
 * collects the child's exit status and sets exited_, which guards the later waits and signals.
 */
#include "tests/e2e/engine/engine_process.h"

#include "re2/re2.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quillon::e2e {

using namespace std::chrono_literals;

fs::path DefaultPluginRepo() { return fs::path(QUILLON_BUILD_DIR) / "default-plugins"; }
fs::path DefaultPluginArchive(const std::string& package) { return DefaultPluginRepo() / (package + ".zip"); }

// A file that cannot be opened gives an empty string. WaitHealthy relies on this while the child
// has not yet created its stdout.log.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

httpx::ClientOptions LocalClientOptions() {
  httpx::ClientOptions o;
  // Requests go to the loopback address, which a proxy from the caller's environment could not
  // reach.
  o.use_environment_proxy = false;
  o.timeout = 60s;
  return o;
}

}  // namespace

EngineProcess::EngineProcess(EngineOptions options) : options_(std::move(options)), client_(LocalClientOptions()) {
  for (const char* d : {"logs", "plugins", "downloads", "data"}) fs::create_directories(options_.home / d);
  Spawn();
}

EngineProcess::~EngineProcess() {
  if (!exited_) Kill();
}

void EngineProcess::Spawn() {
  const std::string program = std::string(QUILLON_BUILD_DIR) + "/bin/server";
  const fs::path& h = options_.home;
  std::vector<std::string> args = {program,
                                   "-config-path",
                                   (h / "config.json").string(),
                                   "-db-path",
                                   (h / "data").string(),
                                   "-plugins-path",
                                   (h / "plugins").string(),
                                   "-logs-path",
                                   (h / "logs").string(),
                                   "-default-download-path",
                                   (h / "downloads").string(),
                                   "-ffmpeg-path",
                                   "/usr/bin/ffmpeg",
                                   "-ffprobe-path",
                                   "/usr/bin/ffprobe",
                                   "-port",
                                   "0"};
  if (!options_.default_plugin_repo.empty()) {
    args.push_back("-default-plugin-repo");
    args.push_back(options_.default_plugin_repo.string());
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    // The caller's PORT, HOST or proxy must not redirect the engine.
    if (name == "PORT" || name == "HOST" || name == "LOG_DIR" || options_.env.count(name)) continue;
    if (name == "http_proxy" || name == "https_proxy" || name == "HTTP_PROXY" || name == "HTTPS_PROXY") continue;
    env.push_back(kv);
  }
  // The loop above left out the names set here, so each appears once, with the value from the
  // options.
  for (const auto& [k, v] : options_.env) env.push_back(k + "=" + v);

  const std::string out = (h / "stdout.log").string(), err = (h / "stderr.log").string();
  // An engine started again on the same home appends to the same file.
  std::error_code ec;
  // Marks where this run's output begins. Without it WaitHealthy could pick up the port that an
  // earlier run on the same home had logged.
  stdout_start_ = fs::exists(out, ec) ? fs::file_size(out, ec) : 0;
  port_ = 0;
  pid_ = ::fork();
  // The child leads a process group of its own, which lets Kill signal the engine and its
  // downloaders together without hitting the test. Failures leave through _exit, so the exit
  // handlers copied from the test process do not run.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    if (::chdir(h.c_str()) != 0) ::_exit(126);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& kv : env) envp.push_back(kv.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  exited_ = false;
}

// Gives the exit code, 128 plus the signal number for a killed child (SIGKILL, 9, gives 137), or
// -1 if it still runs at the deadline. The deadline is tested after waitpid, so a timeout of zero
// still polls once.
int EngineProcess::Reap(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

// Not a pure query: if the child has ended, this collects its status, and a later Stop then
// returns -1 instead of the exit code.
bool EngineProcess::Running() { return !exited_ && Reap(0ms) == -1; }

bool EngineProcess::WaitHealthy(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The engine binds port 0 and names the address it got once it listens.
  static const RE2 kListening(R"(Starting HTTP server on \S*:(\d+))");
  while (port_ == 0) {
    if (!Running() || std::chrono::steady_clock::now() >= deadline) return false;
    std::string out = Stdout();
    if (out.size() > stdout_start_) RE2::PartialMatch(std::string_view(out).substr(stdout_start_), kListening, &port_);
    if (port_ == 0) std::this_thread::sleep_for(20ms);
  }
  while (std::chrono::steady_clock::now() < deadline) {
    // An engine that dies while starting ends the wait at once instead of using up the timeout.
    if (!Running()) return false;
    auto r = Send("GET", "/api/v1/healthy", "", "");
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void EngineProcess::Kill() {
  if (exited_) return;
  // The whole group: the downloader programs it runs die with it, as they
  // would when the machine loses power.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  Reap(30s);
}

// Asks with SIGTERM and returns the exit code, so 0 means an orderly end. -1 means that the engine
// had already exited or had to be killed after the timeout.
int EngineProcess::Stop(std::chrono::milliseconds timeout) {
  if (exited_) return -1;
  ::kill(pid_, SIGTERM);
  int status = Reap(timeout);
  if (status == -1) Kill();
  return status;
}

std::string EngineProcess::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string EngineProcess::Stdout() const { return ReadFile(options_.home / "stdout.log"); }
std::string EngineProcess::Stderr() const { return ReadFile(options_.home / "stderr.log"); }

std::string EngineProcess::Diagnostics() const {
  std::string out = "--- stderr\n" + Stderr();
  std::error_code ec;
  // With an error code the iterator is simply empty when the folder cannot be read, so a failure
  // message never throws.
  for (const auto& e : fs::directory_iterator(options_.home / "logs", ec)) {
    if (e.is_regular_file()) out += "--- " + e.path().filename().string() + "\n" + ReadFile(e.path());
  }
  return out;
}

base::Result<httpx::ClientResponse> EngineProcess::Send(const std::string& method, const std::string& path,
                                                        const std::string& content_type, std::string body) const {
  httpx::ClientRequest req;
  req.method = method;
  req.url = BaseURL() + path;
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  req.body = std::move(body);
  return client_.Do(req);
}

base::Result<base::Json> EngineProcess::Post(const std::string& path, const base::Json& body) const {
  auto r = Send("POST", "/api/v1/" + path, "application/json", body.dump());
  if (!r) return base::Fail(r.error());
  auto parsed = base::ParseJson(r->body);
  if (!parsed) {
    return base::Fail(base::Error::New(path + ": HTTP " + std::to_string(r->status) + ", not JSON: " + r->body));
  }
  return *parsed;
}

// Unwraps the reply envelope: a code other than "0" becomes an error carrying the whole reply,
// otherwise only "data" is returned. A reply without "data" gives null.
base::Result<base::Json> EngineProcess::Call(const std::string& path, const base::Json& body) const {
  auto env = Post(path, body);
  if (!env) return env;
  if (!env->is_object() || env->value("code", "") != "0") {
    return base::Fail(base::Error::New(path + " answered " + env->dump()));
  }
  return (*env)["data"];
}

// Builds a form body with a single file part. The boundary is fixed, so the content must not
// contain it, and the blank line after the headers is what separates them from the content.
MultipartBody MultipartFile(const std::string& field, const std::string& filename, const std::string& content) {
  const std::string boundary = "quillon-e2e-7d1f0c9a2b";
  MultipartBody m;
  m.content_type = "multipart/form-data; boundary=" + boundary;
  m.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/zip\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  return m;
}

}  // namespace quillon::e2e
