/*
 * Checks that extraction for editing tries a package as ZIP, then as TAR, and reports the version
 * by the reader that succeeded. Packages are built in a temporary folder, extracted with the log
 * captured, and compared with the source tree.
 */
#include <gtest/gtest.h>

#include "archive/package_archive.h"
#include "archive_test_util.h"
#include "base/files.h"
#include "testing/test_util.h"

namespace wex {
namespace {

using testing::ScopedTempDir;
using Tree = std::map<std::string, std::string>;

TEST(ExtractWexForEditing, DetectsTheVersionByContainer) {
  ScopedTempDir tmp;
  // Both packages hold the same files, so only the container can tell the versions apart.
  const Tree files = {{"manifest.yml", "name: a\n"}, {"package.yml", "package: a\n"}};
  testing::writeTree(tmp / "src", files);
  ASSERT_TRUE(createWex(tmp / "v1.wex", tmp / "src", {}));
  ASSERT_TRUE(createTarWex(tmp / "v2.wex", tmp / "src", {}));
  // Neither a ZIP nor a TAR, so both attempts must fail.
  ASSERT_TRUE(writeFile(tmp / "junk.wex", std::string(2000, 'j')));

  {
    // A ZIP holding package.yml is still version 1.
    Result<std::string> v;
    auto lines =
        testing::captureLogLines([&] { v = extractWexForEditing(tmp / "v1.wex", tmp / "e1"); });
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, "v1");
    EXPECT_EQ(lines.back(), "[unzip] 解压完成");
    EXPECT_EQ(testing::snapshotTree(tmp / "e1"), files);
  }
  {
    // The ZIP attempt fails and logs first; the TAR attempt succeeds.
    Result<std::string> v;
    auto lines =
        testing::captureLogLines([&] { v = extractWexForEditing(tmp / "v2.wex", tmp / "e2"); });
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, "v2");
    // The whole log is compared, which also shows that the successful TAR attempt writes no line
    // of its own.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"[unzip] 开始解压, src=" + (tmp / "v2.wex").native() +
                                            ", dest=" + (tmp / "e2").native(),
                                        "[unzip] 打开 ZIP 文件失败: Not a zip archive"}));
    EXPECT_EQ(testing::snapshotTree(tmp / "e2"), files);
  }
  // An unreadable container and an absent file end in the same message; the reasons of the two
  // readers do not reach the caller.
  for (const char* name : {"junk.wex", "missing.wex"}) {
    SCOPED_TRACE(name);
    Result<std::string> v;
    testing::captureLogLines([&] { v = extractWexForEditing(tmp / name, tmp / "e3"); });
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "failed to extract wex as zip or tar");
  }
}

TEST(ExtractWexForEditing, FilesOfAFailedZipAttemptStay) {
  // A ZIP that fails part-way is read again as TAR (and fails there too); what the ZIP attempt
  // wrote stays in the folder.
  ScopedTempDir tmp;
  // Python's zipfile writes the name "../escape" as given. The order of the entries matters:
  // first.txt must be extracted before the reader refuses the second entry, or there would be
  // nothing left to find.
  testing::python(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as zf:
    zf.writestr('first.txt', 'first')
    zf.writestr('../escape', 'x')
)PY",
                  {(tmp / "p.wex").native()});
  Result<std::string> v;
  testing::captureLogLines([&] { v = extractWexForEditing(tmp / "p.wex", tmp / "e"); });
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "failed to extract wex as zip or tar");
  // Callers therefore cannot take a failed extraction to leave an empty folder.
  EXPECT_EQ(testing::snapshotTree(tmp / "e"), (Tree{{"first.txt", "first"}}));
}

}  // namespace
}  // namespace wex
