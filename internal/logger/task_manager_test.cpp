/*
 * Runs the task log against real files in temporary directories, checking both the returned values
 * and what is left on disk. The cases cover the append, read and reset cycle, an empty handle,
 * refused identifiers, file system errors passed back to the caller, and parallel writers that
 * share one store through copied handles.
 */
#include "internal/logger/task_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "internal/logger/test_support.h"

namespace quillon::logger {
namespace {

using testing::TempDir;

TEST(TaskManagerTest, AppendReadReset) {
  TempDir dir;
  TaskManager m = NewTaskManager(dir / "logs/tasks");

  auto missing = m.Read("t1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist())) << missing.error().Message();

  ASSERT_TRUE(m.Append("t1", "a").has_value());
  ASSERT_TRUE(m.Append("t1", "a").has_value());
  EXPECT_EQ(m.Read("t1").value(), "a\na\n");
  struct stat st;
  ASSERT_EQ(stat((dir / "logs/tasks/t1.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~umask(umask(0)));

  ASSERT_TRUE(m.Reset("t1").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "logs/tasks/t1.log"));
  EXPECT_TRUE(m.Reset("t1").has_value());
  EXPECT_TRUE(m.Reset("never").has_value());
}

TEST(TaskManagerTest, MissingStoreFailsEveryOperation) {
  TaskManager m;
  EXPECT_TRUE(base::Is(m.Append("t", "x").error(), ErrNilTaskManager()));
  EXPECT_TRUE(base::Is(m.Reset("t").error(), ErrNilTaskManager()));
  EXPECT_EQ(m.Read("t").error().Message(), "task log manager is nil");
}

TEST(TaskManagerTest, IdentifiersCannotLeaveTheDirectory) {
  TempDir dir;
  TaskManager m = NewTaskManager(dir / "tasks");
  for (const std::string& id : std::vector<std::string>{"../escape", "a/b", "..\\x", std::string("a\0b", 3)}) {
    auto st = m.Append(id, "x");
    ASSERT_FALSE(st.has_value()) << id;
    EXPECT_EQ(m.Read(id).error().Message(), st.error().Message());
    EXPECT_FALSE(m.Reset(id).has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.log"));
  // The id is checked before the base directory is made, so a refused append leaves not even that
  // directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "tasks"));
}

TEST(TaskManagerTest, FailuresAreReturned) {
  TempDir dir;
  testing::WriteFile(dir / "file", "");
  TaskManager under_file = NewTaskManager(dir / "file/tasks");
  auto st = under_file.Append("t", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "mkdir " + (dir / "file") + ": not a directory");

  TaskManager m = NewTaskManager(dir.path());
  // A directory in the log file's place makes open for writing fail, and unlink fails with an
  // error other than ENOENT, so Reset cannot take it for a missing file.
  std::filesystem::create_directory(dir / "t.log");
  EXPECT_FALSE(m.Append("t", "x").has_value());
  EXPECT_FALSE(m.Reset("t").has_value());
}

TEST(TaskManagerTest, ConcurrentAppendsKeepWholeLines) {
  TempDir dir;
  TaskManager m = NewTaskManager(dir / "tasks");
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // Each thread holds its own copy of the handle; the copies share one mutex, which keeps the
    // lines of four writers per file from mixing.
    threads.emplace_back([m, t] {
      std::string id = "task" + std::to_string(t % 2);
      std::string line = "writer " + std::to_string(t) + " " + std::string(2000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; i++) ASSERT_TRUE(m.Append(id, line).has_value());
    });
  }
  for (auto& th : threads) th.join();
  for (int task = 0; task < 2; task++) {
    std::vector<int> per_writer(kThreads, 0);
    for (const std::string& line : testing::Lines(m.Read("task" + std::to_string(task)).value())) {
      // "writer " is seven characters long, so index 7 holds the writer's number; one digit is
      // enough while kThreads stays at ten or below.
      int t = line[7] - '0';
      ASSERT_EQ(line, "writer " + std::to_string(t) + " " + std::string(2000, static_cast<char>('a' + t)));
      per_writer[static_cast<size_t>(t)]++;
    }
    for (int t = task; t < kThreads; t += 2) EXPECT_EQ(per_writer[static_cast<size_t>(t)], kLines);
  }
}

}  // namespace
}  // namespace quillon::logger
