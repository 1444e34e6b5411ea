// One download request and the events a running download reports through.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/base/json.h"

namespace quillon::model {

using TaskID = std::string;
using DownloadType = std::string;

struct DownloadParams {
  TaskID ID;
  DownloadType Type;
  std::string URL;
  std::string Name;
  std::string Folder;                // relative to the download directory
  // The folder to write into, when the task service chose it (a resume
  // continues where its partial lies); empty: the download directory
  // joined with Folder.
  std::string Dir;
  std::vector<std::string> Headers;  // "Name: value" lines
  bool IsLive = false;
  std::string Format;  // chosen for a video page; empty: the plugin's own
};

inline constexpr std::string_view kProgressEventProgress = "progress";
inline constexpr std::string_view kProgressEventReady = "ready";

struct ProgressEvent {
  TaskID ID;
  std::string Type;  // "progress" or "ready"
  double Percent = 0;
  std::string Speed;
  bool IsLive = false;
};

struct MessageEvent {
  TaskID ID;
  std::string Message;
};

// How a download reports; any member may be left empty.
struct Callbacks {
  std::function<void(const ProgressEvent&)> OnProgress;
  std::function<void(const ProgressEvent&)> OnReady;
  std::function<void(const MessageEvent&)> OnMessage;
  std::function<void(const TaskID& id, const std::string& path)> OnDestination;
};

base::OrderedJson ToJson(const DownloadParams& p);
base::OrderedJson ToJson(const ProgressEvent& e);
base::OrderedJson ToJson(const MessageEvent& e);

}  // namespace quillon::model
