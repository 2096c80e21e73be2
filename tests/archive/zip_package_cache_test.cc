/*
 * Checks that packages written through one reused cache equal those a direct createWex call writes
 * from the same folder, and what the cache leaves on disk or reports on failure. Each test builds
 * a small source tree in a scratch folder, constructs the cache over it and then asks for
 * packages. The first test reuses one cache for a series of replacement sets, so the order of the
 * sets matters: a later one must not see what an earlier one replaced.
 */
#include "archive/zip_package_cache.h"

#include <gtest/gtest.h>

#include "archive/package_archive.h"
#include "testing/test_util.h"

namespace wex {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;

// The cache must write exactly what createWex writes, whatever each package replaces, also when
// an entry replaced in an earlier package is taken from the folder in a later one.
TEST(ZipPackageCache, WritesTheSameBytesAsCreateWex) {
  ScopedTempDir dir;
  const fs::path src = dir / "src";
  std::string big;
  // The step 7919 leaves 15 modulo 26, so the text runs a, p, e, t and repeats after 26 letters.
  // The largest product stays below 2^32 and does not wrap.
  for (uint32_t i = 0; i < 300000; ++i) big += static_cast<char>('a' + (i * 7919u) % 26u);
  testing::writeTree(src, {{"manifest.yml", "package: a.b\n"},
                           {"icon.png", "icon bytes"},
                           {"assets/big.txt", big},
                           {"assets/empty", ""},
                           {"数据/z.bin", std::string(1000, '\0')}});
  ZipPackageCache cache(src);
  const ModifiedFiles sets[] = {
      {{"manifest.yml", "package: a.b.clone1\n"}, {"icon.png", "marked 1"}},
      {{"manifest.yml", "package: a.b.clone2\n"}},  // icon from the folder now
      {},
      {{"assets/big.txt", "small now"}, {"missing.yml", "adds nothing"}},
      {{"manifest.yml", "package: a.b.clone3\n"}, {"icon.png", "marked 3"}},
  };
  int n = 0;
  for (const ModifiedFiles& modified : sets) {
    SCOPED_TRACE(n);
    const fs::path viaCache = dir / ("cache" + std::to_string(n) + ".wex");
    const fs::path direct = dir / ("direct" + std::to_string(n) + ".wex");
    ++n;
    ASSERT_TRUE(cache.createWex(viaCache, modified));
    ASSERT_TRUE(createWex(direct, src, modified));
    EXPECT_EQ(testing::readAll(viaCache), testing::readAll(direct));
  }
  // cache1.wex comes from the second set, which no longer replaces the icon, so the folder's own
  // bytes must be back.
  auto check = testing::runPython(
      "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
      "print(len(z.read('assets/big.txt')), z.read('icon.png'))",
      {(dir / "cache1.wex").native()});
  EXPECT_EQ(check.out, "300000 b'icon bytes'\n");
}

TEST(ZipPackageCache, LeavesNoSpillFileBehind) {
  ScopedTempDir dir;
  testing::writeTree(dir / "src", {{"a.txt", "aaaa"}});
  testing::ScopedTmpDir tmp(dir / "tmp");
  ZipPackageCache cache(dir / "src");
  ASSERT_TRUE(cache.createWex(dir / "out.wex", {}));
  // The cache is still alive here, so the folder must be empty even before its destructor runs.
  EXPECT_TRUE(tmp.empty());
}

TEST(ZipPackageCache, MissingOutputFolderFails) {
  ScopedTempDir dir;
  testing::writeTree(dir / "src", {{"a.txt", "aaaa"}});
  ZipPackageCache cache(dir / "src");
  const fs::path dest = dir / "missing" / "x.wex";
  auto st = cache.createWex(dest, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + dest.native() + ": no such file or directory");
}

}  // namespace
}  // namespace wex
