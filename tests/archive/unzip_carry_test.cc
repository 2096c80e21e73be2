// unzipPackage with carryDeflated, the clone pipeline's extraction: deflated entries are checked
// here and, unless named, left as placeholders; everything else must read as plain unzip.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "archive/package_archive.h"
#include "archive_test_util.h"
#include "base/files.h"
#include "testing/test_util.h"

namespace wex {
namespace {

namespace fs = std::filesystem;
using testing::python;
using testing::ScopedTempDir;

// argv[1]: the ZIP to write; then per entry "name", "method" (stored, deflated or dir), "data"
// (a Python expression with `rng`) and "unix mode" (octal). Python's zipfile is the independent
// writer: it takes any name, also twice.
constexpr const char* kMakeZip = R"PY(
import random, sys, warnings, zipfile
warnings.simplefilter("ignore")
rng = random.Random(7)
args = sys.argv[2:]
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for k in range(0, len(args), 4):
        name, method, data, mode = args[k:k + 4]
        info = zipfile.ZipInfo(name)
        info.create_system = 3
        if method == "dir":
            info.external_attr = (0o40000 | int(mode, 8)) << 16 | 0x10
            z.writestr(info, b"")
            continue
        info.external_attr = (0o100000 | int(mode, 8)) << 16
        info.compress_type = zipfile.ZIP_STORED if method == "stored" else zipfile.ZIP_DEFLATED
        z.writestr(info, eval(data), compresslevel=None if method == "stored" else 9)
)PY";

struct Entry {
  std::string name;
  std::string method;  // "stored", "deflated", "dir"
  std::string data;    // a Python expression
  std::string mode = "644";
};

void makeZip(const fs::path& path, const std::vector<Entry>& entries) {
  std::vector<std::string> args = {path.native()};
  for (const Entry& e : entries) args.insert(args.end(), {e.name, e.method, e.data, e.mode});
  python(kMakeZip, args);
}

// Where Python's zipfile sees the data of the last entry of each extracted path that is deflated:
// "path offset compressed-size size crc" lines, sorted by path.
std::string carriedByPython(const fs::path& zip) {
  return python(R"PY(
import os, struct, sys, zipfile
last = {}
with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[1], "rb") as raw:
    for info in z.infolist():
        if info.is_dir():
            continue
        path = os.path.normpath("/" + info.filename).lstrip("/")
        if path in ("", "."):
            continue
        raw.seek(info.header_offset)
        n, e = struct.unpack("<HH", raw.read(30)[26:30])
        last[path] = (info.compress_type, info.header_offset + 30 + n + e, info.compress_size,
                      info.file_size, info.CRC)
for path in sorted(last):
    method, *facts = last[path]
    if method == zipfile.ZIP_DEFLATED:
        print(path, *facts)
)PY",
                {zip.native()});
}

std::string describe(const ZipCarriedEntries& carried) {
  std::string out;
  for (const auto& [path, d] : carried) {
    out += path + " " + std::to_string(d.dataOffset) + " " + std::to_string(d.compressedSize) +
           " " + std::to_string(d.uncompressedSize) + " " + std::to_string(d.crc32) + "\n";
  }
  return out;
}

UnzipOptions carryOptions(std::set<std::string, std::less<>> written = {"manifest.yml"}) {
  return {.carryDeflated = true, .writtenInFull = std::move(written)};
}

ExtractLimits limits(uint64_t maxBytes, uint64_t freeBytes = UINT64_MAX) {
  return {maxBytes,
          [freeBytes](const fs::path&) -> Result<uint64_t> { return freeBytes; }};
}

struct Extracted {
  UnzipOutcome outcome;
  std::vector<std::string> lines;
};

// Extracts `zip` into `dest` (emptied first), plainly or carrying.
Extracted extract(const fs::path& zip, const fs::path& dest, const UnzipOptions& options,
            const ExtractLimits& bounds = limits(1 << 30)) {
  fs::remove_all(dest);
  Extracted run;
  run.lines = testing::captureLogLines([&] { run.outcome = unzipPackage(zip, dest, bounds, options); });
  return run;
}

