#include "archive/package_format.h"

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
  const Tree files = {{"manifest.yml", "name: a\n"}, {"package.yml", "package: a\n"}};
  testing::writeTree(tmp / "src", files);
  ASSERT_TRUE(createWex(tmp / "v1.wex", tmp / "src", {}));
  ASSERT_TRUE(createTarWex(tmp / "v2.wex", tmp / "src", {}));
  ASSERT_TRUE(writeFile(tmp / "junk.wex", std::string(2000, 'j')));

  {
    // A ZIP holding package.yml is still version 1.
    Result<const PackageFormat*> v;
    auto lines = testing::captureLogLines([&] { v = extractPackage(tmp / "v1.wex", tmp / "e1"); });
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ((*v)->apiName(), "v1");
    EXPECT_EQ(lines.back(), "[unzip] 解压完成");
    EXPECT_EQ(testing::snapshotTree(tmp / "e1"), files);
  }
  {
    // The ZIP attempt fails and logs first; the TAR attempt succeeds.
    Result<const PackageFormat*> v;
    auto lines = testing::captureLogLines([&] { v = extractPackage(tmp / "v2.wex", tmp / "e2"); });
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ((*v)->apiName(), "v2");
    EXPECT_EQ(lines,
              (std::vector<std::string>{"[unzip] 开始解压, src=" + (tmp / "v2.wex").native() +
                                            ", dest=" + (tmp / "e2").native(),
                                        "[unzip] 打开 ZIP 文件失败: Not a zip archive"}));
    EXPECT_EQ(testing::snapshotTree(tmp / "e2"), files);
  }
  for (const char* name : {"junk.wex", "missing.wex"}) {
    SCOPED_TRACE(name);
    Result<const PackageFormat*> v;
    testing::captureLogLines([&] { v = extractPackage(tmp / name, tmp / "e3"); });
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "failed to extract wex as zip or tar");
  }
}

TEST(ExtractWexForEditing, FilesOfAFailedZipAttemptStay) {
  // A ZIP that fails part-way is read again as TAR (and fails there too); what the ZIP attempt
  // wrote stays in the folder.
  ScopedTempDir tmp;
  testing::python(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as zf:
    zf.writestr('first.txt', 'first')
    zf.writestr('../escape', 'x')
)PY",
                  {(tmp / "p.wex").native()});
  Result<const PackageFormat*> v;
  testing::captureLogLines([&] { v = extractPackage(tmp / "p.wex", tmp / "e"); });
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "failed to extract wex as zip or tar");
  EXPECT_EQ(testing::snapshotTree(tmp / "e"), (Tree{{"first.txt", "first"}}));
}

// What each version is: its name in the API, its tag, its reader and its descriptors (the one
// that names the package first), and the lookup by API name.
TEST(PackageFormat, Table) {
  struct Case {
    const PackageFormat* format;
    const char* apiName;
    const char* prefix;  // taggedPrefix("wex-clone-")
    const char* reader;
    std::vector<std::string_view> descriptors;
    bool packageDescriptor;
  } cases[] = {
      {&zipPackageFormat(), "v1", "wex-clone-", "unzip", {"manifest.yml"}, false},
      {&tarPackageFormat(), "v2", "wex-clone-v2-", "untar", {"package.yml", "manifest.yml"}, true},
  };
  ASSERT_EQ(packageFormats().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.apiName);
    EXPECT_EQ(packageFormats()[i], c.format);  // the order packages are tried in
    EXPECT_EQ(c.format->apiName(), c.apiName);
    EXPECT_EQ(c.format->taggedPrefix("wex-clone-"), c.prefix);
    EXPECT_EQ(c.format->readerName(), c.reader);
    EXPECT_EQ(std::vector<std::string_view>(c.format->descriptors().begin(),
                                            c.format->descriptors().end()),
              c.descriptors);
    EXPECT_EQ(c.format->hasPackageDescriptor(), c.packageDescriptor);
    EXPECT_EQ(&packageFormatForApiName(c.apiName), c.format);
  }
  // A client that names no version (or one this program does not know) edits version 1.
  for (const char* name : {"", "v3", "V2", "v2 "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(&packageFormatForApiName(name), &zipPackageFormat());
  }
}

