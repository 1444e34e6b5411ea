// Finding the file a download produced: the names its output pattern
// matches in the download folder, and BBDown's console lines.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/glob.h"

namespace quillon::service {

// The output of a download: the first match with a video media type, else
// the first (matches in name order).
std::string BestFile(const std::vector<std::string>& matches);

// Candidate output paths read from BBDown's console lines.
std::vector<std::string> InferOutputFromLogs(const std::vector<std::string>& lines, const std::string& dir);

// The entries of download folders, each read once, answering the output
// pattern "<dir>/<name>.*" the way base::Glob does: the name keeps its pattern
// characters (with '\\' escaping), a leading '.' is matched only by a '.',
// matches come in name order. A name with a '/' reaches into subfolders
// and is handed to base::Glob itself. Not safe for concurrent use; one index
// serves one page of the task list.
class FolderIndex {
 public:
  std::vector<std::string> Matches(const std::string& dir, const std::string& name);

 private:
  const std::vector<std::string>& entries(const std::string& dir);
  std::map<std::string, std::vector<std::string>> folders_;
};

}  // namespace quillon::service
