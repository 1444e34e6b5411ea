/*
 * Checks type inference from path text, then registration against a database file in a temporary
 * directory. The fixture builds the chain of database, repository and service anew for each test,
 * so record counts start from zero. The tests write small files, register them through the
 * service, and read back through the service or directly through the repository.
 */
#include "internal/service/asset_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "internal/repository/test_util.h"
#include "internal/service/plugin_service_test_support.h"

namespace quillon::service {
namespace {

namespace fs = std::filesystem;

TEST(InferAssetTypeTest, ByExtensionOfTheFinalElement) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The less obvious rows: "/d/.mp4" is all extension, "/d/v.1/notes" has its dot in a directory
  // name, and in "/d/x.mp4.part" the last extension decides.
  const Case cases[] = {
      {"/d/Clip.MP4", "video"}, {"/d/a.webm", "video"},   {"/d/.mp4", "video"},     {"/d/song.FLAC", "audio"},
      {"/d/x.m4a", "audio"},    {"/d/p.jpeg", "image"},   {"/d/s.vtt", "subtitle"}, {"/d/pack.tgz", "archive"},
      {"/d/stream.ts", "text"}, {"/d/v.1/notes", "text"}, {"/d/readme", "text"},    {"/d/x.mp4.part", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(InferAssetType(c.path), c.type) << c.path;
}

class AssetServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = repository::testing::MustOpen(tmp_.Join("data.db"));
    // MustOpen returns null on failure; stopping here keeps that null out of the repository.
    ASSERT_TRUE(db_);
    repo_ = std::make_unique<repository::AssetRepository>(db_.get());
    service_ = std::make_unique<AssetService>(repo_.get());
  }
  // Members are destroyed in reverse order, so the service goes before the repository it points
  // to, then the database, and last the directory holding the database file. Keep this order.
  repository::testing::TempDir tmp_;
  std::unique_ptr<repository::DB> db_;
  std::unique_ptr<repository::AssetRepository> repo_;
  std::unique_ptr<AssetService> service_;
};

TEST_F(AssetServiceTest, RegistersOnceAndKeepsTheFirstRecord) {
  std::string path = tmp_.Join("Clip.MP4");
  testing::WriteFileBytes(path, "12345");
  auto asset = service_->RegisterDownloadAsset(path);
  ASSERT_TRUE(asset) << asset.error().Message();
  EXPECT_EQ(asset->ID.size(), 10u);
  EXPECT_EQ(asset->Type, "video");
  EXPECT_EQ(asset->Size, 5);
  EXPECT_EQ(asset->MimeType, "video/mp4");
  EXPECT_EQ(asset->DisplayName, "Clip.MP4");
  EXPECT_EQ(asset->Path, path);
  EXPECT_EQ(asset->SourceType, "download");
  EXPECT_EQ(asset->CreatedBy, "download");
  EXPECT_EQ(asset->CreatedByRunID, "");

  // The file grows from 5 to 10 bytes and the second call uses other labels, so the old size and
  // source below show that the stored record came back unrefreshed.
  testing::WriteFileBytes(path, "1234567890");
  auto again = service_->RegisterAutomationOutputAsset(path, "run-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, asset->ID);
  EXPECT_EQ(again->Size, 5);
  EXPECT_EQ(again->SourceType, "download");

  auto found = service_->FindByPath(path);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, asset->ID);
}

TEST_F(AssetServiceTest, AutomationOutputAndUnknownExtension) {
  std::string path = tmp_.Join("out.xyz123");
  // An empty file is enough to register; only a failed stat refuses one.
  testing::WriteFileBytes(path, "");
  auto asset = service_->RegisterAutomationOutputAsset(path, "run-7");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->Type, "text");
  EXPECT_EQ(asset->MimeType, "");
  EXPECT_EQ(asset->SourceType, "automation-output");
  EXPECT_EQ(asset->CreatedBy, "automation");
  EXPECT_EQ(asset->CreatedByRunID, "run-7");
}

TEST_F(AssetServiceTest, MissingFileFailsAndStoresNothing) {
  auto asset = service_->RegisterDownloadAsset(tmp_.Join("missing.mp4"));
  ASSERT_FALSE(asset);
  // The system's error code must stay recognisable through the service, so callers can tell a
  // missing file from other failures.
  EXPECT_TRUE(base::Is(asset.error(), base::ErrNotExist()));
  auto all = repo_->FindAll();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_F(AssetServiceTest, ConcurrentRegistrationsOfOnePathMakeOneRecord) {
  std::string path = tmp_.Join("same.mp3");
  testing::WriteFileBytes(path, "x");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them. The index is captured by value because the loop goes on changing it.
  std::vector<std::string> ids(8);
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      auto a = service_->RegisterDownloadAsset(path);
      if (a) ids[i] = a->ID;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // Equal identifiers alone would also hold if every registration failed and left its string
  // empty; the count of one rules that out.
  auto all = repo_->FindAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

}  // namespace
}  // namespace quillon::service
