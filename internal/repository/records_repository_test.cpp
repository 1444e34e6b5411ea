// Conversions, plugins, favourites and assets against a real database file.
#include <gtest/gtest.h>

#include "internal/repository/asset_repository.h"
#include "internal/repository/conversion_repository.h"
#include "internal/repository/favorite_repository.h"
#include "internal/repository/plugin_repository.h"
#include "internal/repository/test_util.h"

namespace quillon::repository {
namespace {

using model::Timestamp;
using testing::IsNotFound;
using testing::One;
using testing::Rows;

// gtest builds a new fixture for each test, so each opens its database in its own TempDir. Members
// are destroyed in reverse order, so db_ goes before tmp_ and must stay declared after it.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::MustOpen(tmp_.path());
    // A fatal failure in SetUp skips the test body, so the tests use db_ without checking it
    // again.
    ASSERT_TRUE(db_);
  }
  dbx::Database& raw() { return db_->Handle(); }

  testing::TempDir tmp_;
  std::unique_ptr<DB> db_;
};

// Keeps the order of the records, so one comparison checks both which ones came back and in what
// order.
template <class T>
std::vector<std::string> Ids(const std::vector<T>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.ID);
  return ids;
}

TEST_F(RecordsTest, ConversionCreateFindUpdateDelete) {
  ConversionRepository repo(db_.get());
  // The empty id and zero times are left for Create to fill in. It takes c by reference, so the
  // checks below compare against what was stored.
  model::Conversion c{"", "song", "/in/a b.mp4", "mp3", "high", "", {}, {}};
  ASSERT_TRUE(repo.Create(c));
  EXPECT_EQ(c.ID.size(), 10u);
  EXPECT_FALSE(c.CreatedDate.IsZero());

  auto found = repo.FindByID(c.ID);
  ASSERT_TRUE(found) << found.error().Message();
  // Comparing the JSON text covers all serialized fields at once.
  EXPECT_EQ(base::OrderedJson(*found).dump(), base::OrderedJson(c).dump());

  auto missing = repo.FindByID("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrRecordNotFound()));
  EXPECT_EQ(missing.error().Message(), "record not found");

  // Update writes every field, empty ones too; a zero creation time keeps
  // the stored one.
  model::Conversion changed{c.ID, "", "/in/b.mp4", "wav", "", "/out/b.wav", {}, {}};
  ASSERT_TRUE(repo.Update(changed));
  found = repo.FindByID(c.ID);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name, "");
  EXPECT_EQ(found->Path, "/in/b.mp4");
  EXPECT_EQ(found->OutputFormat, "wav");
  EXPECT_EQ(found->Quality, "");
  EXPECT_EQ(found->OutputPath, "/out/b.wav");
  EXPECT_EQ(found->CreatedDate, c.CreatedDate);
  // The strict comparison needs stored times fine enough to tell two writes in quick succession
  // apart.
  EXPECT_GT(found->UpdatedDate, c.UpdatedDate);

  model::Conversion fresh{"given-id", "new", "/x", "", "", "", {}, {}};
  ASSERT_TRUE(repo.Update(fresh)) << "update inserts a missing record";
  ASSERT_TRUE(repo.FindByID("given-id"));
  EXPECT_FALSE(repo.FindByID("given-id")->CreatedDate.IsZero());

  ASSERT_TRUE(repo.Delete(c.ID));
  EXPECT_TRUE(IsNotFound(repo.FindByID(c.ID)));
  // Only given-id is left. Counting in SQL would also find a row that was merely marked as
  // deleted, which FindByID alone might hide.
  EXPECT_EQ(One(raw(), "SELECT count(*) FROM conversions"), "1") << "deleted for good";
  EXPECT_TRUE(repo.Delete("nope"));
}