// Deflated entries become placeholders, or stay written when named; stored entries are written;
// a path written twice is the later entry's, carried or not; the log is plain unzip's.
TEST(UnzipCarry, PlaceholdersHoldOnlyTheirSize) {
  ScopedTempDir tmp;
  const fs::path zip = tmp / "p.wex";
  makeZip(zip, {
                   {"manifest.yml", "deflated", "b'package: a.b\\n' * 40"},
                   {"big.bin", "deflated", "rng.randbytes(300000) + bytes(200000)"},
                   {"stored.txt", "stored", "b'stored as it is'"},
                   {"d/", "dir", "b''", "755"},
                   {"d/text.txt", "deflated", "b'some text ' * 3000", "600"},
                   {"twice.txt", "deflated", "b'first, deflated ' * 50"},
                   {"twice.txt", "stored", "b'second, stored'"},
                   {"again.txt", "stored", "b'first, stored'"},
                   {"again.txt", "deflated", "b'second, deflated ' * 50"},
                   {"x/../same.txt", "deflated", "b'first name of the path ' * 9"},
                   {"same.txt", "deflated", "b'second name of the path ' * 7"},
                   {"empty.txt", "deflated", "b''"},
               });
  const fs::path plainDir = tmp / "plain";
  const fs::path dest = tmp / "out";
  Extracted plain = extract(zip, dest, {});
  ASSERT_TRUE(plain.outcome.status) << plain.outcome.status.error().message();
  fs::rename(dest, plainDir);
  Extracted carry = extract(zip, dest, carryOptions());
  ASSERT_TRUE(carry.outcome.status) << carry.outcome.status.error().message();
  EXPECT_EQ(carry.lines, plain.lines);
  EXPECT_TRUE(plain.outcome.carried.empty());

  // The carried data is where an independent reader finds it.
  EXPECT_EQ(describe(carry.outcome.carried), carriedByPython(zip));
  for (const auto& [path, d] : carry.outcome.carried) {
    EXPECT_EQ(d.placeholder, path != "manifest.yml") << path;
  }

  auto tree = testing::snapshotTree(dest);
  auto plainTree = testing::snapshotTree(plainDir);
  ASSERT_EQ(tree.size(), plainTree.size());
  for (const auto& [path, content] : plainTree) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(tree.contains(path));
    EXPECT_EQ(testing::modeOf(dest / path), testing::modeOf(plainDir / path));
    if (!carry.outcome.carried.contains(path) || path == "manifest.yml") {
      EXPECT_EQ(tree[path], content);  // written
      continue;
    }
    // A placeholder: the size, no data.
    struct stat st {};
    ASSERT_EQ(::stat((dest / path).c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), content.size());
    EXPECT_EQ(st.st_blocks, 0);
    EXPECT_EQ(tree[path], std::string(content.size(), '\0'));
  }
  EXPECT_EQ(tree["twice.txt"], "second, stored");
  EXPECT_FALSE(carry.outcome.carried.contains("twice.txt"));
}

