// The carrying extractions with their placeholders kept in memory (Placeholders::kInMemory)
// against the same extractions with placeholders on disk: the same result and error, the same log
// lines, and the walk of the folder with the absent files sees what the walk of the folder with
// the placeholder files sees, entry for entry, in the same order and with the same status.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "archive/package_archive.h"
#include "archive/walk.h"
#include "archive_test_util.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "testing/test_util.h"

namespace wex {
namespace {

namespace fs = std::filesystem;
using testing::python;
using testing::ScopedTempDir;

// argv: the TAR path, the ZIP path, then per entry "name", "kind" (f: file, d: folder, F: file
// whose CRC-32 the ZIP records wrong), "mode" (octal) and "size". Python's tarfile and zipfile
// are the independent writers; they take any name, also twice.
constexpr const char* kMakePackages = R"PY(
import io, struct, sys, tarfile, zipfile, zlib
tar_path, zip_path, args = sys.argv[1], sys.argv[2], sys.argv[3:]
entries = [args[k:k + 4] for k in range(0, len(args), 4)]
def data(name, size):
    return (name.encode() + b" text ") * (int(size) // 8 + 1)
with tarfile.open(tar_path, "w", format=tarfile.USTAR_FORMAT) as t:
    for name, kind, mode, size in entries:
        info = tarfile.TarInfo(name)
        info.mode = int(mode, 8)
        info.mtime = 1700000000
        if kind == "d":
            info.type = tarfile.DIRTYPE
            t.addfile(info)
        else:
            payload = data(name, size)[:int(size)]
            info.size = len(payload)
            t.addfile(info, io.BytesIO(payload))
wrong = []
with zipfile.ZipFile(zip_path, "w") as z:
    for name, kind, mode, size in entries:
        info = zipfile.ZipInfo(name + ("/" if kind == "d" else ""))
        info.create_system = 3
        info.external_attr = ((0o40000 if kind == "d" else 0o100000) | int(mode, 8)) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, b"" if kind == "d" else data(name, size)[:int(size)])
        if kind == "F":
            wrong.append(z.infolist()[-1])
raw = bytearray(open(zip_path, "rb").read())
at = zipfile.ZipFile(zip_path).start_dir
while raw[at:at + 4] == b"PK\x01\x02":
    n, m, k = struct.unpack_from("<HHH", raw, at + 28)
    local, = struct.unpack_from("<I", raw, at + 42)
    if any(info.header_offset == local for info in wrong):
        bad = (struct.unpack_from("<I", raw, at + 16)[0] ^ 1).to_bytes(4, "little")
        raw[at + 16:at + 20] = bad
        raw[local + 14:local + 18] = bad
    at += 46 + n + m + k
open(zip_path, "wb").write(raw)
)PY";

struct Entry {
  std::string name;
  char kind = 'f';
  const char* mode = "644";
  int size = 3000;
};

void makePackages(const fs::path& tar, const fs::path& zip, const std::vector<Entry>& entries) {
  std::vector<std::string> args = {tar.native(), zip.native()};
  for (const Entry& e : entries) {
    args.insert(args.end(), {e.name, std::string(1, e.kind), e.mode, std::to_string(e.size)});
  }
  python(kMakePackages, args);
}

// One extraction: its error ("" on success), log lines, and what the walk of its folder with the
// absent files visits, one "path kind mode size owner" line per entry in walk order.
struct Seen {
  std::string error;
  std::vector<std::string> lines;
  std::vector<std::string> walked;
  size_t absent = 0;
};

template <class Carried>
void walk(const fs::path& dir, const Carried& carried, Seen& seen) {
  const auto absent = absentFiles(carried);
  seen.absent = absent.size();
  for (const auto& [path, st] : absent) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / path))) << path << " is on disk";
  }
  Status walked = walkTree(dir, absent, [&](const TreeEntry& e) -> Status {
    seen.walked.push_back(e.relPath + " " + (S_ISDIR(e.st.st_mode) ? "d " : "f ") +
                          std::to_string(e.st.st_mode & 07777) + " " +
                          (S_ISDIR(e.st.st_mode) ? "" : std::to_string(e.st.st_size)) + " " +
                          std::to_string(e.st.st_uid) + ":" + std::to_string(e.st.st_gid));
    return {};
  });
  EXPECT_TRUE(walked) << walked.error().message();
}

Seen untarSeen(const fs::path& tar, const fs::path& out, Placeholders where) {
  Seen seen;
  removeAllQuietly(out);
  Result<TarCarriedEntries> carried = TarCarriedEntries{};
  seen.lines = testing::captureLogLines([&] {
    carried = untarCarrying(tar, out, {UINT64_MAX, nullptr}, {"keep.txt"}, where);
  });
  if (!carried) {
    seen.error = carried.error().message() + " errno " + std::to_string(carried.error().sysErrno());
  } else {
    walk(out, *carried, seen);
  }
  removeAllQuietly(out);
  return seen;
}

