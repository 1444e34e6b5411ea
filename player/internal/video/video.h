// A list entry and the video source interface shared by folder and database mode.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/error.h"

namespace quillon::player::video {

struct Video {
  std::string Title;  // the file name, extension included
  std::string URL;    // "stream/" + the percent-encoded path relative to the video folder
  bool operator==(const Video&) const = default;
};

nlohmann::ordered_json ToJson(const Video& v);
nlohmann::ordered_json ToJson(const std::vector<Video>& videos);

// A list entry with what the page shows beside it.
struct VideoDetails {
  Video video;
  std::string name;  // the task's name in database mode; empty in folder mode
  std::string file;  // the file's real path
};

class Service {
 public:
  virtual ~Service() = default;
  virtual std::string GetVideoDir() const = 0;
  // The current list; nothing is cached between calls.
  base::Result<std::vector<Video>> GetVideoFiles() const;
  // The same list with the details of each entry.
  virtual base::Result<std::vector<VideoDetails>> GetVideoDetails() const = 0;
};

// The entry for a file at relative_path (relative to the video folder, "/"-separated).
Video MakeVideo(std::string_view relative_path);

}  // namespace quillon::player::video
