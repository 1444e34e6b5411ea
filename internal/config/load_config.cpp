#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "common/base/json.h"
#include "common/base/random.h"
#include "common/flag/flag.h"
#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/logger/fs_util.h"

namespace quillon::config {
namespace {

// Whether a file that failed to decode still gives a readable (possibly
// absent) API key: valid JSON whose "apiKey", if any, is text.
bool KeyReadable(std::string_view text) {
  auto doc = base::ParseOrderedJson(text);
  if (!doc) return false;
  if (doc->is_null()) return true;
  if (!doc->is_object()) return false;
  const base::OrderedJson* key = base::FindKeyFold(*doc, "apiKey");
  return !key || key->is_null() || key->is_string();
}

struct FlagDefinition {
  const char* name;
  const char* help;
};

// Every option takes a string value.
const FlagDefinition kFlags[] = {
    {"config-path", "Configuration file path"},
    {"db-path", "Database directory path"},
    {"plugins-path", "Plugins directory path"},
    {"default-plugin-repo", "Directory containing default plugin ZIPs"},
    {"port", "Server port"},
    {"mode", "Run mode: server or electron"},
    {"ffmpeg-path", "FFmpeg binary path"},
    {"ffprobe-path", "FFprobe binary path"},
    {"logs-path", "Logs directory path"},
    {"default-download-path", "Default download directory path"},
};

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Missing, also when a parent is a regular file; other failures (no
// permission to look) do not say that the file is missing.
bool NotExist(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// A value that is empty counts as not given.
void Override(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

std::string ExecutableDir(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe;
  if (n > 0) {
    exe.assign(buf, static_cast<size_t>(n));
  } else if (argv0) {
    exe = argv0;
    if (!exe.starts_with("/")) {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd)) exe = JoinPath(cwd, exe);
    }
  }
  return ParentDir(exe);
}

}  // namespace

LoadOutcome LoadConfigFrom(const LoadRequest& req) {
  LoadOutcome out;
  auto env = [&](const std::string& name) { return req.getenv ? req.getenv(name) : std::string(); };
  auto print = [&](const std::string& line) { out.diagnostics += line + "\n"; };

  std::string target = env("APP_TARGET");
  Settings values;
  values.Mode = (target == "server" || target == "electron") ? target : "electron";

  // The set writes the error line and the usage text to diagnostics.
  std::ostringstream flag_output;
  flag::FlagSet flags(req.program, &flag_output);
  std::map<std::string, const std::string*> given;
  for (const FlagDefinition& def : kFlags) given[def.name] = &flags.String(def.name, "", def.help);
  if (auto st = flags.Parse(req.args); !st) {
    out.diagnostics = flag_output.str();
    out.exit_status = base::Is(st.error(), flag::ErrHelp()) ? 0 : 2;
    return out;
  }
  auto option = [&](const std::string& name) { return *given.at(name); };

  values.DefaultPluginRepo = option("default-plugin-repo");

  values.ConfigPath = option("config-path");
  if (values.ConfigPath.empty()) {
    std::string beside_executable = JoinPath(req.exe_dir, "config.json");
    values.ConfigPath = Exists(beside_executable) ? beside_executable : "configs/config.json";
  }

  // Set when the file exists but its API key could not be read from it.
  std::optional<std::string> unreadable;
  if (Exists(values.ConfigPath)) {
    // A FIFO or a device would block start-up or feed it endless bytes.
    struct stat st;
    if (stat(values.ConfigPath.c_str(), &st) == 0 &&
        (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode))) {
      print("Error: config file " + values.ConfigPath + " is not a regular file");
      out.exit_status = 1;
      return out;
    }
    auto text = logger::ReadFile(values.ConfigPath);
    if (!text) {
      print("Failed to read config file: " + text.error().Message());
      unreadable = text.error().Message();
    } else if (auto err = DecodeInto(*text, values)) {
      print("Failed to parse config file: " + err->Message());
      if (!KeyReadable(*text)) unreadable = err->Message();
    }
  }

  Override(values.DBPath, option("db-path"));
  Override(values.PluginsPath, option("plugins-path"));
  Override(values.Port, option("port"));
  Override(values.Mode, option("mode"));
  Override(values.FFmpegPath, option("ffmpeg-path"));
  Override(values.FFprobePath, option("ffprobe-path"));
  Override(values.LogDir, option("logs-path"));

  if (values.MaxConversionRunner < 1) values.MaxConversionRunner = 2;

  // Only paths written as ./x or ../x are taken as relative to the program;
  // a log directory stays relative to the working directory.
  if (values.PluginsPath.starts_with(".")) values.PluginsPath = JoinPath(req.exe_dir, values.PluginsPath);
  if (values.DBPath.starts_with(".")) values.DBPath = JoinPath(req.exe_dir, values.DBPath);

  Override(values.RouterMode, env(kRouterModeEnv));
  Override(values.Host, env("HOST"));
  Override(values.Port, env("PORT"));
  Override(values.LogLevel, env("LOG_LEVEL"));
  Override(values.LogDir, env("LOG_DIR"));

  auto generated = req.random ? EnsureMCPToken(values, req.random) : EnsureMCPToken(values, base::RandomBytes);
  if (!generated) print("Warning: Failed to generate MCP token: " + generated.error().Message());

  if (values.Local.empty()) {
    values.Local = option("default-download-path");
    if (values.Local.empty()) values.Local = "./downloads";
  }

  if (values.FFmpegPath.empty()) {
    print("Error: -ffmpeg-path is required");
    out.exit_status = 1;
    return out;
  }

  // In mode "server" an empty key opens setup-auth to whoever asks first: a
  // damaged file must not read as "no key set yet".
  if (unreadable && values.Mode == "server") {
    print("Error: the API key in " + values.ConfigPath + " cannot be read (" + *unreadable +
          "); refusing to start in server mode. Repair or remove the file.");
    out.exit_status = 1;
    return out;
  }

  const std::string path = values.ConfigPath;
  auto cfg = std::make_unique<AppConfig>(std::move(values));
  if (NotExist(path)) {
    if (auto st = cfg->Save(); st) {
      print("Created default config file at: " + path);
    } else {
      print("Warning: Failed to create default config file: " + st.error().Message());
    }
  } else if (generated && *generated) {
    if (auto st = cfg->Save(); !st) print("Warning: Failed to persist MCP token: " + st.error().Message());
  }

  out.config = std::move(cfg);
  return out;
}

AppConfig* LoadConfig(int argc, char** argv) {
  LoadRequest req;
  if (argc > 0 && argv[0]) req.program = argv[0];
  for (int i = 1; i < argc; i++) req.args.emplace_back(argv[i]);
  req.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  req.exe_dir = ExecutableDir(argc > 0 ? argv[0] : nullptr);

  LoadOutcome out = LoadConfigFrom(req);
  if (!out.diagnostics.empty()) {
    std::fputs(out.diagnostics.c_str(), stderr);
    std::fflush(stderr);
  }
  if (out.exit_status) std::exit(*out.exit_status);
  return out.config.release();
}

}  // namespace quillon::config