// Detection decides whose reason a package that no format extracts reports: a file is a ZIP by
// its signature, or because the ZIP reader opens it; everything else is taken to be a TAR.
TEST(PackageFormat, Detection) {
  ScopedTempDir tmp;
  testing::writeTree(tmp / "src", {{"manifest.yml", "package: a\n"}});
  ASSERT_TRUE(createWex(tmp / "v1.wex", tmp / "src", {}));
  ASSERT_TRUE(createTarWex(tmp / "v2.wex", tmp / "src", {}));
  const std::string zip = testing::readAll(tmp / "v1.wex");
  ASSERT_TRUE(writeFile(tmp / "cut.wex", zip.substr(0, 30)));
  ASSERT_TRUE(writeFile(tmp / "empty-zip.wex", std::string("PK\x05\x06", 4) + std::string(18, '\0')));
  ASSERT_TRUE(writeFile(tmp / "junk.wex", std::string(2000, 'j')));
  ASSERT_TRUE(writeFile(tmp / "empty.wex", ""));
  // A ZIP after a script, as a self-extracting archive is: the offsets count from the file's
  // start, so the ZIP reader opens it although it does not begin with a signature.
  testing::python(R"PY(
import sys, zipfile
with open(sys.argv[1], 'wb') as f:
    f.write(b'#!/bin/sh\nexit 0\n' + b'x' * 100)
with zipfile.ZipFile(sys.argv[1], 'a') as z:
    z.writestr('manifest.yml', 'package: a\n')
)PY",
                  {(tmp / "sfx.wex").native()});
  struct Case {
    const char* file;
    const PackageFormat* want;
  } cases[] = {
      {"v1.wex", &zipPackageFormat()},        {"cut.wex", &zipPackageFormat()},
      {"empty-zip.wex", &zipPackageFormat()}, {"sfx.wex", &zipPackageFormat()},
      {"v2.wex", &tarPackageFormat()},        {"junk.wex", &tarPackageFormat()},
      {"empty.wex", &tarPackageFormat()},     {"missing.wex", &tarPackageFormat()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(&detectPackageFormat(tmp / c.file), c.want);
    EXPECT_EQ(isZipPackage(tmp / c.file), c.want == &zipPackageFormat());
  }
}

// Each format writes a package from a folder, extracts it back, and its clone writer writes what
// its plain writer writes from the same folder, read back by an independent reader.
TEST(PackageFormat, WriteExtractAndCloneWriterAgree) {
  ScopedTempDir tmp;
  const Tree files = {{"manifest.yml", "package: a\n"},
                      {"package.yml", "package: a\n"},
                      {"assets/big.txt", std::string(5000, 'z')},
                      {"icon.png", "not a png"}};
  testing::writeTree(tmp / "src", files);
  const ModifiedFiles modified = {{"manifest.yml", "package: a.clone1\n"}};
  for (const PackageFormat* format : packageFormats()) {
    SCOPED_TRACE(format->apiName());
    const std::filesystem::path dir = tmp / std::string(format->apiName());
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(format->writePackage(dir / "p.wex", tmp / "src", {}));
    EXPECT_EQ(&detectPackageFormat(dir / "p.wex"), format);

    testing::captureLogLines([&] {
      ASSERT_TRUE(format->extract(dir / "p.wex", dir / "plain", defaultExtractLimits()));
    });
    // The folders the TAR form records are in the snapshot too; the files are the same.
    Tree extracted = testing::snapshotTree(dir / "plain");
    std::erase_if(extracted, [](const auto& e) { return e.second == "<dir>"; });
    EXPECT_EQ(extracted, files);

    // The carrying extraction writes the files named in full; the clones are whole anyway.
    Result<std::unique_ptr<PackageCloneWriter>> writer;
    testing::captureLogLines([&] {
      writer = format->extractForClones(dir / "p.wex", dir / "carry", defaultExtractLimits(),
                                        {"manifest.yml"});
    });
    ASSERT_TRUE(writer) << writer.error().message();
    EXPECT_EQ(testing::readAll(dir / "carry" / "manifest.yml"), "package: a\n");
    EXPECT_EQ((*writer)->folderBytes(), 0u);  // nothing laid out before the first clone
    ASSERT_TRUE((*writer)->writeClone(dir / "clone.wex", modified));
    EXPECT_GT((*writer)->folderBytes(), 0u);
    ASSERT_TRUE(format->writePackage(dir / "direct.wex", dir / "plain", modified));

    const char* read = format == &zipPackageFormat()
                           ? "import sys, zipfile\n"
                             "z = zipfile.ZipFile(sys.argv[1])\n"
                             "print(sorted((n, z.read(n)) for n in z.namelist()))"
                           : "import sys, tarfile\n"
                             "t = tarfile.open(sys.argv[1])\n"
                             "print(sorted((m.name, t.extractfile(m).read() if m.isfile() else "
                             "None) for m in t.getmembers()))";
    const std::string viaWriter = testing::python(read, {(dir / "clone.wex").native()});
    EXPECT_EQ(viaWriter, testing::python(read, {(dir / "direct.wex").native()}));
    EXPECT_NE(viaWriter.find("('manifest.yml', b'package: a.clone1\\n')"), std::string::npos)
        << viaWriter;
    EXPECT_NE(viaWriter.find("('assets/big.txt', b'zzz"), std::string::npos) << viaWriter;
  }
}