// Every failure reads exactly as plain unzip's: the same error, and the same log lines up to the
// failing entry, also when the entry that fails is checked while later ones are extracted.
TEST(UnzipCarry, FailuresReadAsPlainUnzip) {
  ScopedTempDir tmp;
  struct Case {
    const char* label;
    std::vector<Entry> entries;
    std::string patch;  // Python run on the written ZIP (path in argv[1]), or ""
    std::string error;
  } cases[] = {
      {"CRC-32 of a placeholder recorded wrong, later entries follow",
       {{"a.txt", "stored", "b'a'"},
        {"bad.bin", "deflated", "rng.randbytes(150000)"},
        {"after1.bin", "deflated", "rng.randbytes(90000)"},
        {"after2.txt", "stored", "b'later'"},
        {"../escape", "stored", "b'never reached'"}},
       "crc = zipfile.ZipFile(path).getinfo('bad.bin').CRC\n"
       "old = struct.pack('<I', crc); data = data.replace(old, struct.pack('<I', crc ^ 1))\n",
       "CRC error"},
      {"CRC-32 of an entry written in full recorded wrong",
       {{"manifest.yml", "deflated", "b'package: a.b\\n' * 30"},
        {"after1.bin", "deflated", "rng.randbytes(90000)"}},
       "crc = zipfile.ZipFile(path).getinfo('manifest.yml').CRC\n"
       "old = struct.pack('<I', crc); data = data.replace(old, struct.pack('<I', crc ^ 1))\n",
       "CRC error"},
      {"damaged compressed data",
       {{"text.txt", "deflated", "b'hello world ' * 4000"},
        {"after3.txt", "deflated", "b'x' * 70000"}},
       "i = zipfile.ZipFile(path).getinfo('text.txt').header_offset + 30 + 8 + 40\n"
       "data[i] ^= 0xFF\n",
       ""},
      {"a placeholder that inflates beyond its declared size",
       {{"big", "deflated", "b'x' * 100000"}, {"after1.bin", "deflated", "rng.randbytes(90000)"}},
       "j = data.index(b'PK\\x01\\x02'); struct.pack_into('<I', data, j + 24, 1000)\n",
       "entry big holds more than its declared 1000 bytes"},
      {"a placeholder that ends before its declared size",
       {{"small", "deflated", "b's' * 100"}},
       "j = data.index(b'PK\\x01\\x02'); struct.pack_into('<I', data, j + 24, 200)\n",
       "entry small ends before its declared 200 bytes"},
      {"a file below a placeholder", {{"f", "deflated", "b'file ' * 99"}, {"f/g", "stored", "b'g'"}},
       "", "mkdir <out>/f: not a directory"},
      {"a placeholder over a folder",
       {{"d/", "dir", "b''", "755"}, {"d", "deflated", "b'file over a folder ' * 9"}},
       "", "open <out>/d: is a directory"},
      {"an escape after a placeholder",
       {{"ok.bin", "deflated", "rng.randbytes(200000)"}, {"../evil", "deflated", "b'x' * 99"}},
       "", "illegal file path: <tmp>/evil"},
  };
  const fs::path dest = tmp / "out";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const fs::path zip = tmp / ("p" + std::to_string(i) + ".wex");
    makeZip(zip, c.entries);
    if (!c.patch.empty()) {
      python("import struct, sys, zipfile\npath = sys.argv[1]\n"
             "data = bytearray(open(path, 'rb').read())\n" +
                 c.patch + "open(path, 'wb').write(bytes(data))\n",
             {zip.native()});
    }
    Extracted plain = extract(zip, dest, {});
    Extracted carry = extract(zip, dest, carryOptions());
    ASSERT_FALSE(plain.outcome.status);
    ASSERT_FALSE(carry.outcome.status);
    EXPECT_TRUE(isZipPackage(zip));
    EXPECT_EQ(carry.outcome.status.error().message(), plain.outcome.status.error().message());
    EXPECT_EQ(carry.lines, plain.lines);
    EXPECT_TRUE(carry.outcome.carried.empty());
    if (!c.error.empty()) {
      std::string expected = c.error;
      if (auto at = expected.find("<out>"); at != std::string::npos) {
        expected.replace(at, 5, dest.native());
      }
      if (auto at = expected.find("<tmp>"); at != std::string::npos) {
        expected.replace(at, 5, tmp.path().native());
      }
      EXPECT_EQ(carry.outcome.status.error().message(), expected);
    }
  }
}

