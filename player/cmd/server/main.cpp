// quillon-player: serves the built-in interface, the video list and the
// video files to browsers on the local network.
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/strings.h"
#include "common/httpx/mode.h"
#include "common/httpx/server.h"
#include "player/cmd/server/dotenv.h"
#include "player/cmd/server/options.h"
#include "player/cmd/server/shutdown.h"
#include "player/internal/http/plain_log.h"
#include "player/internal/http/router.h"
#include "player/internal/video/thumbs.h"

namespace {

using namespace quillon;
using player::http::Logf;

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// A comma-separated list from the option, else from the variable.
std::vector<std::string> ListOption(const std::string& option, const char* variable) {
  std::vector<std::string> out;
  for (const auto& item : base::Split(option.empty() ? EnvOr(variable, "") : option, ",")) {
    std::string_view v = base::TrimSpace(item);
    if (!v.empty()) out.emplace_back(v);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  player::BlockShutdownSignals();
  player::LoadDotEnv(".env");

  std::string mode = EnvOr("QUILLON_ROUTER_MODE", "release");
  std::string host = EnvOr("HOST", "0.0.0.0");
  std::string port = EnvOr("PORT", "8080");

  player::ParsedOptions parsed = player::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.kind != player::ParsedOptions::Kind::kRun) {
    if (!parsed.message.empty()) std::cerr << parsed.message << "\n";
    std::cerr << player::UsageText(argv[0]);
    return parsed.kind == player::ParsedOptions::Kind::kHelp ? 0 : 2;
  }

  std::string addr = host + ":" + port;
  if (auto st = httpx::SetRouterMode(mode); !st) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }

  player::http::Config cfg{parsed.options.video_root, parsed.options.db_path, addr,
                           player::video::DefaultThumbnailDir(),
                           ListOption(parsed.options.allowed_origins, "ALLOWED_ORIGINS"),
                           ListOption(parsed.options.allowed_hosts, "ALLOWED_HOSTS")};
  auto router = player::http::NewWithConfig(cfg);

  // Without a higher limit the player still serves, only fewer clients.
  (void)httpx::RaiseOpenFileLimit();
  httpx::ServerOptions opts;
  opts.read_timeout = std::chrono::seconds(10);
  opts.read_header_timeout = std::chrono::seconds(5);
  opts.write_timeout = std::chrono::seconds(15);
  opts.idle_timeout = std::chrono::seconds(60);
  httpx::Server server(router, opts);

  // The line names the address actually bound (PORT=0 picks a free one),
  // which is what whoever started the player waits for.
  if (auto st = server.Listen(addr); !st) {
    Logf("[http] listen: %v", st.error());
    return 1;
  }
  Logf("[http] listening on %s (mode=%s)", server.Addr(), mode);
  std::thread serving([&] {
    auto st = server.Serve();
    if (!st && !base::Is(st.error(), httpx::ErrServerClosed())) {
      Logf("[http] serve: %v", st.error());
      std::_Exit(1);
    }
  });

  player::GracefulShutdown([&] {
    Logf("[http] shutting down ...");
    // The process ends after this whether or not every connection closed in time.
    (void)server.Shutdown(base::WithTimeout(base::Background(), std::chrono::seconds(10)).first);
  });
  serving.join();
  return 0;
}
