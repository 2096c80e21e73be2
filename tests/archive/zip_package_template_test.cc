#include "archive/zip_package_template.h"

#include <thread>

#include <gtest/gtest.h>

#include "archive/package_archive.h"
#include "testing/test_util.h"

namespace wex {
namespace {

namespace fs = std::filesystem;
using testing::runPython;
using testing::ScopedTempDir;

const std::string kCompare = std::string(WEX_TESTS_DIR) + "/clone/package_compare.py";

// Writes the ZIP `path` with Python's zipfile: `entries` is a Python list expression of
// (name, bytes, method) with method "stored", "deflated" (level 9, not the writer's 5) or "dir".
void writeSourceZip(const fs::path& path, const std::string& entries) {
  auto r = runPython(
      "import sys, zipfile, random, warnings\nwarnings.simplefilter('ignore')\n"
      "rng = random.Random(1)\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "  for name, data, method in " +
          entries +
          ":\n"
          "    if method == 'dir': z.writestr(name, b''); continue\n"
          "    z.writestr(name, data, compress_type=zipfile.ZIP_STORED if method == 'stored' "
          "else zipfile.ZIP_DEFLATED, compresslevel=None if method == 'stored' else 9)\n",
      {path.native()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

class ZipTemplateTest : public ::testing::Test {
 protected:
  // Extracts `source` the way the pipeline does (the carried entries left as placeholders, but
  // for the manifest) and lays out its template; `dir_` gets a plain extraction, for reference.
  ZipPackageTemplate build(const fs::path& source) {
    EXPECT_TRUE(unzip(source, dir_));
    UnzipOutcome extracted =
        unzipPackage(source, pipelineDir_, defaultExtractLimits(),
                     {.carryDeflated = true, .writtenInFull = {"manifest.yml"}});
    EXPECT_TRUE(extracted.status) << extracted.status.error().message();
    auto t = ZipPackageTemplate::build(pipelineDir_, source, extracted.carried);
    EXPECT_TRUE(t) << t.error().message();
    return std::move(*t);
  }

  // The package_compare.py verdict on `clone` against createWex of the folder.
  std::string compare(const fs::path& clone, const fs::path& source, const ModifiedFiles& modified,
                      const char* carry = "carry") {
    const fs::path ref = scratch_ / "ref.wex";
    EXPECT_TRUE(createWex(ref, dir_, modified));
    std::vector<std::string> args = {WEX_PYTHON,   kCompare,        "zip", clone.native(),
                                     ref.native(), source.native(), carry};
    for (const auto& entry : modified) args.push_back(entry.first);
    auto r = testing::runCommand(args);
    return r.out + r.err;
  }

  ScopedTempDir scratch_;
  fs::path dir_ = scratch_ / "extracted";
  fs::path pipelineDir_ = scratch_ / "pipeline";
};

// A source that stores every entry uncompressed: every entry is deflated here, once, and the
// packages are byte for byte what createWex writes, whatever each one replaces, also when an
// entry replaced in an earlier package is taken from the template in a later one.
TEST_F(ZipTemplateTest, StoredSourceGivesCreateWexBytes) {
  const fs::path source = scratch_ / "stored.wex";
  writeSourceZip(source,
                 "[('manifest.yml', b'package: a.b\\n', 'stored'),"
                 " ('icon.png', b'icon bytes', 'stored'),"
                 " ('assets/', b'', 'dir'),"
                 " ('assets/big.txt', bytes(rng.choice(b'abcdefgh') for _ in range(1500000)), "
                 "'stored'),"
                 " ('assets/empty', b'', 'stored'),"
                 " ('数据/z.bin', bytes(1000), 'stored')]");
  ZipPackageTemplate t = build(source);
  EXPECT_EQ(t.carriedEntries(), 0u);
  EXPECT_EQ(t.compressedEntries(), 5u);
  const ModifiedFiles sets[] = {
      {{"manifest.yml", "package: a.b.clone1\n"}, {"icon.png", "marked 1"}},
      {{"manifest.yml", "package: a.b.clone2\n"}},  // the icon from the template now
      {},
      {{"assets/big.txt", "small now"}, {"missing.yml", "adds nothing"}},
  };
  int n = 0;
  for (const ModifiedFiles& modified : sets) {
    SCOPED_TRACE(n);
    const fs::path viaTemplate = scratch_ / ("t" + std::to_string(n) + ".wex");
    const fs::path direct = scratch_ / ("d" + std::to_string(n) + ".wex");
    ++n;
    ASSERT_TRUE(t.createWex(viaTemplate, modified));
    ASSERT_TRUE(createWex(direct, dir_, modified));
    EXPECT_EQ(testing::readAll(viaTemplate), testing::readAll(direct));
  }
}

// A deflated source: its compressed data is carried as it stands, small and large (the large one
// copied from the source package itself), next to entries stored in the source and compressed
// here; a name given twice is the later entry's, carried or not.
TEST_F(ZipTemplateTest, DeflatedSourceDataIsCarried) {
  const fs::path source = scratch_ / "deflated.wex";
  writeSourceZip(source,
                 "[('./', b'', 'dir'),"
                 " ('manifest.yml', b'package: a.b\\nname: A\\n' * 20, 'deflated'),"
                 " ('big.bin', rng.randbytes(1200000) + bytes(300000), 'deflated'),"
                 " ('text.txt', b'hello world ' * 5000, 'deflated'),"
                 " ('raw.txt', b'stored here ' * 100, 'stored'),"
                 " ('twice.txt', b'first, deflated', 'deflated'),"
                 " ('twice.txt', b'second, stored', 'stored'),"
                 " ('again.txt', b'first, stored', 'stored'),"
                 " ('again.txt', b'second, deflated ' * 9, 'deflated'),"
                 " ('目录/文件.txt', '内容'.encode() * 99, 'deflated')]");
  ZipPackageTemplate t = build(source);
  EXPECT_EQ(t.carriedEntries(), 5u);  // manifest, big, text, again, 目录/文件
  EXPECT_EQ(t.compressedEntries(), 2u);
  const ModifiedFiles sets[] = {{{"manifest.yml", "package: a.b.clone1\n"}},
                                {{"text.txt", "replaced"}, {"raw.txt", "also replaced"}},
                                {}};
  int n = 0;
  for (const ModifiedFiles& modified : sets) {
    SCOPED_TRACE(n);
    const fs::path clone = scratch_ / ("c" + std::to_string(n++) + ".wex");
    ASSERT_TRUE(t.createWex(clone, modified));
    EXPECT_EQ(compare(clone, source, modified), "same\n");
  }
  auto check = runPython(
      "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
      "print(z.read('twice.txt'), z.read('again.txt')[:17], len(z.read('big.bin')))",
      {(scratch_ / "c2.wex").native()});
  EXPECT_EQ(check.out, "b'second, stored' b'second, deflated ' 1500000\n") << check.err;
}

// Several clones written at once from one template (the web service runs clones side by side).
TEST_F(ZipTemplateTest, ConcurrentWritesAgree) {
  const fs::path source = scratch_ / "s.wex";
  writeSourceZip(source,
                 "[('a.txt', b'a' * 70000, 'deflated'), ('b.bin', rng.randbytes(2000000), "
                 "'deflated'), ('c.txt', b'c' * 10, 'stored')]");
  ZipPackageTemplate t = build(source);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      ModifiedFiles m{{"c.txt", "clone " + std::to_string(i)}};
      EXPECT_TRUE(t.createWex(scratch_ / ("p" + std::to_string(i) + ".wex"), m));
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(compare(scratch_ / ("p" + std::to_string(i) + ".wex"), source,
                      {{"c.txt", "clone " + std::to_string(i)}}),
              "same\n");
  }
}

TEST_F(ZipTemplateTest, LeavesNoFileBehind) {
  const fs::path source = scratch_ / "s.wex";
  writeSourceZip(source, "[('a.txt', b'aaaa', 'stored'), ('b.txt', b'bbbb', 'deflated')]");
  testing::ScopedTmpDir tmp(scratch_ / "tmp");
  {
    ZipPackageTemplate t = build(source);
    ASSERT_TRUE(t.createWex(scratch_ / "out.wex", {}));
  }
  EXPECT_TRUE(tmp.empty());
}

TEST_F(ZipTemplateTest, MissingOutputFolderFails) {
  const fs::path source = scratch_ / "s.wex";
  writeSourceZip(source, "[('a.txt', b'aaaa', 'deflated')]");
  ZipPackageTemplate t = build(source);
  const fs::path dest = scratch_ / "missing" / "x.wex";
  auto st = t.createWex(dest, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + dest.native() + ": no such file or directory");
}

}  // namespace
}  // namespace wex
