// The download package's named errors.
#pragma once

#include "common/base/error.h"

namespace quillon::downloader {

const base::Error& ErrUnsupportedType();  // "unsupported download type"
const base::Error& ErrNotVideo();         // "not a video file"
const base::Error& ErrTaskNotFound();     // "task not found"
const base::Error& ErrPluginDisabled();   // "the plugin for this URL is disabled"

}  // namespace quillon::downloader