// A local header that disagrees with the central directory (which both readers go by) changes
// nothing between the two ways either: the same outcome, the same log, the same files.
TEST(UnzipCarry, DisagreeingLocalHeadersReadAsPlainUnzip) {
  ScopedTempDir tmp;
  struct Case {
    const char* label;
    std::string patch;  // Python on `data` with `at`, the local header of "x.bin"
  } cases[] = {
      {"method stored", "data[at + 8] = 0"},
      {"method bzip2", "data[at + 8] = 12"},
      {"encryption flag", "data[at + 6] |= 1"},
      {"data descriptor flag", "data[at + 6] |= 8"},
      {"CRC-32", "data[at + 14] ^= 0xFF"},
      {"compressed size", "struct.pack_into('<I', data, at + 18, 5)"},
      {"size", "struct.pack_into('<I', data, at + 22, 7)"},
      {"name", "data[at + 30] = ord('y')"},
      {"ZIP64 sizes marked", "struct.pack_into('<II', data, at + 18, 0xFFFFFFFF, 0xFFFFFFFF)"},
      {"longer extra field, into the next entry", "struct.pack_into('<H', data, at + 28, 4)"},
  };
  const fs::path dest = tmp / "out";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const fs::path zip = tmp / ("p" + std::to_string(i) + ".wex");
    makeZip(zip, {{"a.txt", "deflated", "b'first ' * 300"},
                  {"x.bin", "deflated", "rng.randbytes(5000) + b'x' * 9000"},
                  {"z.txt", "deflated", "b'last ' * 200"}});
    python("import struct, sys, zipfile\npath = sys.argv[1]\n"
           "data = bytearray(open(path, 'rb').read())\n"
           "at = zipfile.ZipFile(path).getinfo('x.bin').header_offset\n" +
               c.patch + "\nopen(path, 'wb').write(bytes(data))\n",
           {zip.native()});
    Extracted plain = extract(zip, dest, {});
    const auto plainTree = testing::snapshotTree(dest);
    // x.bin written in full, then left as a placeholder.
    for (const bool written : {true, false}) {
      SCOPED_TRACE(written ? "written" : "placeholder");
      Extracted carry = extract(zip, dest, carryOptions({written ? "x.bin" : "manifest.yml"}));
      ASSERT_EQ(static_cast<bool>(carry.outcome.status), static_cast<bool>(plain.outcome.status));
      if (!plain.outcome.status) {
        EXPECT_EQ(carry.outcome.status.error().message(), plain.outcome.status.error().message());
      } else if (written) {
        EXPECT_EQ(testing::snapshotTree(dest).at("x.bin"), plainTree.at("x.bin"));
      }
      EXPECT_EQ(carry.lines, plain.lines);
    }
  }
}

