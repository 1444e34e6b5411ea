// The error catalogue: numeric codes and their messages in US English and
// Simplified Chinese, chosen by the caller's Accept-Language.
#pragma once

#include <string>
#include <string_view>

namespace quillon::apperror {

enum Code : int {
  kUnknownError = 10001,
  kBadRequest = 10002,
  kNotFound = 10003,
  kInternalServerError = 10004,
  kInvalidParams = 10005,
  kUnsupportedDownloadType = 10006,
  kURLRequired = 10007,
  kInvalidTaskID = 10008,
  kTaskNotFound = 10009,
  kSignInFailed = 10010,
  kUnauthorized = 10011,
  kForbidden = 10012,
  kMethodNotAllowed = 10013,
  kConflict = 10014,
  kTooManyRequests = 10015,
  kServiceUnavailable = 10016,
  kSaveConfigFailed = 10017,
  kGetFavoritesFailed = 10018,
  kAddFavoriteFailed = 10019,
  kDeleteFavoriteFailed = 10020,
  kGetPluginsFailed = 10021,
  kImportPluginFailed = 10022,
  kDeletePluginFailed = 10023,
  kUpdatePluginFailed = 10024,
  kGetConversionsFailed = 10025,
  kAddConversionFailed = 10026,
  kDeleteConversionFailed = 10027,
  kStartConversionFailed = 10028,
  kGetTasksFailed = 10029,
  kAddTaskFailed = 10030,
  kDeleteTaskFailed = 10031,
  kStartTaskFailed = 10032,
  kStopTaskFailed = 10033,
  kUpdateTaskFailed = 10034,
  kGetTaskLogFailed = 10035,
  kGetTaskFoldersFailed = 10036,
};

// Loads the compiled-in message files (zh-CN first). GetMessage loads them
// on first use; calling this at start-up makes a broken build stop there.
void Init();

// The message for code in the language that best matches lang (an
// Accept-Language value): Simplified and Traditional Chinese tags give the
// zh-CN text, everything else the en-US text; a code outside the catalogue
// gives "Unknown Error".
std::string GetMessage(int code, std::string_view lang);

// "zh-CN" or "en-US": the catalogue language for an Accept-Language value;
// empty when nothing in it matches (English then applies).
std::string_view MatchLanguage(std::string_view accept_language);

}  // namespace quillon::apperror
