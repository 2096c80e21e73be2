/*
 * Repacks a saved source package with edited descriptors and has Python's own archive readers
 * judge the result. A test writes a source into the session folder, repackV1 or repackV2 passes it
 * to repackWex with the ZIP or the TAR format, and listing() returns what the output holds. Both
 * helpers write the same output name, so a second call in one test meets the file of the first.
 * After each test the watched temporary folder must be empty, for failed repacks too.
 */
#include "clone/repack.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace wex {
namespace {

namespace fs = std::filesystem;
using testing::runPython;
using testing::ScopedTempDir;

// A session folder holding "original_<page>.wex", with TMPDIR pointed at a watched folder.
class RepackTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(session_); }
  void TearDown() override { EXPECT_TRUE(tmp_.empty()) << "temporary folders left behind"; }

  void makeSource(const std::string& kind, const std::string& files) {
    testing::writeFixturePackage(session_ / "original_app.wex", kind, files);
  }

  // Repacks the session's source as version 1 (only the manifest replaced) or version 2.
  Result<std::string> repackV1(std::string_view manifest) {
    return repackWex(zipPackageFormat(), session_ / "original_app.wex", session_ / "output", "app",
                     {{"manifest.yml", std::string(manifest)}}, standardCloneReporter());
  }
  Result<std::string> repackV2(std::string_view manifest, std::string_view package) {
    return repackWex(tarPackageFormat(), session_ / "original_app.wex", session_ / "output", "app",
                     {{"manifest.yml", std::string(manifest)}, {"package.yml", std::string(package)}},
                     standardCloneReporter());
  }

  // name -> content of every file entry of the output package, read with Python.
  std::string listing(const std::string& kind) {
    // testzip() reads the entries and returns None when their checksums match, so a damaged entry
    // ends the script with a non-zero exit code. For a TAR, extractfile() returns None for a
    // folder entry and read() then fails, so an added folder shows as well.
    std::string code =
        kind == "zip"
            ? "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
              "for i in z.infolist(): print(i.filename, z.read(i.filename))"
            : "import sys, tarfile\nt = tarfile.open(sys.argv[1])\n"
              "for m in t.getmembers(): print(m.name, t.extractfile(m).read())";
    auto r = runPython(code, {session_ / "output" / "app-edited.wex"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }

  // Must be declared first: tmp_ and session_ are built from its path, and it is destroyed after
  // them.
  ScopedTempDir scratch_;
  testing::ScopedTmpDir tmp_{scratch_.path() / "tmp"};
  fs::path session_ = scratch_.path() / "session";
};

TEST_F(RepackTest, V1SwapsManifestByteForByteAndReplacesEarlierSave) {
  makeSource("zip",
             "{'manifest.yml': b'package: a.b\\n', 'icon.png': b'png', "
             "'qvx-manifest.yml': b'keep: me\\n'}");
  ASSERT_TRUE(repackV1("first edit"));
  // The open bracket makes this invalid YAML, so the repack can only pass by copying the text
  // without parsing it.
  auto name = repackV1("not: [valid yaml\n");
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "app-edited.wex");
  EXPECT_EQ(listing("zip"),
            "icon.png b'png'\nmanifest.yml b'not: [valid yaml\\n'\n"
            "qvx-manifest.yml b'keep: me\\n'\n");
  EXPECT_EQ(fs::status(session_ / "output").permissions() & fs::perms::owner_all,
            fs::perms::owner_all);
  // A leftover partial file or a second output name would raise the count to 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(session_ / "output"), fs::directory_iterator{}),
            1);
}

TEST_F(RepackTest, V2SwapsBothDescriptorsAndReplacesEarlierSave) {
  makeSource("tar", "{'package.yml': b'package: a.b\\n', 'manifest.yml': b'm: 1\\n'}");
  ASSERT_TRUE(repackV2("m: first\n", "package: first\n"));
  auto name = repackV2("m: 2\n", "package: edited\n");
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(listing("tar"), "manifest.yml b'm: 2\\n'\npackage.yml b'package: edited\\n'\n");
}

TEST_F(RepackTest, V2SourceWithoutPackageDescriptorDropsTheEditedOne) {
  makeSource("tar", "{'manifest.yml': b'm: 1\\n'}");
  // An edit for an entry that the source lacks is no error: the repack succeeds and adds nothing.
  ASSERT_TRUE(repackV2("m: 2\n", "package: edited\n"));
  EXPECT_EQ(listing("tar"), "manifest.yml b'm: 2\\n'\n");
}

TEST_F(RepackTest, Failures) {
  struct Case {
    const char* name;
    const char* kind;  // the source's form, nullptr for no source
    bool v2;           // which repack is asked for
    const char* prefix;
  } cases[] = {
      {"v1 repack of a v2 source", "tar", false, "failed to unzip: "},
      {"v2 repack of a v1 source", "zip", true, "failed to untar: "},
      {"missing source, v1", nullptr, false, "failed to unzip: "},
      {"missing source, v2", nullptr, true, "failed to untar: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a source, so the last two do not find the one from an earlier case.
    // Removing a file that is not there is no error, which the first case relies on.
    fs::remove(session_ / "original_app.wex");
    if (c.kind) makeSource(c.kind, "{'package.yml': b'package: a.b\\n', 'manifest.yml': b'x'}");
    ::testing::internal::CaptureStderr();
    auto r = c.v2 ? repackV2("m", "p") : repackV1("m");
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    EXPECT_FALSE(fs::exists(session_ / "output" / "app-edited.wex"));
  }
}

}  // namespace
}  // namespace wex
