/*
 * Checks with tables how an entry name is resolved against a destination folder, and when data are
 * worth placing in a template file. Each row runs under a trace that names its input, so a failure
 * shows which row broke.
 */
#include "archive/archive_io.h"

#include <gtest/gtest.h>

namespace wex {
namespace {

// The path is resolved as text, and escape is judged on the result: "../d" leaves "/d" but comes
// back to it, so it does not escape. "../d2/x" and "../out-x" do, although their results begin
// with the same characters as the destination, so a bare prefix comparison would fail here. Below
// "/" nothing can escape, as ".." stays at the root.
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

// Data go into a template file below 32 KiB per package written, or while the template stays
// within 64 MiB, and never from 1 MiB on.
TEST(WorthLayingOut, Table) {
  constexpr uint64_t kFull = uint64_t{64} << 20;  // a template past which few copies do not pay
  // The bytes are shared among the copies: 150000 over 4 is 37500, too much per package, while
  // over 5 it is 30000 and passes. With one copy, 600000 bytes pass only while they and what is
  // laid out stay within the full size, which the last accepted row meets exactly.
  struct Case {
    uint64_t bytes;
    size_t copies;
    uint64_t laidOut;
    bool want;
  } cases[] = {
      {0, 1, kFull, true},
      {32767, 1, kFull, true},
      {32768, 1, kFull, false},
      {65535, 2, kFull, true},
      {65536, 2, kFull, false},
      {150000, 4, kFull, false},
      {150000, 5, kFull, true},
      {600000, 1, 0, true},
      {600000, 1, kFull - 600000, true},
      {600000, 1, kFull - 599999, false},
      {(1 << 20) - 1, 100, kFull, true},
      {(1 << 20) - 1, 1, 0, true},
      {1 << 20, 1, 0, false},
      {1 << 20, 1000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + std::to_string(c.copies) + " copies, " +
                 std::to_string(c.laidOut) + " laid out");
    EXPECT_EQ(worthLayingOut(c.bytes, c.copies, c.laidOut), c.want);
  }
}

}  // namespace
}  // namespace wex
