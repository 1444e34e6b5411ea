#include <algorithm>
#include <filesystem>

#include "common/base/strings.h"
#include "common/base/format.h"
#include "internal/logger/logger.h"
#include "internal/model/download_name.h"
#include "internal/pkg/downloader/downloader.h"
#include "internal/pkg/downloader/errors.h"

namespace quillon::downloader {
namespace {

// The text after the last dot of a name, not crossing a "/"; empty when
// there is none.
std::string_view NameExt(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (name.find('/', dot) != std::string_view::npos) return {};
  return name.substr(dot + 1);
}

// The value of a setting in the merged settings, else the argument's default.
const base::OrderedJson* MergedOrDefault(const std::map<std::string, schema::ArgDef>& args, const Settings& settings,
                                         const std::string& name) {
  if (auto it = settings.find(name); it != settings.end()) return &it->second;
  if (auto it = args.find(name); it != args.end() && it->second.HasDefault()) return &it->second.Default;
  return nullptr;
}

std::string ValueText(const base::OrderedJson* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

bool IsTrue(const base::OrderedJson* v) {
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) return base::EqualFold(base::TrimSpace(v->get<std::string>()), "true");
  return ValueText(v) == "true";
}

// The download directory joined with the task's folder. A folder that
// climbs out of the download directory is refused: it comes from the
// request that created the task.
base::Result<std::string> LocalDir(const std::string& base_dir, const std::string& folder) {
  if (folder.empty()) return base_dir;
  std::filesystem::path rel = std::filesystem::path(folder).relative_path().lexically_normal();
  if (!rel.empty() && *rel.begin() == "..") {
    return base::Fail("folder " + folder + " lies outside the download directory");
  }
  std::string joined = (std::filesystem::path(base_dir) / rel).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

// A setting's value as it may be logged.
std::string LoggedValue(const std::string& param, const base::OrderedJson& value) {
  auto red = RedactArgs({param, ValueText(&value)});
  if (red.size() == 2) return red[1];
  return ValueText(&value);
}

}  // namespace

bool IsDirectExt(std::string_view ext) {
  // Everything the direct-file package's match rules hand it: video, audio
  // and subtitles. An extension missing here fails an aria2 task or stores
  // the file under another extension.
  static constexpr std::string_view kExts[] = {"mp4",  "mkv", "flv", "m3u8", "ts",   "mov",  "avi",
                                               "webm", "wmv", "m4v",                                  // video
                                               "mp3",  "m4a", "aac", "flac", "wav",  "ogg",  "opus",  // audio
                                               "srt",  "vtt", "ass", "ssa",  "ttml", "dfxp", "lrc"};  // subtitles
  std::string e = base::ToLower(ext);
  return std::find(std::begin(kExts), std::end(kExts), e) != std::end(kExts);
}

std::vector<std::string> OrderArgs(const std::map<std::string, schema::ArgDef>& args) {
  std::vector<std::pair<int64_t, std::string>> indexed;
  std::vector<std::string> rest;
  for (const auto& [name, def] : args) {
    if (def.Index) {
      indexed.emplace_back(*def.Index, name);
    } else {
      rest.push_back(name);  // the map keeps byte order
    }
  }
  std::stable_sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(args.size());
  for (auto& [_, name] : indexed) out.push_back(std::move(name));
  for (auto& name : rest) out.push_back(std::move(name));
  return out;
}

void normalizeAdvancedSettings(const std::string& plugin_type, const std::map<std::string, schema::ArgDef>& args,
                               Settings& settings) {
  if (plugin_type != "bbdown") return;
  if (!base::TrimSpace(ValueText(MergedOrDefault(args, settings, "--access-token"))).empty()) return;
  for (const char* param : {"--use-app-api", "--use-tv-api"}) {
    if (!IsTrue(MergedOrDefault(args, settings, param))) continue;
    settings[param] = false;
    logger::Warn("Disabled BBDown API mode because access token is empty", {logger::String("param", param)});
  }
}

Settings DownloaderSvc::loadAdvancedSettings(const plugin::Plugin& plugin, const std::string& plugin_type) const {
  PluginLookup repo;
  {
    base::MutexLock lock(repo_mu_);
    repo = repo_;
  }
  if (!repo) return {};
  auto record = repo(plugin_type);
  if (!record) {
    logger::Warn("Failed to load plugin for advanced settings",
                 {logger::String("pluginType", plugin_type), logger::Err(record.error())});
    return {};
  }
  const std::string& text = record->AdvancedSettings;
  if (text.empty() || text == "{}") return {};
  auto parsed = base::ParseOrderedJson(text);
  if (parsed && !parsed->is_object()) parsed = base::Fail("advanced settings are not a JSON object");
  if (!parsed) {
    logger::Warn("Failed to parse advanced settings, using defaults",
                 {logger::String("pluginType", plugin_type), logger::Err(parsed.error())});
    return {};
  }
  Settings merged;
  for (const auto& [name, def] : plugin.Config.Schema.Args) {
    if (auto it = parsed->find(name); it != parsed->end()) {
      merged[name] = *it;
    } else if (def.HasDefault()) {
      merged[name] = def.Default;
    }
  }
  logger::Debug("Loaded advanced settings for plugin",
                {logger::String("pluginType", plugin_type), logger::Int("settingsCount", merged.size())});
  return merged;
}

base::Result<std::vector<std::string>> DownloaderSvc::buildArgs(const plugin::Plugin& plugin,
                                                                const std::string& plugin_type,
                                                                const model::DownloadParams& task) const {
  const auto& defs = plugin.Config.Schema.Args;
  Settings settings = loadAdvancedSettings(plugin, plugin_type);
  normalizeAdvancedSettings(plugin_type, defs, settings);

  std::string ext = guessExtFromURL(task);
  if (task.Type == "aria2" && !IsDirectExt(ext)) {
    return base::Fail(base::WrapWith(ErrNotVideo().Message() + ": " + ext, ErrNotVideo()));
  }
  if (ext == "html" || ext == "htm") ext = "mp4";

  // The routes refuse such names; a row stored before they did (or written
  // by hand) still must not place the file outside the download folder.
  if (auto plain = model::NormalizeDownloadName(task.Name); !plain) {
    return base::Fail(base::WrapWith(base::Sprintf("%s: %q", plain.error().Message(), task.Name), plain.error()));
  }
  std::string name = task.Name;
  std::string_view name_ext = NameExt(name);
  if (!name_ext.empty() && base::EqualFold(name_ext, ext) && name.size() > name_ext.size() + 1) {
    name.resize(name.size() - name_ext.size() - 1);
  }
  auto local_dir = task.Dir.empty() ? LocalDir(cfg_->GetLocalDir(), task.Folder) : base::Result<std::string>(task.Dir);
  if (!local_dir) return base::Fail(local_dir.error());

  DownloadVars vars;
  vars.text = {
      {"url", task.URL},
      {"name", name},
      {"name_auto", name + "." + ext},
      {"localDir", *local_dir},
      {"proxy", cfg_->GetDownloadProxy()},
      {"ffmpegPath", cfg_->GetFFmpegPath()},
      {"logs-path", cfg_->GetLogDir()},
      {"format", task.Format},
  };
  vars.headers = task.Headers;
  vars.deleteSegments = cfg_->GetDeleteSegments();
  logger::Debug("downloader resolved localDir",
                {logger::String("id", task.ID), logger::String("type", task.Type), logger::String("name", name),
                 logger::String("folder", task.Folder), logger::String("localDir", *local_dir),
                 logger::String("nameAuto", vars.text["name_auto"])});

  std::vector<std::string> out;
  for (const std::string& arg : OrderArgs(defs)) {
    const schema::ArgDef& def = defs.at(arg);
    const base::OrderedJson* value = &def.Default;
    if (auto it = settings.find(arg); it != settings.end()) {
      value = &it->second;
      logger::Debug("Using advanced setting for parameter",
                    {logger::String("param", arg), logger::String("value", LoggedValue(arg, it->second))});
    }
    bool flag = arg.starts_with("-");
    for (const std::string& text : ResolveTemplate(*value, vars)) {
      if (def.Type == "boolean") {
        if (text == "true" && flag) out.push_back(arg);
      } else if (def.Type == "number") {
        if (flag) out.push_back(arg);
        out.push_back(text);
      } else if (def.Type == "string" || def.Type == "file") {
        if (text.empty()) continue;
        std::string lower = base::ToLower(base::TrimSpace(text));
        if (plugin_type == "aria2" && arg.starts_with("--") && (lower == "true" || lower == "false")) {
          out.push_back(arg + "=" + lower);
          continue;
        }
        if (flag) out.push_back(arg);
        out.push_back(text);
      }
    }
  }
  return out;
}

}  // namespace quillon::downloader
