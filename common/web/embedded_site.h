// Files compiled into a program (a web page and its assets) served with
// what browsers need to load them fast and safely: a gzip copy made once,
// a strong ETag with 304 answers, caching for good of content-named assets
// and no caching of the page shell, plus the site's own fixed headers
// (security policy and the like) on every answer.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/httpx/request.h"
#include "common/httpx/response.h"

namespace quillon::web {

struct SiteFile {
  std::string_view path;  // "index.html", "assets/app-1a2b3c4d.js"
  std::string_view data;
};

struct SiteOptions {
  // Sent with every answer of the site (200, 304 and 404 alike).
  std::vector<std::pair<std::string, std::string>> headers;
  // Paths below this prefix carry their content's digest in their name and
  // never change; they may be cached for a year.
  std::string immutable_prefix = "assets/";
  // The Content-Type of a file, for a site with its own table; empty: the
  // common web types, then the system's table.
  std::function<std::string(std::string_view path, std::string_view data)> content_type;
};

class EmbeddedSite {
 public:
  // The files are referenced, not copied: they must outlive the site
  // (compiled-in data does).
  EmbeddedSite(std::span<const SiteFile> files, SiteOptions options);
  ~EmbeddedSite();
  EmbeddedSite(const EmbeddedSite&) = delete;
  EmbeddedSite& operator=(const EmbeddedSite&) = delete;

  // Answers GET or HEAD for the file at path (relative to the tree, no
  // leading slash) and returns true; returns false, having written
  // nothing, when the tree has no such file.
  bool Serve(std::string_view path, httpx::Request& req, httpx::ResponseWriter& w) const;

  // Writes the site's fixed headers (for answers the site does not make
  // itself, such as its 404).
  void WriteHeaders(httpx::ResponseWriter& w) const;

 private:
  struct Entry;
  std::vector<std::unique_ptr<Entry>> entries_;
  SiteOptions options_;
};

// True when an Accept-Encoding value admits gzip (a q of 0 refuses it).
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace quillon::web
