// The clone pipeline against the plain extract-and-walk form: extract the package, rewrite the
// descriptors and the icon, and write each clone with createWex / createTarWex from the folder.
// Whatever the pipeline does to be fast, its clones must hold exactly what that form writes.
#include <filesystem>

#include <gtest/gtest.h>

#include "archive/package_archive.h"
#include "base/files.h"
#include "clone/clone.h"
#include "descriptor/descriptor.h"
#include "icon/icon.h"
#include "testing/test_util.h"

namespace wex {
namespace {

namespace fs = std::filesystem;
using testing::runPython;
using testing::ScopedTempDir;

const std::string kCompare = std::string(WEX_TESTS_DIR) + "/clone/package_compare.py";

// A package with what makes the walk differ from the archive's own list: a "./" entry, folder
// entries (one empty), a name given twice (the later one wins), a name with a ".." segment and
// an absolute one, non-ASCII names, an empty file, entries stored uncompressed and entries
// deflated at other levels than the writer's, a file large enough for the kernel copy, a build
// file that every clone rewrites, a real icon.
const char* kMakePackage = R"PY(
import io, random, struct, sys, tarfile, warnings, zipfile, zlib
warnings.simplefilter("ignore")
sys.path.insert(0, sys.argv[3])
import fixtures as fx
rng = random.Random(5)
text = b"".join(rng.choice([b"alpha ", b"beta ", b"org.example.notes ", b"\n"]) for _ in range(80000))
entries = [
    ("./", b"", None, None),
    ("manifest.yml", fx.MANIFEST_V1.encode(), zipfile.ZIP_DEFLATED, 6),
    ("icon.png", fx.png_rgba(64, 48, lambda x, y: (x * 4, y * 5, 90, 255 if x > 3 else 128)), zipfile.ZIP_DEFLATED, 9),
    ("package.yml", fx.PACKAGE_V2.encode(), zipfile.ZIP_DEFLATED, 1),
    ("assets/", b"", None, None),
    ("assets/logo.bin", rng.randbytes(70000), zipfile.ZIP_STORED, None),
    ("assets/big.txt", text, zipfile.ZIP_DEFLATED, 1),
    ("assets/small.txt", b"small stored text\n", zipfile.ZIP_STORED, None),
    ("dup.txt", b"the first copy\n", zipfile.ZIP_DEFLATED, 9),
    ("数据/说明.txt", "中文内容\n".encode() * 50, zipfile.ZIP_DEFLATED, 9),
    ("empty.txt", b"", zipfile.ZIP_DEFLATED, 6),
    ("empty-dir/", b"", None, None),
    ("a/../b.txt", b"climbs back in\n", zipfile.ZIP_DEFLATED, 3),
    ("/abs/x.txt", b"absolute\n", zipfile.ZIP_STORED, None),
    ("qvx-build.yml", b"package: org.example.notes\n", zipfile.ZIP_DEFLATED, 9),
    ("dup.txt", b"the second copy wins\n" * 10, zipfile.ZIP_STORED, None),
    ("web/index.html", b"<html>" + text[:5000] + b"</html>", zipfile.ZIP_DEFLATED, 9),
]
kind = sys.argv[2]
if kind == "zip":
    with zipfile.ZipFile(sys.argv[1], "w") as z:
        for name, data, method, level in entries:
            info = zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10))
            if method is None:
                info.external_attr = 0o40755 << 16 | 0x10
                z.writestr(info, b"")
            else:
                info.compress_type = method
                info.external_attr = 0o644 << 16
                z.writestr(info, data, compresslevel=level)