// How many clones a writer expects decides what its template lays out, never what it writes:
// writers expecting 1, 2, 40 and the default number of clones write the same bytes, for files
// small and large, carried from the package and written in full.
TEST(PackageFormat, ExpectedCloneCountKeepsTheBytes) {
  ScopedTempDir tmp;
  Tree files = {{"manifest.yml", "package: a\n"}, {"package.yml", "package: a\n"}};
  for (int i = 0; i < 12; ++i) {
    std::string data(static_cast<size_t>(1000 + i * 40000), '\0');
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 2654435761u) >> (i % 7 + 9));
    files["web/part" + std::to_string(i) + ".js"] = std::move(data);
  }
  files["web/large.bin"] = std::string(1200000, 'L');
  testing::writeTree(tmp / "src", files);
  const ModifiedFiles modified = {{"manifest.yml", "package: a.clone1\n"},
                                  {"web/part3.js", "replaced"}};
  for (const PackageFormat* format : packageFormats()) {
    SCOPED_TRACE(format->apiName());
    const std::filesystem::path dir = tmp / std::string(format->apiName());
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(format->writePackage(dir / "p.wex", tmp / "src", {}));
    std::string first;
    for (size_t clones : {size_t{1}, size_t{2}, size_t{40}, kManyCopies}) {
      SCOPED_TRACE(clones);
      const std::filesystem::path out = dir / ("x" + std::to_string(clones));
      Result<std::unique_ptr<PackageCloneWriter>> writer;
      testing::captureLogLines([&] {
        writer = format->extractForClones(dir / "p.wex", out, defaultExtractLimits(),
                                          {"manifest.yml", "package.yml"}, clones);
      });
      ASSERT_TRUE(writer) << writer.error().message();
      ASSERT_TRUE((*writer)->writeClone(out / "clone.wex", modified));
      std::string bytes = testing::readAll(out / "clone.wex");
      // The TAR form records the extracted files' times, which may differ by a second between
      // two extractions: compare with them masked.
      if (format == &tarPackageFormat()) {
        for (size_t at = 0; at + 512 <= bytes.size(); at += 512) {
          if (bytes.compare(at + 257, 5, "ustar") == 0) bytes.replace(at + 136, 20, 20, '-');
        }
      }
      if (first.empty()) {
        first = bytes;
      } else {
        EXPECT_TRUE(bytes == first);
      }
    }
  }
}

TEST(PackageFormat, ExtractionErrorsAreTheReaders) {
  ScopedTempDir tmp;
  ASSERT_TRUE(writeFile(tmp / "junk.wex", std::string(2000, 'j')));
  Status zip;
  testing::captureLogLines(
      [&] { zip = zipPackageFormat().extract(tmp / "junk.wex", tmp / "z", defaultExtractLimits()); });
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().message(), "Not a zip archive");
  Status tar = tarPackageFormat().extract(tmp / "junk.wex", tmp / "t", defaultExtractLimits());
  ASSERT_FALSE(tar);
  EXPECT_EQ(tar.error().message(), "Unrecognized archive format");
  auto writer = tarPackageFormat().extractForClones(tmp / "junk.wex", tmp / "c",
                                                    defaultExtractLimits(), {});
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().message(), "Unrecognized archive format");
}

}  // namespace
}  // namespace wex