// Entries up to 4 MiB are checked in one piece, larger ones streamed: on both sides of that
// size, written in full or left as placeholders, a sound entry is carried as plain unzip writes
// it, and a damaged one fails as plain unzip fails.
TEST(UnzipCarry, EntriesCheckedWholeOrStreamed) {
  ScopedTempDir tmp;
  struct Case {
    const char* label;
    std::string patch;  // Python on `data` with `cd`, the central record of "x.bin"; or ""
    std::string error;  // "" when the package extracts
  } cases[] = {
      {"sound", "", ""},
      {"CRC-32 recorded wrong",
       "old = data[cd + 16:cd + 20]\n"
       "data = data.replace(old, bytes([old[0] ^ 1]) + old[1:])",
       "CRC error"},
      {"declared a byte shorter", "struct.pack_into('<I', data, cd + 24, size - 1)",
       "entry x.bin holds more than its declared <size-1> bytes"},
      {"declared a byte longer", "struct.pack_into('<I', data, cd + 24, size + 1)",
       "entry x.bin ends before its declared <size+1> bytes"},
  };
  const fs::path dest = tmp / "out";
  int n = 0;
  for (const uint64_t size : {uint64_t{4} << 20, (uint64_t{4} << 20) + 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(size) + ": " + c.label);
      const fs::path zip = tmp / ("p" + std::to_string(n++) + ".wex");
      const std::string data =
          "(rng.randbytes(4096) + b'text ' * 3000) * 300 + b'.' * " + std::to_string(size);
      makeZip(zip, {{"a.txt", "deflated", "b'first ' * 300"},
                    {"x.bin", "deflated", "(" + data + ")[:" + std::to_string(size) + "]"},
                    {"z.txt", "deflated", "b'last ' * 200"}});
      if (!c.patch.empty()) {
        python("import struct, sys, zipfile\npath = sys.argv[1]\nsize = int(sys.argv[2])\n"
               "data = bytearray(open(path, 'rb').read())\n"
               "cd = data.index(b'PK\\x01\\x02')\n"
               "while data[cd + 46:cd + 51] != b'x.bin': cd = data.index(b'PK\\x01\\x02', cd + 4)\n" +
                   c.patch + "\nopen(path, 'wb').write(bytes(data))\n",
               {zip.native(), std::to_string(size)});
      }
      Extracted plain = extract(zip, dest, {});
      const auto plainTree = testing::snapshotTree(dest);
      for (const bool written : {true, false}) {
        SCOPED_TRACE(written ? "written" : "placeholder");
        Extracted carry = extract(zip, dest, carryOptions({written ? "x.bin" : "manifest.yml"}));
        EXPECT_EQ(carry.lines, plain.lines);
        if (c.error.empty()) {
          ASSERT_TRUE(plain.outcome.status) << plain.outcome.status.error().message();
          ASSERT_TRUE(carry.outcome.status) << carry.outcome.status.error().message();
          EXPECT_EQ(describe(carry.outcome.carried), carriedByPython(zip));
          if (written) {
            EXPECT_TRUE(testing::snapshotTree(dest).at("x.bin") == plainTree.at("x.bin"));
          }
          continue;
        }
        std::string expected = c.error;
        if (auto at = expected.find("<size-1>"); at != std::string::npos) {
          expected.replace(at, 8, std::to_string(size - 1));
        }
        if (auto at = expected.find("<size+1>"); at != std::string::npos) {
          expected.replace(at, 8, std::to_string(size + 1));
        }
        ASSERT_FALSE(plain.outcome.status);
        ASSERT_FALSE(carry.outcome.status);
        EXPECT_EQ(plain.outcome.status.error().message(), expected);
        EXPECT_EQ(carry.outcome.status.error().message(), expected);
        EXPECT_TRUE(carry.outcome.carried.empty());
      }
    }
  }
}

// The free space needed is what is written: placeholders take none.
TEST(UnzipCarry, FreeSpaceCountsWhatIsWritten) {
  ScopedTempDir tmp;
  const fs::path zip = tmp / "p.wex";
  makeZip(zip, {{"manifest.yml", "deflated", "b'package: a.b\\n'"},
                {"big.bin", "deflated", "bytes(3000000)"},
                {"raw.bin", "stored", "bytes(50000)"}});
  const fs::path dest = tmp / "out";
  Extracted plain = extract(zip, dest, {}, limits(1 << 30, 1 << 20));
  ASSERT_FALSE(plain.outcome.status);
  EXPECT_EQ(plain.outcome.status.error().message(),
            "not enough space in " + dest.native() +
                " to extract the package: need 2.9 MiB, 1.0 MiB free");
  Extracted carry = extract(zip, dest, carryOptions(), limits(1 << 30, 1 << 20));
  EXPECT_TRUE(carry.outcome.status) << carry.outcome.status.error().message();
  // The limit on the unpacked size still counts every entry.
  Extracted limited = extract(zip, dest, carryOptions(), limits(3000000));
  ASSERT_FALSE(limited.outcome.status);
  EXPECT_EQ(limited.outcome.status.error().message(),
            "package unpacks to 2.9 MiB, more than the limit of 2.9 MiB "
            "(WEX_CLONER_MAX_UNPACKED_BYTES)");
}

}  // namespace
}  // namespace wex
