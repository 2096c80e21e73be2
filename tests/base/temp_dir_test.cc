#include "base/temp_dir.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace wex {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, MadeWithPrefixAndModeAndRemovedOnEveryPath) {
  testing::ScopedTempDir scratch;
  testing::ScopedTmpDir tmp(scratch / "tmp");
  fs::path kept;
  {
    auto dir = TempDir::create("wex-clone-");
    ASSERT_TRUE(dir) << dir.error().message();
    kept = dir->path();
    EXPECT_EQ(kept.parent_path(), scratch / "tmp");
    EXPECT_TRUE(kept.filename().native().starts_with("wex-clone-"));
    EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_all);
    testing::writeTree(kept, {{"a/b.txt", "x"}});
    TempDir moved = std::move(*dir);  // the guard moves, the folder stays
    EXPECT_TRUE(fs::exists(kept / "a" / "b.txt"));
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(tmp.empty());
}

TEST(TempDir, RemoveAllTempDirsTakesEveryOwnedFolder) {
  testing::ScopedTempDir scratch;
  testing::ScopedTmpDir tmp(scratch / "tmp");
  auto a = TempDir::create("wex-a-");
  auto b = TempDir::create("wex-b-");
  ASSERT_TRUE(a && b);
  testing::writeTree(a->path(), {{"f", "1"}});
  removeAllTempDirs();
  EXPECT_TRUE(tmp.empty());
  a->remove();  // the guards find nothing left, which is fine
  EXPECT_TRUE(a->path().empty());
}

// A detached removal gives the folder up at once (no later removal by this object, none by
// removeAllTempDirs) and the folder is gone soon after, read-only subfolders included.
TEST(TempDir, RemoveDetachedHandsTheFolderOff) {
  testing::ScopedTempDir scratch;
  testing::ScopedTmpDir tmp(scratch / "tmp");
  auto dir = TempDir::create("wex-detached-");
  ASSERT_TRUE(dir);
  const fs::path path = dir->path();
  testing::writeTree(path, {{"a/b/c.txt", std::string(100000, 'c')}, {"d.txt", "d"}});
  ASSERT_EQ(::chmod((path / "a/b").c_str(), 0555), 0);
  dir->removeDetached();
  EXPECT_TRUE(dir->path().empty());
  for (int i = 0; i < 200 && fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(tmp.empty());
}

TEST(TempDir, MissingTemporaryDirectoryIsAnError) {
  testing::ScopedTempDir scratch;
  testing::ScopedTmpDir tmp(scratch / "tmp");
  fs::remove(scratch / "tmp");
  auto dir = TempDir::create("wex-x-");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().isNotFound());
  EXPECT_TRUE(dir.error().message().starts_with("mkdir " + (scratch / "tmp" / "wex-x-").native()))
      << dir.error().message();
}

}  // namespace
}  // namespace wex
