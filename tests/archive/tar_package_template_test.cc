/*
 * Checks that a template built once from a folder writes the same bytes as createTarWex does
 * straight from that folder. writeFolder makes the source tree, build turns it into a template,
 * and archives written from it are compared with direct ones for the same replaced files. The
 * folder must stay unchanged between the two writes, since its modes, times and contents go into
 * both. Shared use by several threads and the error paths are covered as well.
 */
#include "archive/tar_package_template.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "archive/package_archive.h"
#include "testing/test_util.h"

namespace wex {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;

// A folder with what the headers must carry: nested and empty folders, modes, a long path that
// needs a PAX header, non-ASCII names, an empty file, a file large enough to be copied from the
// folder itself, small files on both sides of it.
void writeFolder(const fs::path& dir) {
  std::string big(1500000, '\0');
  // Takes bits 13 to 20 of the product, which repeat only after 2097152 bytes, more than the file
  // holds, so data copied from a wrong offset would differ.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  testing::writeTree(dir, {{"manifest.yml", "package: a.b\n"},
                           {"package.yml", "package: a.b\nname: A\n"},
                           {"icon.png", "not really a png"},
                           {"assets/big.bin", big},
                           {"assets/small.txt", std::string(700, 'x')},
                           {"assets/zz.txt", "after the big one"},
                           {std::string(120, 'd') + "/f.txt", "long path"},
                           {"数据/说明.txt", "中文"},
                           {"empty.txt", ""}});
  fs::create_directories(dir / "empty-dir");
  ::chmod((dir / "assets/small.txt").c_str(), 0600);
  ::chmod((dir / "assets").c_str(), 0750);
}

TEST(TarPackageTemplate, WritesTheSameBytesAsCreateTarWex) {
  ScopedTempDir dir;
  const fs::path src = dir / "src";
  writeFolder(src);
  auto t = TarPackageTemplate::build(src);
  ASSERT_TRUE(t) << t.error().message();
  // One template serves these sets in turn, so a replacement left over from an earlier write would
  // show. The last set shrinks big.bin from 1500000 to 9 bytes, which moves what follows it.
  const ModifiedFiles sets[] = {
      {{"manifest.yml", "package: a.b.clone1\n"}, {"package.yml", "package: a.b.clone1\n"}},
      {{"icon.png", std::string(5000, 'i')}},
      {},
      {{"assets/big.bin", "small now"}, {"missing.yml", "adds nothing"},
       {"assets", "a folder is never replaced"}},
  };
  int n = 0;
  for (const ModifiedFiles& modified : sets) {
    SCOPED_TRACE(n);
    const fs::path viaTemplate = dir / ("t" + std::to_string(n) + ".wex");
    const fs::path direct = dir / ("d" + std::to_string(n) + ".wex");
    ++n;
    ASSERT_TRUE(t->createTarWex(viaTemplate, modified));
    ASSERT_TRUE(createTarWex(direct, src, modified));
    EXPECT_EQ(testing::readAll(viaTemplate), testing::readAll(direct));
  }
  // t2.wex comes from the empty set, so big.bin has its full size. The 13 names are 9 files and 4
  // folders, empty-dir among them.
  auto check = testing::runPython(
      "import sys, tarfile\nt = tarfile.open(sys.argv[1])\n"
      "print(len(t.getnames()), len(t.extractfile('assets/big.bin').read()))",
      {(dir / "t2.wex").native()});
  EXPECT_EQ(check.out, "13 1500000\n") << check.err;
}

TEST(TarPackageTemplate, ConcurrentWritesAgree) {
  ScopedTempDir dir;
  writeFolder(dir / "src");
  auto t = TarPackageTemplate::build(dir / "src");
  ASSERT_TRUE(t);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run; t and dir
    // are shared and outlive the joins.
    threads.emplace_back([&, i] {
      EXPECT_TRUE(t->createTarWex(dir / ("p" + std::to_string(i) + ".wex"),
                                  {{"manifest.yml", std::to_string(i)}}));
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 3; ++i) {
    const fs::path direct = dir / "direct.wex";
    ASSERT_TRUE(createTarWex(direct, dir / "src", {{"manifest.yml", std::to_string(i)}}));
    EXPECT_EQ(testing::readAll(dir / ("p" + std::to_string(i) + ".wex")),
              testing::readAll(direct));
  }
}

TEST(TarPackageTemplate, ErrorsAndNoFileLeftBehind) {
  ScopedTempDir dir;
  testing::writeTree(dir / "src", {{"a.txt", "aaaa"}});
  testing::ScopedTmpDir tmp(dir / "tmp");
  {
    auto t = TarPackageTemplate::build(dir / "src");
    ASSERT_TRUE(t);
    const fs::path dest = dir / "missing" / "x.wex";
    auto st = t->createTarWex(dest, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "open " + dest.native() + ": no such file or directory");
  }
  // The template is destroyed by now, so nothing it may have kept here can remain.
  EXPECT_TRUE(tmp.empty());
  auto missing = TarPackageTemplate::build(dir / "nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound()) << missing.error().message();
}

}  // namespace
}  // namespace wex
