// The multipart/form-data reader of the plugin import route. The input's
// first line is the Content-Type, the rest the body. The body read whole
// and read in small uneven pieces gives the same parts, or fails both ways.
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "internal/api/handler/plugin_handler_multipart.h"

namespace {

using namespace quillon;

class Collect final : public handler::MultipartReader::Sink {
 public:
  base::Status OnPartBegin(const handler::FormPartHead& head) override {
    QUILLON_FUZZ_CHECK(!open_);
    open_ = true;
    parts.push_back(handler::FormPart{head.name, head.filename, {}});
    return base::Ok();
  }
  base::Status OnPartData(std::string_view data) override {
    QUILLON_FUZZ_CHECK(open_ && !data.empty());
    parts.back().data.append(data);
    return base::Ok();
  }
  base::Status OnPartEnd() override {
    QUILLON_FUZZ_CHECK(open_);
    open_ = false;
    return base::Ok();
  }
  std::vector<handler::FormPart> parts;

 private:
  bool open_ = false;
};

}  // namespace

QUILLON_FUZZ_TARGET(multipart) {
  size_t nl = data.find('\n');
  std::string_view type = nl == std::string_view::npos ? data : data.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
  auto boundary = handler::MultipartBoundary(type);
  if (!boundary) return;
  auto whole = handler::ParseMultipart(body, *boundary);

  Collect collect;
  handler::MultipartReader reader(*boundary, collect);
  base::Status st;
  for (size_t i = 0, at = 0; st && at < body.size(); ++i) {
    size_t n = static_cast<unsigned char>(body[i % body.size()]) % 7 + 1;
    st = reader.Feed(body.substr(at, n));
    at += n;
  }
  if (st) st = reader.Finish();
  QUILLON_FUZZ_CHECK(st.has_value() == whole.has_value());
  if (!whole) return;
  QUILLON_FUZZ_CHECK(collect.parts.size() == whole->size());
  for (size_t i = 0; i < whole->size(); ++i) {
    QUILLON_FUZZ_CHECK(collect.parts[i].name == (*whole)[i].name);
    QUILLON_FUZZ_CHECK(collect.parts[i].filename == (*whole)[i].filename);
    QUILLON_FUZZ_CHECK(collect.parts[i].data == (*whole)[i].data);
  }
}
