// The HLS playlist reader over arbitrary bytes: a fetched playlist is the
// server's text. The first line is taken as the playlist URL once, and the
// whole input as the text against a fixed URL; the attribute-list reader
// gets the input as a tag's attributes.
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "common/base/strings.h"
#include "common/netx/url.h"
#include "internal/pkg/playlist/playlist.h"

QUILLON_FUZZ_TARGET(hls_parse) {
  std::string_view input = data;
  (void)quillon::playlist::ParseHLS("https://media.example/show/ep1/master.m3u8?t=1", input);
  size_t nl = input.find('\n');
  if (nl != std::string_view::npos) (void)quillon::playlist::ParseHLS(input.substr(0, nl), input.substr(nl + 1));
  (void)quillon::playlist::parseAttributeList(input);
  // A variant's URL is what the general reference rules give, whichever
  // way the reader resolved it.
  std::string_view line = input.substr(0, nl == std::string_view::npos ? input.size() : nl);
  if (line.find('\r') == std::string_view::npos) {
    auto base = quillon::netx::URL::Parse("http://a/b/c/d;p?q");
    // The reader drops a byte-order mark at the start of every line.
    std::string_view uri = quillon::base::TrimPrefix(line, "\xEF\xBB\xBF");
    auto ref = quillon::netx::URL::Parse(quillon::base::TrimSpace(uri));
    auto listed = quillon::playlist::ParseHLS("http://a/b/c/d;p?q",
                                              "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + std::string(line));
    if (base && ref && listed && listed->IsMaster) {
      std::string want = base->ResolveReference(*ref).String();
      if (listed->Variants[0].URL != want) __builtin_trap();
    }
    (void)quillon::playlist::resolveURL(*base, line);
  }
  return;
}
