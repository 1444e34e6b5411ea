// The title of a web page, used to name a task created without a name.
#pragma once

#include <string>
#include <string_view>

#include "common/base/context.h"
#include "common/base/error.h"

namespace quillon::service {

// The first of og:title, meta title and <title> in an HTML text, trimmed;
// empty when there is none.
std::string ExtractTitle(std::string_view body);

// The page title of url (og:title, meta title, then <title>); empty when
// none is found.
// ctx may end the request early.
base::Result<std::string> GetPageTitle(const std::string& url, const base::ContextPtr& ctx = nullptr);

// A name taken from a file name ("clip.final.mp4" -> "clip.final"): made a
// plain name, its last extension dropped since the downloader adds its own.
// Empty when nothing usable is left.
std::string NameFromFileName(std::string_view file_name);

// The name the last non-empty segment of url's path gives (percent-decoded,
// as NameFromFileName); empty when the path has none.
std::string NameFromURL(std::string_view url);

// The file name of a Content-Disposition value, as NameFromFileName; empty
// when it names none.
std::string NameFromDisposition(std::string_view header);

// A better name for a task created without one, asked of the URL itself: the
// title of a page answering 2xx with HTML; for any other answer the file name
// its Content-Disposition gives. Empty when the answer gives neither (an error
// page's title never names a task). ctx may end the request early.
base::Result<std::string> GuessTaskName(const std::string& url, const base::ContextPtr& ctx);

}  // namespace quillon::service
