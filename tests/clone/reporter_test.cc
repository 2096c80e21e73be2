// The pipeline's reports: what a run tells its reporter and in which order, the standard
// reporter's lines, and cancellation.
#include "clone/reporter.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clone/clone.h"
#include "clone/repack.h"
#include "testing/test_util.h"

namespace wex {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;

// Keeps every report as a line, with the folder of each extraction; asks the run to stop at the
// `cancelAt`-th poll (1-based; 0: never).
class RecordingReporter : public CloneReporter {
 public:
  explicit RecordingReporter(int cancelAt = 0) : cancelAt_(cancelAt) {}

  void extracting(const PackageFormat& format, std::string_view package,
                  const fs::path& folder) override {
    events.push_back("extracting " + std::string(format.apiName()) + " " + std::string(package));
    folders.push_back(folder);
  }
  void generating(size_t index, size_t total, std::string_view file) override {
    events.push_back(fmt::format("generating {}/{} {}", index, total, fs::path(file).filename().native()));
  }
  void cloneWritten(size_t done, size_t total, std::string_view file) override {
    events.push_back(fmt::format("written {}/{} {}", done, total, fs::path(file).filename().native()));
    // A clone is complete when reported.
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
  void warning(std::string_view message) override {
    events.push_back("warning " + std::string(message));
  }
  bool cancelled() override {
    ++polls;
    return polls == cancelAt_;
  }

  std::vector<std::string> events;
  std::vector<fs::path> folders;
  int polls = 0;

 private:
  int cancelAt_;
};

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(out_); }
  void TearDown() override { EXPECT_TRUE(tmp_.empty()) << "temporary folders left behind"; }

  std::string makePackage(const std::string& kind, const std::string& files) {
    fs::path path = scratch_.path() / "app.wex";
    testing::writeFixturePackage(path, kind, files);
    return path.native();
  }

  CloneConfig config(int64_t count) const {
    CloneConfig c;
    c.OutputDir = out_;
    c.Count = count;
    return c;
  }

  std::vector<std::string> outputFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  ScopedTempDir scratch_;
  testing::ScopedTmpDir tmp_{scratch_.path() / "tmp"};
  fs::path out_ = scratch_.path() / "out";
};

const char* const kTarWithBadIcon =
    "{'package.yml': b'package: a.b\\n', 'manifest.yml': b'x: 1\\n', 'icon.png': b'GIF89a'}";

// Every format tried is reported in table order; each clone is announced, warned about and
// reported written, in order, with the count done and the total; the run never prints.
TEST_F(ReporterTest, ReportsEveryStepInOrder) {
  const std::string src = makePackage("tar", kTarWithBadIcon);
  RecordingReporter reporter;
  ::testing::internal::CaptureStdout();
  auto names = processWex(src, config(2), 0, reporter);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(names) << names.error().message();
  const std::string warning = "warning failed to modify icon: image: unknown format";
  EXPECT_EQ(reporter.events, (std::vector<std::string>{
                                 "extracting v1 " + src,
                                 "extracting v2 " + src,
                                 "generating 0/2 app-clone1.wex",
                                 warning,
                                 "written 1/2 app-clone1.wex",
                                 "generating 1/2 app-clone2.wex",
                                 warning,
                                 "written 2/2 app-clone2.wex",
                             }));
  ASSERT_EQ(reporter.folders.size(), 2u);
  EXPECT_TRUE(reporter.folders[0].filename().native().starts_with("wex-clone-"));
  EXPECT_TRUE(reporter.folders[1].filename().native().starts_with("wex-clone-v2-"));
  // Polled once the package is extracted and after each clone.
  EXPECT_EQ(reporter.polls, 3);
}