Seen unzipSeen(const fs::path& zip, const fs::path& out, Placeholders where) {
  Seen seen;
  removeAllQuietly(out);
  UnzipOutcome outcome;
  const UnzipOptions options{
      .carryDeflated = true, .writtenInFull = {"keep.txt"}, .placeholders = where};
  seen.lines = testing::captureLogLines([&] {
    outcome = unzipPackage(zip, out, {UINT64_MAX, nullptr}, options);
  });
  if (!outcome.status) {
    seen.error = outcome.status.error().message() + " errno " +
                 std::to_string(outcome.status.error().sysErrno());
  } else {
    walk(out, outcome.carried, seen);
  }
  removeAllQuietly(out);
  return seen;
}

void expectSame(const Seen& onDisk, const Seen& inMemory) {
  EXPECT_EQ(inMemory.error, onDisk.error);
  EXPECT_EQ(inMemory.lines, onDisk.lines);
  EXPECT_EQ(inMemory.walked, onDisk.walked);
  EXPECT_EQ(onDisk.absent, 0u);
}

TEST(InMemoryPlaceholders, ExtractionsAndWalksAgreeWithPlaceholdersOnDisk) {
  testing::UmaskGuard umask(022);
  const struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* error;  // the part of the error both extractions give; "" for success
    bool kept;          // some placeholders stay in memory (on success)
  } cases[] = {
      // Names whose walk order is not their byte order ("d/..." after "d" before "d-e", "d.txt"),
      // several modes in one folder, nested folders, the file written in full among them.
      {"order",
       {{"keep.txt", 'f', "644", 10},
        {"d.txt"},
        {"d/b.txt"},
        {"d/a.txt"},
        {"d/c.txt", 'f', "600"},
        {"d/e.txt", 'f', "600"},
        {"d-e/f"},
        {"d/sub/x"},
        {"d/sub/y"},
        {"d/a.txt.bak"},
        {"empty/", 'd', "750", 0},
        {"z"},
        {"y"}},
       "",
       true},
      // A path given twice: the second placeholder truncates the first's file, keeping its mode.
      {"twice",
       {{"a/x", 'f', "644", 100}, {"a/y"}, {"a/z"}, {"a/y", 'f', "600", 7000}, {"a/w"}},
       "",
       true},
      // A folder entry at a kept placeholder's path.
      // A folder entry at a kept placeholder's path: refused by untar, skipped by unzip.
      {"folder at a placeholder",
       {{"a/x"}, {"a/y"}, {"a/y", 'd', "755", 0}, {"a/z"}},
       "not a directory",
       false},
      // A file below a kept placeholder: its folder cannot be made.
      {"file below a placeholder", {{"a/x"}, {"a/y"}, {"a/y/z"}}, "not a directory", false},
  };
  ScopedTempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makePackages(tmp / "p.tar", tmp / "p.zip", c.entries);
    const Seen tarOnDisk = untarSeen(tmp / "p.tar", tmp / "out", Placeholders::kOnDisk);
    const Seen tarInMemory = untarSeen(tmp / "p.tar", tmp / "out", Placeholders::kInMemory);
    expectSame(tarOnDisk, tarInMemory);
    const Seen zipOnDisk = unzipSeen(tmp / "p.zip", tmp / "out", Placeholders::kOnDisk);
    const Seen zipInMemory = unzipSeen(tmp / "p.zip", tmp / "out", Placeholders::kInMemory);
    expectSame(zipOnDisk, zipInMemory);
    EXPECT_NE(tarOnDisk.error.find(c.error), std::string::npos) << tarOnDisk.error;
    if (c.kept) {
      EXPECT_GT(tarInMemory.absent, 0u);
      EXPECT_GT(zipInMemory.absent, 0u);
    }
  }
}

// A deflated entry whose data do not check out, among placeholders kept in memory: the ZIP
// reader's reason, the same log lines, and no file left behind that either way would not leave.
TEST(InMemoryPlaceholders, FailedCheckAmongKeptPlaceholders) {
  ScopedTempDir tmp;
  makePackages(tmp / "p.tar", tmp / "p.zip",
               {{"a/x"}, {"a/y"}, {"a/bad", 'F'}, {"a/z"}, {"keep.txt", 'f', "644", 10}});
  const Seen onDisk = unzipSeen(tmp / "p.zip", tmp / "out", Placeholders::kOnDisk);
  const Seen inMemory = unzipSeen(tmp / "p.zip", tmp / "out", Placeholders::kInMemory);
  EXPECT_EQ(onDisk.error, "CRC error errno 0");
  expectSame(onDisk, inMemory);
}

TEST(WalkOrder, ComponentByComponent) {
  const struct {
    const char* a;
    const char* b;
    bool before;
  } cases[] = {
      {"a", "a/b", true},        // a folder before its contents
      {"a/b", "a.txt", true},    // "a" sorts before "a.txt" in the root
      {"a/b", "a-b", true},      // "-" is above "/" in bytes, not in walk order
      {"a/z", "ab", true},       //
      {"a/b", "a/b", false},     // not before itself
      {"a.txt", "a/b", false},   //
      {"\xC3\xA4", "z", false},  // bytes above 0x7F sort last
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(walksBefore(c.a, c.b), c.before);
  }
}

}  // namespace
}  // namespace wex
