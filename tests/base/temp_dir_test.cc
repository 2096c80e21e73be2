#include "base/temp_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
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

// removeAllTempDirs() ends the process's use of temporary folders, so it runs in a child.
TEST(TempDirDeathTest, RemoveAllTempDirsTakesEveryOwnedFolderAndLaterOnes) {
  testing::ScopedTempDir scratch;
  testing::ScopedTmpDir tmp(scratch / "tmp");
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "%s\n", what);
      std::_Exit(1);
    }
  };
  auto child = [&] {
    auto a = TempDir::create("wex-a-");
    auto b = TempDir::create("wex-b-");
    check(a && b, "folders not made");
    testing::writeTree(a->path(), {{"f", "1"}});
    removeAllTempDirs();
    check(tmp.empty(), "an owned folder stayed");
    a->remove();  // the guards find nothing left, which is fine
    check(a->path().empty(), "the guard still names its folder");
    // A folder or file made while the process ends (its maker waited for the registry while
    // the others were removed) is removed as soon as it is registered.
    auto late = TempDir::create("wex-late-");
    auto staged = StagedFile::create(scratch / "late.wex");
    check(late && staged, "late folder or file not made");
    check(tmp.empty(), "a folder made after the removal stayed");
    check(!fs::exists(staged->path()), "a file staged after the removal stayed");
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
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

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StagedFile, CommitRenamesOverTheFinalNameAndFailureLeavesNothing) {
  testing::ScopedTempDir dir;
  const fs::path final = dir / "app-clone1.wex";
  ASSERT_TRUE(writeFile(final, "old clone"));
  {
    auto staged = StagedFile::create(final);
    ASSERT_TRUE(staged) << staged.error().message();
    EXPECT_EQ(staged->path().parent_path(), dir.path());
    EXPECT_TRUE(staged->path().filename().native().starts_with(".app-clone1.wex."));
    EXPECT_TRUE(staged->path().filename().native().ends_with(".tmp"));
    ASSERT_TRUE(writeFile(staged->path(), "new clone"));
    // Until the commit the final name still holds the earlier file.
    EXPECT_EQ(testing::readAll(final), "old clone");
    ASSERT_TRUE(staged->commit());
  }
  EXPECT_EQ(testing::readAll(final), "new clone");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"app-clone1.wex"});

  // Not committed: the guard removes the temporary file, the final name is untouched.
  {
    auto staged = StagedFile::create(dir / "app-clone2.wex");
    ASSERT_TRUE(staged);
    ASSERT_TRUE(writeFile(staged->path(), "cut"));
  }
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"app-clone1.wex"});

  // An interrupted process removes it too.
  auto staged = StagedFile::create(dir / "app-clone3.wex");
  ASSERT_TRUE(staged);
  removeAllTempDirs();
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"app-clone1.wex"});

  auto missing = StagedFile::create(dir / "missing" / "x.wex");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "missing" / "x.wex").native() + ": no such file or directory");
}

}  // namespace
}  // namespace wex
