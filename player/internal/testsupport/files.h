// For tests: writing a file with its folders in one call.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace quillon::player::testsupport {

// Writes data to file, making the folders it needs; returns the path.
inline std::filesystem::path WriteFile(const std::filesystem::path& file, const std::string& data) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << data;
  return file;
}

}  // namespace quillon::player::testsupport