TEST_F(RecordsTest, ConversionPagination) {
  ConversionRepository repo(db_.get());
  for (int i = 0; i < 7; ++i) {
    model::Conversion c;
    c.ID = "c" + std::to_string(i);
    c.Path = "/p";
    // One second apart, so newest first runs from c6 down to c0.
    c.CreatedDate = Timestamp::FromUnix(1740000000 + i);
    ASSERT_TRUE(repo.Create(c));
  }
  struct Case {
    int page, size;
    std::vector<std::string> ids;
  };
  // With seven rows, page 3 of size 3 skips six and leaves c0. Size 0 returns no rows, page 0
  // starts at the first row like page 1, and size -1 lifts the limit.
  const Case cases[] = {
      {1, 3, {"c6", "c5", "c4"}},
      {3, 3, {"c0"}},
      {1, 0, {}},
      {0, 2, {"c6", "c5"}},
      {1, -1, {"c6", "c5", "c4", "c3", "c2", "c1", "c0"}},
  };
  for (const auto& c : cases) {
    auto page = repo.FindWithPagination({c.page, c.size});
    ASSERT_TRUE(page);
    // The total does not depend on the page, so it is 7 even for the empty one.
    EXPECT_EQ(page->Total, 7);
    EXPECT_EQ(Ids(page->Items), c.ids) << c.page << "/" << c.size;
  }
}

// Script and IsDeletable get values that differ from their defaults, so a look-up that returned
// them would be noticed.
model::PluginEntity Plugin(const std::string& id, const std::string& name, const std::string& type, bool enabled) {
  model::PluginEntity p;
  p.ID = id;
  p.Name = name;
  p.Type = type;
  p.Enabled = enabled;
  p.Config = R"({"schema":{}})";
  p.Script = "not stored";
  p.IsDeletable = true;
  return p;
}

TEST_F(RecordsTest, PluginLookupsOrderAndNotFound) {
  PluginRepository repo(db_.get());
  // Inserted out of id order: storage order differs from id order.
  for (auto p : {Plugin("p3", "Gamma", "bbdown", true), Plugin("p1", "Alpha", "aria2", false),
                 Plugin("p2", "Beta", "aria2", true)}) {
    // The elements of an initializer list are const. The loop variable is a copy, which Create can
    // change and the next check can read.
    ASSERT_TRUE(repo.Create(p));
    EXPECT_EQ(p.AdvancedSettings, "{}");
  }
  auto all = repo.FindAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(Ids(*all), (std::vector<std::string>{"p3", "p1", "p2"}));
  EXPECT_EQ(all->at(0).AdvancedSettings, "{}");
  EXPECT_EQ(all->at(0).Script, "") << "not stored";
  EXPECT_FALSE(all->at(0).IsDeletable) << "not stored";
  auto enabled = repo.FindAllEnabled();
  ASSERT_TRUE(enabled);
  // p1 is disabled and drops out; the other two keep their storage order.
  EXPECT_EQ(Ids(*enabled), (std::vector<std::string>{"p3", "p2"}));
  // Skips two rows, p3 and p1, which leaves p2 on a short last page.
  auto page = repo.FindWithPagination(2, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 3);
  EXPECT_EQ(Ids(page->Items), (std::vector<std::string>{"p2"}));

  // Both p1 and p2 have this type.
  auto by_type = repo.FindByType("aria2");
  ASSERT_TRUE(by_type);
  EXPECT_EQ(by_type->ID, "p1") << "lowest id";
  auto by_name = repo.FindByName("Beta");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->ID, "p2");
  auto by_id = repo.FindByID("p3");
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->Config, R"({"schema":{}})");
  // The stored name is "Alpha", so "alpha" also checks that names match by exact case.
  for (auto r : {repo.FindByID("x"), repo.FindByName("alpha"), repo.FindByType("quillon-core")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrRecordNotFound()));
  }
}

