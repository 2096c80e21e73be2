#include "base/files.h"

#include <gtest/gtest.h>

namespace wex {
namespace {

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

}  // namespace
}  // namespace wex