// The standard reporter prints the lines the command line has always printed.
TEST_F(ReporterTest, StandardReporterPrintsTheProgressLines) {
  const std::string src = makePackage("tar", kTarWithBadIcon);
  ::testing::internal::CaptureStdout();
  StandardCloneReporter standard;
  ASSERT_TRUE(processWex(src, config(1), 0, standard));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The extraction folders are new in each run: only their prefixes are compared.
  const std::string clone = (out_ / "app-clone1.wex").native();
  const std::string zipLine = "Extracting " + src + " to " + (scratch_.path() / "tmp" / "wex-clone-").native();
  const std::string tarLine =
      "Extracting v2 " + src + " to " + (scratch_.path() / "tmp" / "wex-clone-v2-").native();
  const size_t first = out.find('\n');
  const size_t second = out.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_TRUE(out.substr(0, first).starts_with(zipLine)) << out;
  EXPECT_TRUE(out.substr(first + 1, second - first - 1).starts_with(tarLine)) << out;
  EXPECT_EQ(out.substr(second + 1), "Generating " + clone +
                                        "...\n"
                                        "Warning: failed to modify icon: image: unknown format\n");
}

// A cancelled run stops after the clone it was writing, removes the clones it wrote, keeps what
// was in the folder before, and fails with a Cancelled error.
TEST_F(ReporterTest, CancelledRunRemovesItsClones) {
  struct Case {
    const char* name;
    const char* kind;
    int cancelAt;  // the poll that cancels: 1 is the one after the extraction
    std::string error;
    size_t generated;  // clones begun
  } cases[] = {
      {"after the extraction", "zip", 1, "cancelled after 0 of 4 clones", 0},
      {"after the second clone", "zip", 3, "cancelled after 2 of 4 clones", 2},
      {"after the last clone", "tar", 5, "cancelled after 4 of 4 clones", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    fs::create_directories(out_);
    ASSERT_TRUE(writeFile(out_ / "other.wex", "earlier"));
    const std::string src = makePackage(
        c.kind, std::string(c.kind) == "zip"
                    ? "{'manifest.yml': b'package: a.b\\n'}"
                    : "{'package.yml': b'package: a.b\\n', 'manifest.yml': b'x: 1\\n'}");
    RecordingReporter reporter(c.cancelAt);
    auto names = processWex(src, config(4), 0, reporter);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(names.error().message(), c.error);
    EXPECT_EQ(reporter.polls, c.cancelAt);
    size_t generated = 0;
    for (const std::string& e : reporter.events) generated += e.starts_with("generating");
    EXPECT_EQ(generated, c.generated);
    EXPECT_EQ(outputFiles(), (std::vector<std::string>{"other.wex"}));
  }
}

// Large packages are written two at a time: the next clone's package is written while the
// current one is. The reports, the names and what each clone holds stay those of writing one
// after the other, and a run cancelled meanwhile keeps no clone, nor the one written ahead.
TEST_F(ReporterTest, LargePackagesWrittenAheadKeepTheirOrder) {
  for (const char* kind : {"tar", "zip"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(out_);
    fs::create_directories(out_);
    ASSERT_TRUE(writeFile(out_ / "other.wex", "earlier"));
    // 9 MiB of data that do not compress: past the size from which packages are written two at a
    // time.
    const std::string files = std::string(kind) == "tar"
        ? "{'package.yml': b'package: a.b\\n', 'manifest.yml': b'x: 1\\n', 'icon.png': b'GIF89a', "
          "'data.bin': __import__('random').Random(1).randbytes(9 << 20)}"
        : "{'manifest.yml': b'package: a.b\\n', 'icon.png': b'GIF89a', "
          "'data.bin': __import__('random').Random(1).randbytes(9 << 20)}";
    const std::string src = makePackage(kind, files);
    RecordingReporter reporter;
    auto names = processWex(src, config(4), 0, reporter);
    ASSERT_TRUE(names) << names.error().message();
    std::vector<std::string> want;
    for (int i = 1; i <= 4; ++i) {
      want.push_back(fmt::format("generating {}/4 app-clone{}.wex", i - 1, i));
      want.push_back("warning failed to modify icon: image: unknown format");
      want.push_back(fmt::format("written {}/4 app-clone{}.wex", i, i));
    }
    const auto firstGenerating = std::find_if(reporter.events.begin(), reporter.events.end(),
                                              [](const std::string& e) { return e.starts_with("generating"); });
    EXPECT_EQ(std::vector<std::string>(firstGenerating, reporter.events.end()), want);
    EXPECT_EQ(outputFiles(), (std::vector<std::string>{"app-clone1.wex", "app-clone2.wex", "app-clone3.wex",
                                                       "app-clone4.wex", "other.wex"}));
    // Each clone holds its own descriptor and all the data, read by Python's own readers.
    const testing::CommandResult held = testing::runPython(fmt::format(R"PY(
import sys, tarfile, zipfile
for i in range(1, 5):
    path = '{}/app-clone%d.wex' % i
    if '{}' == 'tar':
        with tarfile.open(path) as t:
            descriptor, data = t.extractfile('package.yml').read(), t.extractfile('data.bin').read()
    else:
        with zipfile.ZipFile(path) as z:
            descriptor, data = z.read('manifest.yml'), z.read('data.bin')
    ok = data == __import__('random').Random(1).randbytes(9 << 20)
    print(i, descriptor.decode().splitlines()[0], ok)
)PY", out_.native(), kind));
    EXPECT_EQ(held.exitCode, 0) << held.err;
    EXPECT_EQ(held.out, "1 package: a.b.clone1 True\n2 package: a.b.clone2 True\n"
                    "3 package: a.b.clone3 True\n4 package: a.b.clone4 True\n");

    // Cancelled after the first and after the second clone: clone 2, then clone 3, was being
    // written ahead.
    for (int cancelAt : {2, 3}) {
      SCOPED_TRACE(cancelAt);
      fs::remove_all(out_);
      fs::create_directories(out_);
      RecordingReporter stopping(cancelAt);
      auto stopped = processWex(src, config(4), 0, stopping);
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().kind(), ErrorKind::Cancelled);
      EXPECT_EQ(outputFiles(), std::vector<std::string>{});
    }
  }
}

// A ZIP that the ZIP reader opens although a script comes before it fails with the ZIP reader's
// reason when it fails part-way, not with the TAR reader's "Unrecognized archive format".
TEST_F(ReporterTest, ZipAfterAScriptReportsTheZipReason) {
  const fs::path src = scratch_.path() / "sfx.wex";
  testing::runPython(R"PY(
import sys, zipfile
with open(sys.argv[1], 'wb') as f:
    f.write(b'#!/bin/sh\nexit 0\n' + b'x' * 100)
with zipfile.ZipFile(sys.argv[1], 'a') as z:
    z.writestr('manifest.yml', 'package: a\n')
    z.writestr('../escape', 'x')
)PY",
                     {src.native()});
  RecordingReporter reporter;
  Result<std::vector<std::string>> names;
  ::testing::internal::CaptureStderr();
  names = processWex(src.native(), config(1), 0, reporter);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(names);
  ASSERT_EQ(reporter.folders.size(), 2u);
  EXPECT_EQ(names.error().message(),
            "failed to untar: illegal file path: " + reporter.folders[0].parent_path().native() +
                "/escape");
  EXPECT_TRUE(outputFiles().empty());
}

// A repack's warning goes to its reporter, and the edited package goes where it is told.
TEST_F(ReporterTest, RepackWarnsThroughItsReporter) {
  const std::string big = "b'#' * (16 << 20) + b'#\\n'";
  const std::string src =
      makePackage("zip", "{'manifest.yml': b'package: a.b\\n', 'qvx-build.yml': " + big + "}");
  RecordingReporter reporter;
  ::testing::internal::CaptureStdout();
  auto name = repackWex(zipPackageFormat(), src, out_ / "edited", "page",
                        {{"manifest.yml", "package: edited\n"}, {"package.yml", "ignored"}},
                        reporter);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "page-edited.wex");
  ASSERT_EQ(reporter.events.size(), 1u);
  EXPECT_TRUE(reporter.events[0].starts_with(
      "warning failed to process template YAML files: failed to read qvx-build.yml: read "))
      << reporter.events[0];
  auto r = testing::runPython(
      "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
      "print(sorted(z.namelist()), z.read('manifest.yml'))",
      {out_ / "edited" / "page-edited.wex"});
  EXPECT_EQ(r.out, "['manifest.yml', 'qvx-build.yml'] b'package: edited\\n'\n");
}

}  // namespace
}  // namespace wex
