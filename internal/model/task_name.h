// The one rule for download task names, used wherever a name enters the
// engine (task creation and editing, the page-title filler, automation
// starts): a task name becomes the file name of the download, so it must
// name a file directly inside its folder and never climb out of it.
#pragma once

#include <string_view>

namespace quillon::model {

// True when name is a plain file name: not empty, not "." or "..", and free
// of "/", backslash, carriage return, line feed and NUL. The caller trims
// white space first and decides whether an empty name is allowed.
bool IsPlainFileName(std::string_view name);

}  // namespace quillon::model