TEST_F(RecordsTest, PluginUpdates) {
  PluginRepository repo(db_.get());
  auto p = Plugin("p1", "Aria", "aria2", true);
  ASSERT_TRUE(repo.Create(p));
  // Kept for the check after the whole-record update, which passes a zero creation time.
  const Timestamp created = p.CreatedDate;

  ASSERT_TRUE(repo.UpdateEnabled("p1", false));
  EXPECT_FALSE(repo.FindByID("p1")->Enabled) << "false is written";
  ASSERT_TRUE(repo.UpdateMatchRules("p1", R"(["^https?://"])"));
  ASSERT_TRUE(repo.UpdateAdvancedSettings("p1", R"({"threads":4})"));
  auto f = repo.FindByID("p1");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->MatchRules, R"(["^https?://"])");
  EXPECT_EQ(f->AdvancedSettings, R"({"threads":4})");
  // The setters take only an id and leave p alone, so p still holds the update time from Create.
  EXPECT_GT(f->UpdatedDate, p.UpdatedDate);

  // Starts from the row just read. A copy of p would write back the old enabled flag, rules and
  // settings, since Update replaces them all.
  model::PluginEntity whole = *f;
  whole.Version = "2.0";
  whole.Description = "";
  // Zero reaches the UPDATE as NULL, so the stored creation time must survive.
  whole.CreatedDate = Timestamp();
  ASSERT_TRUE(repo.Update(whole));
  f = repo.FindByID("p1");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Version, "2.0");
  EXPECT_EQ(f->CreatedDate, created);
  // Carried over from f, not kept by the database: an empty value here would have been written.
  EXPECT_EQ(f->AdvancedSettings, R"({"threads":4})");

  auto added = Plugin("p9", "New", "custom", true);
  ASSERT_TRUE(repo.Update(added)) << "update inserts a missing plugin";
  ASSERT_TRUE(repo.FindByType("custom"));

  ASSERT_TRUE(repo.Delete("p1"));
  EXPECT_TRUE(IsNotFound(repo.FindByID("p1")));
  EXPECT_TRUE(repo.UpdateEnabled("gone", true)) << "no row is no error";
}

TEST_F(RecordsTest, Favorites) {
  FavoriteRepository repo(db_.get());
  // Stored before A, so the expected order b, a is that of insertion and not of the titles. Its
  // empty id is generated, while a keeps the one it was given.
  model::Favorite b{"", "B site", "http://127.0.0.1/b", "", {}, {}};
  model::Favorite a{"a-fixed", "A site", "http://127.0.0.1/a", "http://127.0.0.1/a.ico", {}, {}};
  ASSERT_TRUE(repo.Create(b));
  ASSERT_TRUE(repo.Create(a));
  EXPECT_EQ(b.ID.size(), 10u);
  auto all = repo.FindAll();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(base::OrderedJson(*all).dump(), base::OrderedJson(std::vector<model::Favorite>{b, a}).dump());
  ASSERT_TRUE(repo.Delete(b.ID));
  all = repo.FindAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(Ids(*all), (std::vector<std::string>{"a-fixed"}));
}

TEST_F(RecordsTest, Assets) {
  AssetRepository repo(db_.get());
  model::Asset v{"", "video", "download", "/d/clip.mp4", "", 1 << 20, "video/mp4", "clip.mp4", "download", "", {}, {}};
  ASSERT_TRUE(repo.Create(v));
  // Has the same path as v but is stored after it, so FindByPath must choose by id and not by
  // storage order.
  model::Asset second{"0-first", "video", "download", "/d/clip.mp4", "", 5, "", "", "download", "", {}, {}};
  ASSERT_TRUE(repo.Create(second));
  model::Asset out{"",           "audio",    "automation-output", "/d/clip.mp3", "", 9,
                   "audio/mpeg", "clip.mp3", "automation",        "run-1",       {}, {}};
  ASSERT_TRUE(repo.Create(out));

  auto by_id = repo.FindByID(v.ID);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(base::OrderedJson(*by_id).dump(), base::OrderedJson(v).dump());
  EXPECT_TRUE(IsNotFound(repo.FindByID("missing")));

  auto by_path = repo.FindByPath("/d/clip.mp4");
  ASSERT_TRUE(by_path);
  EXPECT_EQ(by_path->ID, "0-first") << "lowest id";
  EXPECT_TRUE(IsNotFound(repo.FindByPath("/d/CLIP.mp4"))) << "paths match exactly";

  auto run = repo.FindByCreatedByRunID("run-1");
  ASSERT_TRUE(run);
  // The other two assets have an empty run id and must not appear.
  EXPECT_EQ(Ids(*run), (std::vector<std::string>{out.ID}));
  auto all = repo.FindAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(Ids(*all), (std::vector<std::string>{v.ID, "0-first", out.ID}));

  // A zero size and an empty type must be written as they are, not taken as fields left unset.
  model::Asset resized = v;
  resized.Size = 0;
  resized.MimeType = "";
  ASSERT_TRUE(repo.Save(resized));
  by_id = repo.FindByID(v.ID);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->Size, 0);
  EXPECT_EQ(by_id->MimeType, "");
  EXPECT_EQ(by_id->CreatedAt, v.CreatedAt);
  // resized is a separate copy, so v still holds the times from Create whatever Save does to its
  // argument.
  EXPECT_GT(by_id->UpdatedAt, v.UpdatedAt);
}

}  // namespace
}  // namespace quillon::repository
