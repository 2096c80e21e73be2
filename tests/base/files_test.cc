/*
 * Exercises the path helpers, which are checked on text alone, and then the file helpers, which
 * are checked against the file system, including the exact wording of their errors.
 */
#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace wex {
namespace {

// Each ".." removes the part before it: "/tmp/d/../../etc" loses "d", then "tmp", and leaves
// "/etc". With nothing left to remove, ".." is dropped at the root but kept in a relative path.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"/tmp/d/../../etc", "/etc"},
      {"/", "/"},
      {"/tmp/x/./", "/tmp/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

// Unlike the "/" operator of std::filesystem::path, an absolute second part does not replace the
// first. The result is cleaned as well, so "../x" does climb out of "/d"; joining alone does not
// confine a name.
TEST(JoinPath, AbsoluteSecondPartStaysBelowFirst) {
  EXPECT_EQ(joinPath("/d", "/abs/x"), "/d/abs/x");
  EXPECT_EQ(joinPath(".", "notes-clone1.wex"), "notes-clone1.wex");
  EXPECT_EQ(joinPath("/d", "../x"), "/x");
}

TEST(BaseName, Table) {
  EXPECT_EQ(baseName(""), ".");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(baseName("a/b/"), "b");
  EXPECT_EQ(baseName("dir.d/readme"), "readme");
}

TEST(ReadFile, MissingFileKeepsErrno) {
  auto r = readFile("/nonexistent-dir/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isNotFound());
  EXPECT_EQ(r.error().message(), "open /nonexistent-dir/x: no such file or directory");
  Error wrapped = wrap("failed to read x", r.error());
  EXPECT_TRUE(wrapped.isNotFound());
  EXPECT_EQ(wrapped.message(), "failed to read x: open /nonexistent-dir/x: no such file or directory");
}

// createFile makes a new file, or empties one that holds data, and writes from its start; the
// mode applies only to a file it makes. /dev/null, which cannot be truncated, opens as well.
TEST(CreateFile, CreatesOrEmpties) {
  testing::ScopedTempDir tmp;
  const std::filesystem::path path = tmp.path() / "f";
  // The texts get shorter on purpose: if the file were not emptied on opening, the tail of the
  // longer text would show up in the next read.
  for (const std::string text : {"first, a longer text", "second", ""}) {
    SCOPED_TRACE(text);
    auto fd = createFile(path, 0640);
    ASSERT_TRUE(fd) << fd.error().message();
    ASSERT_TRUE(writeAll(fd->get(), text, path));
    ASSERT_TRUE(fd->close());
    EXPECT_EQ(testing::readAll(path), text);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The umask may clear bits of the requested mode, so the test only demands that no bit outside
  // 0640 is set.
  EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // Root may write to a file despite mode 0444, so the refusal can only be seen as another user.
  if (::geteuid() != 0) {
    auto refused = createFile(path, 0640);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "open " + path.native() + ": permission denied");
  }
  EXPECT_TRUE(createFile("/dev/null", 0666));
}

}  // namespace
}  // namespace wex
