// The console's tree as the build embeds it (embed_tree.cmake).
#pragma once

#include <span>
#include <string_view>

namespace quillon::console::ui {

struct File {
  std::string_view path;
  std::string_view data;
};

std::span<const File> Files();

}  // namespace quillon::console::ui
