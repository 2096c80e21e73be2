/*
 * Runs the clone pipeline on small packages built in a scratch folder and reads the clones back
 * with Python, so that a separate reader judges the output. Name derivation is tested alone from a
 * table; the other tests call processWex or rebuildWexTargets with a config that writes to out_.
 * Standard output is captured around the runs that print, because progress lines and warnings are
 * part of what several tests compare. After each pipeline test, TearDown also checks that no
 * temporary folder was left behind.
 */
#include "clone/clone.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/test_util.h"

namespace wex {
namespace {

namespace fs = std::filesystem;
using testing::runPython;
using testing::ScopedTempDir;

// The folder is dropped, the last extension is split off with its case kept, one leading
// "original_" is removed, and the clone number goes before the extension: "/s/original_notes.wex"
// with 3 becomes "original_notes", then "notes", then "notes-clone3.wex". A name without an
// extension gets ".wex", and a dot in a folder name does not count as one. An empty stem is
// allowed, so ".wex" gives "-clone1.wex".
TEST(DeriveOutputFilename, Table) {
  struct Case {
    const char* input;
    int64_t index;
    const char* want;
  } cases[] = {
      {"/s/original_notes.wex", 3, "notes-clone3.wex"},
      {"app.WEX", 1, "app-clone1.WEX"},
      {"bundle.tar.wex", 2, "bundle.tar-clone2.wex"},
      {"dir.d/readme", 1, "readme-clone1.wex"},
      {"original_.wex", 4, "-clone4.wex"},
      {"original_original_x.wex", 1, "original_x-clone1.wex"},  // the prefix goes once
      {"notes", 999, "notes-clone999.wex"},
      {".wex", 1, "-clone1.wex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(deriveOutputFilename(c.input, c.index), c.want);
  }
}

// A scratch folder that is also the process's TMPDIR, so that every temporary folder a run
// makes can be seen and checked for removal.
class PipelineTest : public ::testing::Test {
 protected:
  // The pipeline does not create its output folder, as MissingOutputDirectoryFailsAtFirstClone
  // shows, so it has to exist before a run.
  void SetUp() override { fs::create_directories(out_); }
  // TearDown runs before the fixture's members are destroyed, so tmp_ can still be inspected here.
  void TearDown() override { EXPECT_TRUE(tmp_.empty()) << "temporary folders left behind"; }

  // `files` is the text of a Python dict from entry name to bytes, which is why the callers write
  // "\\n": Python resolves the escape, not C++.
  std::string makePackage(const std::string& name, const std::string& kind,
                          const std::string& files) {
    fs::path path = scratch_.path() / name;
    testing::writeFixturePackage(path, kind, files);
    return path.native();
  }

  // The contents of `names` in the TAR package `path`, one after the other, read with Python.
  static std::string tarEntries(const fs::path& path, const std::vector<std::string>& names) {
    std::vector<std::string> args = {path.native()};
    args.insert(args.end(), names.begin(), names.end());
    // end='' adds nothing between files, so the expected text is simply their contents joined in
    // the order of `names`.
    return runPython(
               "import sys, tarfile\n"
               "t = tarfile.open(sys.argv[1])\n"
               "for n in sys.argv[2:]: print(t.extractfile(n).read().decode(), end='')",
               args)
        .out;
  }

  CloneConfig config() const {
    CloneConfig c;
    c.OutputDir = out_;
    return c;
  }

  // Declared first because tmp_ and out_ are built from its path; members are destroyed in reverse
  // order, so the scratch folder also goes last.
  ScopedTempDir scratch_;
  testing::ScopedTmpDir tmp_{scratch_.path() / "tmp"};
  fs::path out_ = scratch_.path() / "out";
};

TEST_F(PipelineTest, ProcessWexNumbersFromStartIndex) {
  std::string src = makePackage("app.wex", "zip", "{'manifest.yml': b'package: a.b\\nname: A\\n'}");
  CloneConfig c = config();
  c.Count = 2;
  ::testing::internal::CaptureStdout();
  // The start index is the last number already used, so 4 with a count of 2 gives clones 4 + 1 = 5
  // and 4 + 2 = 6.
  auto names = processWex(src, c, 4);
  // The capture is closed before any ASSERT can leave the test, since googletest allows only one
  // stdout capture at a time and the next one would abort.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"app-clone5.wex", "app-clone6.wex"}));
  EXPECT_NE(out.find("Generating " + (out_ / "app-clone5.wex").native() + "...\n"),
            std::string::npos);
  std::string code =
      "import sys, zipfile\n"
      "for p in sys.argv[1:]: print(zipfile.ZipFile(p).read('manifest.yml').decode(), end='')";
  auto r = runPython(code, {out_ / "app-clone5.wex", out_ / "app-clone6.wex"});
  EXPECT_EQ(r.out,
            "package: a.b.clone5\nname: A (Clone 5)\npackage: a.b.clone6\nname: A (Clone 6)\n");
}

TEST_F(PipelineTest, ProcessWexRejectsOverflowingNumbers) {
  std::string src = makePackage("app.wex", "zip", "{'manifest.yml': b'package: a.b\\n'}");
  CloneConfig c = config();
  c.Count = 2;
  // The first clone would still fit, as INT64_MAX, but the second would need INT64_MAX + 1. The
  // run is refused as a whole.
  auto names = processWex(src, c, INT64_MAX - 1);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(), "clone number overflows");
}

TEST_F(PipelineTest, RebuildTargetsKeepsOrderAndPageIDs) {
  std::string src = makePackage("original_board.wex", "tar",
                                "{'package.yml': b'package: org.b\\nname: B\\n', "
                                "'manifest.yml': b'application:\\n  subdomain: b\\n'}");
  // The numbers are deliberately not ascending: results have to follow the order of the request.
  // Each target's second field comes back unchanged in its result.
  std::vector<RebuildTarget> targets = {{7, "org.b.clone7"}, {2, "org.b.clone2"}};
  ::testing::internal::CaptureStdout();
  auto results = rebuildWexTargets(src, config(), targets);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(results) << results.error().message();
  EXPECT_EQ(*results, (std::vector<RebuildResult>{{"org.b.clone7", "board-clone7.wex"},
                                                  {"org.b.clone2", "board-clone2.wex"}}));
  EXPECT_EQ(tarEntries(out_ / "board-clone7.wex", {"package.yml", "manifest.yml"}),
            "package: org.b.clone7\nname: B (Clone 7)\napplication:\n  subdomain: b-clone7\n");
}

TEST_F(PipelineTest, MissingOutputDirectoryFailsAtFirstClone) {
  std::string src = makePackage("app.wex", "zip", "{'manifest.yml': b'package: a.b\\n'}");
  CloneConfig c = config();
  c.OutputDir = scratch_.path() / "missing";
  c.Count = 3;
  ::testing::internal::CaptureStdout();
  auto names = processWex(src, c, 0);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(names);
  std::string outFile = (scratch_.path() / "missing" / "app-clone1.wex").native();
  // The path appears twice because the message wraps the open error, which names the file itself.
  // It is the first clone's path although three were requested.
  EXPECT_EQ(names.error().message(), "failed to create wex " + outFile + ": open " + outFile +
                                         ": no such file or directory");
}

// An icon that cannot be modified does not fail the run: the clones are still made, and each of
// them prints a warning.
TEST_F(PipelineTest, IconWarningsAndTemplateFiles) {
  struct Case {
    const char* name;
    std::string files;
    int warnings;
  } cases[] = {
      {"no icon: no warning", "{'manifest.yml': b'package: a.b\\n'}", 0},
      {"icon that is not a PNG: one warning per clone",
       "{'manifest.yml': b'package: a.b\\n', 'icon.png': b'GIF89a not a png'}", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = makePackage("app.wex", "zip", c.files);
    CloneConfig cfg = config();
    cfg.Count = 2;
    ::testing::internal::CaptureStdout();
    auto names = processWex(src, cfg, 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(names) << names.error().message();
    int warnings = 0;
    // Stepping pos past the start of each match keeps find from returning the same one forever.
    for (size_t pos = 0; (pos = out.find("Warning: failed to modify icon: image: unknown format\n",
                                         pos)) != std::string::npos;
         ++pos) {
      ++warnings;
    }
    EXPECT_EQ(warnings, c.warnings) << out;
    if (c.warnings > 0) {
      // Each clone's warning follows its own progress line.
      const std::string warning = "Warning: failed to modify icon: image: unknown format\n";
      std::string expected;
      for (int n = 1; n <= 2; ++n) {
        expected += "Generating " + (out_ / ("app-clone" + std::to_string(n) + ".wex")).native() +
                    "...\n" + warning;
      }
      // Only the end of the output is compared, because extraction progress lines come before it.
      EXPECT_TRUE(out.ends_with(expected)) << out;
    }
  }
}

TEST_F(PipelineTest, BuildFilesPassThroughUnchanged) {
  // Both extra files contain the package's own identifier, a.b, and one also has a subdomain key,
  // so a rewrite that touched them would show in the comparison.
  std::string src = makePackage("app.wex", "tar",
                                "{'package.yml': b'package: a.b\\n', 'manifest.yml': b'x: 1\\n', "
                                "'qvx-build.yml': b'package: a.b\\nsubdomain: s\\n', "
                                "'devshell-manifest.yml': b'name: a.b {{ x }}\\n'}");
  ::testing::internal::CaptureStdout();
  auto names = processWex(src, config(), 0);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(tarEntries(out_ / "app-clone1.wex", {"qvx-build.yml", "devshell-manifest.yml"}),
            "package: a.b\nsubdomain: s\nname: a.b {{ x }}\n");
}

// A deflated entry that the clones would copy from the package is still checked in full: a
// recorded CRC-32 that its data does not match fails the run as any damaged ZIP does, before a
// clone is written.
TEST_F(PipelineTest, DamagedCarriedEntryFailsTheRun) {
  std::string src = makePackage("app.wex", "zip",
                                "{'manifest.yml': b'package: a.b\\n', 'data/blob.bin': "
                                "bytes(range(256)) * 800, 'after.txt': b'after ' * 100}");
  // Every occurrence of the four CRC bytes is replaced, so the copies of the recorded value still
  // agree with each other and only the data contradicts them. Flipping one bit guarantees a
  // different value, and the file keeps its length, so offsets stay valid.
  runPython(
      "import struct, sys, zipfile\n"
      "crc = zipfile.ZipFile(sys.argv[1]).getinfo('data/blob.bin').CRC\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "data = data.replace(struct.pack('<I', crc), struct.pack('<I', crc ^ 0x100))\n"
      "open(sys.argv[1], 'wb').write(data)\n",
      {src});
  CloneConfig c = config();
  c.Count = 2;
  ::testing::internal::CaptureStdout();
  auto names = processWex(src, c, 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(), "failed to untar: CRC error");
  EXPECT_NE(out.find("Extracting v2 "), std::string::npos) << out;
  // No progress line for a clone and an empty out_ together show that the run stopped during
  // extraction.
  EXPECT_EQ(out.find("Generating"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(PipelineTest, LargeDescriptorsTemplatesAndIconsAreRefused) {
  // Just above the 16 MiB limit, as a comment line so that everything else stays valid.
  const std::string big = "b'#' * (16 << 20) + b'#\\n'";
  struct Case {
    const char* name;
    const char* kind;
    std::string files;
    std::string error;    // "" when the run succeeds
    std::string warning;  // printed once per clone
  } cases[] = {
      {"manifest of a ZIP package", "zip", "{'manifest.yml': b'package: a.b\\n' + " + big + "}",
       "failed to read manifest.yml: read {tmp}/manifest.yml: larger than 16 MiB, the limit for "
       "descriptor files",
       ""},
      {"package descriptor of a TAR package", "tar",
       "{'package.yml': b'package: a.b\\n' + " + big + ", 'manifest.yml': b'x: 1\\n'}",
       "failed to read package.yml: read {tmp}/package.yml: larger than 16 MiB, the limit for "
       "descriptor files",
       ""},
      {"template file: a warning, and the file is carried from the folder", "zip",
       "{'manifest.yml': b'package: a.b\\n', 'qvx-build.yml': " + big + "}", "",
       "Warning: failed to process template YAML files: failed to read qvx-build.yml: read "
       "{tmp}/qvx-build.yml: larger than 16 MiB, the limit for descriptor files\n"},
      {"icon file: a warning, and the clone keeps the source icon", "zip",
       "{'manifest.yml': b'package: a.b\\n', 'icon.png': " + big + "}", "",
       "Warning: failed to modify icon: icon.png is larger than 16 MiB, the limit for icons\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clones from an earlier case would break the check that a refused run leaves out_ empty.
    fs::remove_all(out_);
    fs::create_directories(out_);
    std::string src = makePackage("app.wex", c.kind, c.files);
    CloneConfig cfg = config();
    cfg.Count = 2;
    ::testing::internal::CaptureStdout();
    auto names = processWex(src, cfg, 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The extraction folder's name is only known from the progress lines.
    std::string tmpDir;
    // The longer prefix is tried first because "Extracting " also matches a "v2" line; once tmpDir
    // is filled, the second prefix is skipped. The folder is the text between " to " and the end
    // of the line, so "Extracting v2 S to /t/x" gives "/t/x". The source path must not contain "
    // to " itself.
    for (const char* prefix : {"Extracting v2 ", "Extracting "}) {
      if (size_t at = out.rfind(prefix); at != std::string::npos && tmpDir.empty()) {
        size_t to = out.find(" to ", at);
        tmpDir = out.substr(to + 4, out.find('\n', to) - to - 4);
      }
    }
    // Text without the {tmp} marker comes back as it is, so the icon warning can take the same
    // path. Only the first marker is replaced, and no case has more than one.
    auto expand = [&](std::string text) {
      if (size_t at = text.find("{tmp}"); at != std::string::npos) text.replace(at, 5, tmpDir);
      return text;
    };
    if (!c.error.empty()) {
      ASSERT_FALSE(names);
      EXPECT_EQ(names.error().message(), expand(c.error));
      EXPECT_TRUE(fs::is_empty(out_));
      // A refused run has no clones to look into, so the checks below apply only to the warning
      // cases.
      continue;
    }
    ASSERT_TRUE(names) << names.error().message();
    const std::string warning = expand(c.warning);
    size_t count = 0;
    for (size_t pos = 0; (pos = out.find(warning, pos)) != std::string::npos; ++pos) ++count;
    EXPECT_EQ(count, 2u) << out;
    // The refused file reaches the clone unchanged, streamed from the extraction folder.
    const std::string entry =
        c.warning.find("icon") != std::string::npos ? "icon.png" : "qvx-build.yml";
    // The comparison happens inside Python, which prints just the length and the verdict, so the
    // 16 MiB do not have to travel through its output. The second clone is read, which shows that
    // the file is still available after the first one was written.
    EXPECT_EQ(runPython("import sys, zipfile\n"
                        "d = zipfile.ZipFile(sys.argv[1]).read(sys.argv[2])\n"
                        "print(len(d), d == b'#' * (16 << 20) + b'#\\n')",
                        {out_ / "app-clone2.wex", entry})
                  .out,
              std::to_string((16 << 20) + 2) + " True\n");
  }
}

}  // namespace
}  // namespace wex