else:
    with tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT) as t:
        long_dir = "d" * 120 + "/"
        # A file large enough that the clones copy it straight from the package.
        extra = [(long_dir, b"", None, None), (long_dir + "f.txt", b"long path\n", 0, 0),
                 ("assets/large.bin", rng.randbytes(1_500_000), 0, 0)]
        for name, data, method, level in entries + extra:
            info = tarfile.TarInfo(name.rstrip("/") or ".")
            info.mtime = 1_700_000_000
            if method is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o750
                t.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o600 if name.endswith(".bin") else 0o644
                t.addfile(info, io.BytesIO(data))
)PY";

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(out_); }

  fs::path makePackage(const std::string& kind) {
    fs::path path = scratch_ / "app.wex";
    auto r = runPython(kMakePackage, {path.native(), kind, std::string(WEX_TESTS_DIR) + "/e2e"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return path;
  }

  // The pipeline's clone `index` of `src` holds what the extract-and-walk reference `ref` holds,
  // the unchanged entries carried from `src` as they stand.
  void expectZipCloneIsReference(const fs::path& src, int index, const fs::path& ref,
                                 const ModifiedFiles& modified) {
    const fs::path clone = out_ / deriveOutputFilename(src.native(), index);
    std::vector<std::string> args = {WEX_PYTHON,   kCompare,     "zip",  clone.native(),
                                     ref.native(), src.native(), "carry"};
    for (const auto& entry : modified) args.push_back(entry.first);
    auto r = testing::runCommand(args);
    EXPECT_EQ(r.out, "same\n") << r.err;
  }

  // Runs the pipeline on `src` for `targets`; returns false (with a test failure) on error.
  bool runPipeline(const fs::path& src, const std::vector<RebuildTarget>& targets) {
    CloneConfig config;
    config.OutputDir = out_;
    config.Count = static_cast<int64_t>(targets.size());
    ::testing::internal::CaptureStdout();
    auto results = rebuildWexTargets(src.native(), config, targets);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(results) << results.error().message();
    return static_cast<bool>(results);
  }

  // The entries a clone replaces, made the plain way from the reference extraction `dir`.
  static ModifiedFiles referenceEntries(const fs::path& dir, int64_t index, bool v2) {
    ModifiedFiles modified;
    auto manifest = readFile(dir / "manifest.yml");
    EXPECT_TRUE(manifest);
    if (v2) {
      auto package = readFile(dir / "package.yml");
      EXPECT_TRUE(package);
      const std::string oldPkg = extractPackageID(*package);
      auto p = modifyPackageManifest(*package, index, std::string(kDefaultNamePattern));
      EXPECT_TRUE(p);
      modified["package.yml"] = *p;
      auto m = modifyV2Manifest(*manifest, oldPkg, cloneID(oldPkg, index), index);
      EXPECT_TRUE(m);
      modified["manifest.yml"] = *m;
    } else {
      auto m = modifyManifest(*manifest, index, std::string(kDefaultNamePattern));
      EXPECT_TRUE(m);
      modified["manifest.yml"] = *m;
    }
    auto icon = readFile(dir / "icon.png");
    EXPECT_TRUE(icon);
    auto marked = modifyIcon(*icon, index, kOpaqueWhite);
    EXPECT_TRUE(marked) << marked.error().message();
    modified["icon.png"] = *marked;
    EXPECT_TRUE(processTemplateYamlFiles(dir, modified));
    return modified;
  }

  ScopedTempDir scratch_;
  fs::path out_ = scratch_.path() / "out";
};

TEST_F(IdentityTest, ZipClonesHoldWhatExtractAndWalkWrites) {
  const fs::path src = makePackage("zip");
  const std::vector<RebuildTarget> targets = {{1, ""}, {2, ""}, {12, ""}, {2, ""}};
  ASSERT_TRUE(runPipeline(src, targets));

  const fs::path dir = scratch_ / "extracted";
  ASSERT_TRUE(unzip(src, dir));
  for (const RebuildTarget& t : targets) {
    SCOPED_TRACE(t.CloneIndex);
    const fs::path ref = scratch_ / ("ref" + std::to_string(t.CloneIndex) + ".wex");
    ModifiedFiles modified = referenceEntries(dir, t.CloneIndex, false);
    ASSERT_TRUE(createWex(ref, dir, modified));
    expectZipCloneIsReference(src, t.CloneIndex, ref, modified);
  }
  // The entry list an independent reader sees, for the record.
  auto names = runPython("import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).namelist())",
                         {(out_ / "app-clone1.wex").native()});
  EXPECT_EQ(names.out,
            "['abs/x.txt', 'assets/big.txt', 'assets/logo.bin', 'assets/small.txt', 'b.txt', "
            "'dup.txt', 'empty.txt', 'icon.png', 'manifest.yml', 'package.yml', 'qvx-build.yml', "
            "'web/index.html', '数据/说明.txt']\n");
}

// The extraction leaves the carried entries that the run does not read as placeholders. What
// the clones hold must not show it: an icon that cannot be marked (written out, then carried
// unchanged), one path named twice by deflated entries (both placeholders, the later wins), a
// stored entry followed by a deflated one of the same name, a build file, and a placeholder
// large enough to be copied from the package by range.
TEST_F(IdentityTest, ZipClonesOfPlaceholdersAreWhatExtractAndWalkWrites) {
  const fs::path src = scratch_ / "placeholders.wex";
  auto made = runPython(R"PY(
import random, sys, warnings, zipfile
sys.path.insert(0, sys.argv[2])
import fixtures as fx
warnings.simplefilter("ignore")
rng = random.Random(11)
D, S = zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name, data, method in [
        ("manifest.yml", fx.MANIFEST_V1.encode(), D),
        ("icon.png", b"".join(rng.choice([b"not ", b"a ", b"PNG "]) for _ in range(900)), D),
        ("x/../same.txt", b"first name of the path\n" * 30, D),
        ("big.bin", rng.randbytes(2500000) + bytes(500000), D),
        ("late.txt", b"stored first\n", S),
        ("same.txt", b"second name of the path\n" * 20, D),
        ("qvx-build.yml", b"package: org.example.notes\n", D),
        ("late.txt", b"deflated later\n" * 40, D),
        ("empty.txt", b"", D),
    ]:
        # Level 1, which the writer's level 5 would not reproduce.
        z.writestr(name, data, compress_type=method, compresslevel=None if method == S else 1)
)PY",
                        {src.native(), std::string(WEX_TESTS_DIR) + "/e2e"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::vector<RebuildTarget> targets = {{1, ""}, {3, ""}};
  ASSERT_TRUE(runPipeline(src, targets));

  const fs::path dir = scratch_ / "extracted-placeholders";
  ASSERT_TRUE(unzip(src, dir));
  for (const RebuildTarget& t : targets) {
    SCOPED_TRACE(t.CloneIndex);
    ModifiedFiles modified;
    auto manifest = readFile(dir / "manifest.yml");
    ASSERT_TRUE(manifest);
    auto m = modifyManifest(*manifest, t.CloneIndex, std::string(kDefaultNamePattern));
    ASSERT_TRUE(m);
    modified["manifest.yml"] = *m;
    ASSERT_TRUE(processTemplateYamlFiles(dir, modified));
    const fs::path ref = scratch_ / ("ref-p" + std::to_string(t.CloneIndex) + ".wex");
    ASSERT_TRUE(createWex(ref, dir, modified));
    expectZipCloneIsReference(src, t.CloneIndex, ref, modified);
  }
  auto read = runPython(
      "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
      "print(z.namelist(), z.read('same.txt')[:24], z.read('late.txt')[:15])",
      {(out_ / "placeholders-clone3.wex").native()});
  EXPECT_EQ(read.out,
            "['big.bin', 'empty.txt', 'icon.png', 'late.txt', 'manifest.yml', 'qvx-build.yml', "
            "'same.txt'] b'second name of the path\\n' b'deflated later\\n'\n")
      << read.err;
}

TEST_F(IdentityTest, TarClonesAreWhatExtractAndWalkWrites) {
  const fs::path src = makePackage("tar");
  const std::vector<RebuildTarget> targets = {{1, ""}, {7, ""}, {123, ""}};
  ASSERT_TRUE(runPipeline(src, targets));

  const fs::path dir = scratch_ / "extracted";
  ASSERT_TRUE(untar(src, dir));
  for (const RebuildTarget& t : targets) {
    SCOPED_TRACE(t.CloneIndex);
    const fs::path ref = scratch_ / ("ref" + std::to_string(t.CloneIndex) + ".wex");
    ASSERT_TRUE(createTarWex(ref, dir, referenceEntries(dir, t.CloneIndex, true)));
    auto r = testing::runCommand({WEX_PYTHON, kCompare, "tar",
                                  (out_ / deriveOutputFilename(src.native(), t.CloneIndex)),
                                  ref.native()});
    EXPECT_EQ(r.out, "same\n") << r.err;
  }
}

}  // namespace
}  // namespace wex
