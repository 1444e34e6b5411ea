/*
 * Finds a built-in file by exact path, scanning the list in order.
 */
#include "player/ui/ui_files.h"

namespace quillon::player::ui {

const File* Find(std::string_view path) {
  for (const File& f : Files()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace quillon::player::ui
