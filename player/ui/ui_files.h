// The built-in web interface, compiled into the program.
#pragma once

#include <span>
#include <string_view>

namespace quillon::player::ui {

struct File {
  std::string_view path;  // relative to the tree: "index.html", "assets/index-1a2b3c4d.js"
  std::string_view data;
};

// Every file of the tree, sorted by source path.
std::span<const File> Files();
// The file at path, or nullptr.
const File* Find(std::string_view path);

}  // namespace quillon::player::ui
