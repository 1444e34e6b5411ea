#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "internal/api/sse/hub.h"

namespace quillon::sse {

void Hub::ServeHTTP(httpx::Request& req, httpx::ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  // Which origins may read the stream is the CORS step's decision.
  // The stream lives until the client goes away, however long that is.
  w.SetWriteDeadline(std::nullopt);

  Client client = Subscribe();
  const base::ContextPtr& ctx = req.Context();
  bool ok = w.Write(kConnected).has_value() && w.Flush().has_value();
  while (ok) {
    FramePtr frame = client->Next(ctx);
    if (!frame) break;
    ok = w.Write(frame->Wire).has_value() && w.Flush().has_value();
  }
  Unsubscribe(client);
}

}  // namespace quillon::sse
