#include "archive/archive_io.h"

#include <gtest/gtest.h>

namespace wex {
namespace {

TEST(ResolveEntryPath, Table) {
  struct Case {
    const char* dest;
    const char* name;
    const char* path;
    bool isDest;
    bool escapes;
  } cases[] = {
      {"/d", "a/b", "/d/a/b", false, false},
      {"/d/", "dir/", "/d/dir", false, false},
      {"/d", "/abs/x", "/d/abs/x", false, false},
      {"/d", "a//b/./c", "/d/a/b/c", false, false},
      {"/d", "./", "/d", true, false},
      {"/d", ".", "/d", true, false},
      {"/d", "", "/d", true, false},
      {"/d", "a/..", "/d", true, false},
      {"/d", "..", "/", false, true},
      {"/d", "../d", "/d", true, false},
      {"/d", "../d2/x", "/d2/x", false, true},
      {"/d", "a/../../x", "/x", false, true},
      {"/d/./e/../", "x", "/d/x", false, false},
      {"/", "x", "/x", false, false},
      {"/", "../x", "/x", false, false},
      {".", "x", "x", false, false},
      {".", "/x", "x", false, false},
      {".", "../x", "../x", false, true},
      {".", "a/../..", "..", false, true},
      {"rel/out", "x", "rel/out/x", false, false},
      {"rel/out", "../out-x", "rel/out-x", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dest) + " + " + c.name);
    EntryTarget t = resolveEntryPath(c.dest, c.name);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.isDest, c.isDest);
    EXPECT_EQ(t.escapes, c.escapes);
  }
  EXPECT_EQ(illegalPathError("/x").message(), "illegal file path: /x");
}

}  // namespace
}  // namespace wex
