#include "base/temp_dir.h"

#include <filesystem>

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
