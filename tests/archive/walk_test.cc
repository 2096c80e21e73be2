/*
 * Checks the order in which walkTree visits a folder tree, how it reports errors and how it treats
 * folders with closed permissions. Each test builds a small tree in a temporary folder and walks
 * it with a visitor that records what it is given. The order tests share walkOrder, which turns a
 * successful walk into a list of strings; the others pass their own visitors because they expect a
 * failure or look at modes. The visitor's Status steers the walk: success continues it, an error
 * ends it and becomes the result.
 */
#include "archive/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "archive_test_util.h"
#include "base/files.h"
#include "testing/test_util.h"

namespace wex {
namespace {

using testing::ScopedTempDir;

std::vector<std::string> walkOrder(const std::filesystem::path& root, Status* result = nullptr) {
  std::vector<std::string> seen;
  Status st = walkTree(root, [&](const TreeEntry& e) -> Status {
    // Folders get a "/" and links a "@", so one string comparison checks both order and type.
    seen.push_back(e.relPath + (S_ISDIR(e.st.st_mode) ? "/" : S_ISLNK(e.st.st_mode) ? "@" : ""));
    // EXPECT is used because ASSERT returns without a value, which does not compile in a lambda
    // that returns Status.
    EXPECT_EQ(e.path, root / e.relPath);
    return {};
  });
  if (result != nullptr) *result = st;
  EXPECT_TRUE(st) << st.error().message();
  return seen;
}

TEST(WalkTree, PackageExampleOrder) {
  ScopedTempDir dir;
  testing::writeTree(
      dir.path(),
      {{"package.yml", "p"}, {"manifest.yml", "m"}, {"icon.png", "i"}, {"assets/a.png", "a"}});
  EXPECT_EQ(walkOrder(dir.path()), (std::vector<std::string>{"assets/", "assets/a.png", "icon.png",
                                                             "manifest.yml", "package.yml"}));
}

TEST(WalkTree, ByteOrderDepthFirstAndLinksNotFollowed) {
  ScopedTempDir dir;
  // Upper case sorts before lower case, "a" before "a-b" before "a.txt"; UTF-8 after ASCII; a
  // directory's contents come right after it, before its next sibling.
  testing::writeTree(dir.path(), {{"a/z", ""},
                                  {"a/b/c", ""},
                                  {"a-b", ""},
                                  {"a.txt", ""},
                                  {"B", ""},
                                  {"\xC3\xA9t\xC3\xA9", ""},
                                  {"Z/x", ""}});
  // The link points at a folder with contents, so following it would add entries below "link".
  ASSERT_EQ(::symlink("a", (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
  // Names are compared within each folder, not as whole paths: "-" (0x2D) and "." (0x2E) sort
  // before "/" (0x2F), so a sort of whole paths would put "a-b" and "a.txt" ahead of "a/b".
  EXPECT_EQ(walkOrder(dir.path()),
            (std::vector<std::string>{"B", "Z/", "Z/x", "a/", "a/b/", "a/b/c", "a/z", "a-b",
                                      "a.txt", "empty/", "link@", "\xC3\xA9t\xC3\xA9"}));
}

TEST(WalkTree, ErrorsStopTheWalk) {
  ScopedTempDir dir;
  testing::writeTree(dir.path(), {{"a", ""}, {"b", ""}, {"c", ""}});

  Status missing = walkTree(dir / "missing", [](const TreeEntry&) -> Status { return {}; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "missing").native() + ": no such file or directory");
  EXPECT_TRUE(missing.error().isNotFound());

  std::vector<std::string> seen;
  Status stopped = walkTree(dir.path(), [&](const TreeEntry& e) -> Status {
    seen.push_back(e.relPath);
    if (e.relPath == "b") return fail("stop at b");
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "stop at b");
  // "b" is recorded before its visitor fails, and "c" is never visited.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(WalkTree, UnreadableDirectoryIsAnErrorAfterItsVisit) {
  ScopedTempDir dir;
  testing::writeTree(dir.path(), {{"locked/x", ""}, {"z", ""}});
  // The unprivileged user must be able to enter the root of the tree, so that "locked" is the only
  // obstacle.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  const std::string lockedPath = (dir / "locked").native();
  // Root ignores permission bits, so the walk runs without privileges. The return code tells which
  // check failed: 1 for a walk that succeeded, 2 for a wrong message, 3 for wrong visits.
  int rc = testing::runUnprivileged([&]() -> int {
    std::vector<std::string> seen;
    Status st = walkTree(dir.path(), [&](const TreeEntry& e) -> Status {
      seen.push_back(e.relPath);
      return {};
    });
    if (st) return 1;
    if (st.error().message() != "open " + lockedPath + ": permission denied") return 2;
    if (seen != std::vector<std::string>{"locked"}) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  ::chmod((dir / "locked").c_str(), 0755);
}

TEST(WalkTree, ClosedFoldersAreWalkedAndKeepTheirModes) {
  // A package may give a folder mode 000 (or 0100): its owner can still walk it, the visitor sees
  // the folder's own mode, and the mode is back when the walk ends.
  ScopedTempDir dir;
  testing::writeTree(dir.path(), {{"shut/inner/f.txt", "data"}, {"half/g.txt", "g"}});
  // The inner folder is closed first; once "shut" has mode 000, an ordinary user can no longer
  // reach it.
  ASSERT_EQ(::chmod((dir.path() / "shut/inner").c_str(), 0), 0);
  ASSERT_EQ(::chmod((dir.path() / "shut").c_str(), 0), 0);
  // 0100 allows passing through the folder but not listing it, so it too has to be opened for the
  // walk.
  ASSERT_EQ(::chmod((dir.path() / "half").c_str(), 0100), 0);
  std::map<std::string, mode_t> modes;
  std::string read;
  Status st = walkTree(dir.path(), [&](const TreeEntry& e) -> Status {
    modes[e.relPath] = e.st.st_mode & 07777;
    // Reading the file during its visit proves that both closed folders above it are passable at
    // that moment, not just listed.
    if (e.relPath == "shut/inner/f.txt") {
      auto text = readFile(e.path);
      if (!text) return fail(text.error());
      read = *text;
    }
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(modes["shut"], 0u);
  EXPECT_EQ(modes["shut/inner"], 0u);
  EXPECT_EQ(modes["half"], 0100u);
  EXPECT_EQ(read, "data");
  EXPECT_EQ(modes.count("half/g.txt"), 1u);
  struct stat after {};
  ASSERT_EQ(::stat((dir.path() / "half").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0100u);
  // Opened again for the check, then for removal by the fixture.
  ASSERT_EQ(::chmod((dir.path() / "shut").c_str(), 0700), 0);
  // "inner" can be examined only now that "shut" is open again; its mode must be back at 000.
  ASSERT_EQ(::stat((dir.path() / "shut/inner").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0u);
  ASSERT_EQ(::stat((dir.path() / "shut").c_str(), &after), 0);
  (void)::chmod((dir.path() / "shut/inner").c_str(), 0700);
  (void)::chmod((dir.path() / "half").c_str(), 0700);
}

}  // namespace
}  // namespace wex
