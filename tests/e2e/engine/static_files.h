// A plain file server on 127.0.0.1 over a folder, for media the engine
// downloads in end-to-end tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace quillon::httpx::testing {
class TestServer;
}

namespace quillon::e2e {

class StaticFiles {
 public:
  explicit StaticFiles(std::filesystem::path root);
  ~StaticFiles();
  // http://127.0.0.1:<port>/<path>
  std::string URL(const std::string& path) const;

 private:
  std::unique_ptr<httpx::testing::TestServer> server_;
};

}  // namespace quillon::e2e
