/*
 * Defines each named error as a function-local static, built on the first call even when several
 * threads make it at once, so every caller gets a reference to the same finished object.
 */
#include "internal/pkg/downloader/errors.h"

namespace quillon::downloader {

const base::Error& ErrUnsupportedType() {
  static const base::Error e = base::Error::Sentinel("unsupported download type");
  return e;
}
const base::Error& ErrNotVideo() {
  static const base::Error e = base::Error::Sentinel("not a video file");
  return e;
}
const base::Error& ErrPluginDisabled() {
  static const base::Error e = base::Error::Sentinel("the plugin for this URL is disabled");
  return e;
}
const base::Error& ErrTaskNotFound() {
  static const base::Error e = base::Error::Sentinel("task not found");
  return e;
}

}  // namespace quillon::downloader
