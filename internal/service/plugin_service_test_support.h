// Test helpers: ZIP archives written with libzip, and a plugin service over
// a real plugins directory and database in a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/pkg/plugin/manager.h"
#include "internal/repository/db.h"
#include "internal/repository/plugin_repository.h"
#include "internal/repository/test_util.h"
#include "internal/service/plugin_service.h"

namespace quillon::service::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  mode_t mode = S_IFREG | 0644;  // S_IFLNK | 0777 for a link whose target is data
};

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFileBytes(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The bytes of a ZIP archive holding entries in this order.
inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
  static int counter = 0;
  std::string path = (std::filesystem::temp_directory_path() /
                      ("quillon-zip-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".zip"))
                         .string();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  if (!z) return "";
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.name.ends_with('/')) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    EXPECT_GE(idx, 0) << e.name;
    if (!e.name.ends_with('/')) {
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(e.mode) << 16);
    }
  }
  EXPECT_EQ(zip_close(z), 0);
  std::string bytes = ReadFileBytes(path);
  std::filesystem::remove(path);
  return bytes;
}

// A package description with the given fields (and no schema arguments).
inline std::string PackageConfig(const std::string& name, const std::string& type, const std::string& version = "1.0.0",
                                 const std::string& extra = "") {
  return R"({"name": ")" + name + R"(", "type": ")" + type + R"(", "version": ")" + version +
         R"(", "binName": "run.sh", "description": "中文说明")" + extra + "}";
}

// A loadable package archive: config.json and its program.
inline std::string PackageZip(const std::string& name, const std::string& type, const std::string& version = "1.0.0",
                              const std::string& extra = "") {
  return MakeZip(
      {{"config.json", PackageConfig(name, type, version, extra)}, {"run.sh", "#!/bin/sh\necho hi\n", S_IFREG | 0755}});
}

class PluginServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    plugins_dir_ = tmp_.Join("plugins");
    std::filesystem::create_directories(plugins_dir_);
    db_ = repository::testing::MustOpen(tmp_.Join("data.db"));
    ASSERT_TRUE(db_);
    repo_ = std::make_unique<repository::PluginRepository>(db_.get());
    manager_ = std::make_unique<plugin::Manager>(plugins_dir_);
    MakeService();
  }
  void MakeService(PluginServiceOptions options = {}) {
    service_ = std::make_unique<PluginService>(repo_.get(), manager_.get(), plugins_dir_, options);
  }
  std::string PluginPath(const std::string& rel) const { return plugins_dir_ + "/" + rel; }
  model::PluginEntity MustFindByType(const std::string& type) {
    auto row = repo_->FindByType(type);
    EXPECT_TRUE(row) << type;
    return row ? *row : model::PluginEntity{};
  }
  size_t RowCount() {
    auto rows = repo_->FindAll();
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 0;
  }

  repository::testing::TempDir tmp_;
  std::string plugins_dir_;
  std::unique_ptr<repository::DB> db_;
  std::unique_ptr<repository::PluginRepository> repo_;
  std::unique_ptr<plugin::Manager> manager_;
  std::unique_ptr<PluginService> service_;
};

}  // namespace quillon::service::testing
