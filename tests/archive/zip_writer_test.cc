// The ZIP forms we write, checked with Python's zipfile, Info-ZIP's `unzip -t` and raw bytes.
#include "archive/zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/package_archive.h"
#include "archive_test_util.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "testing/test_util.h"

namespace wex {
namespace {

using testing::python;
using testing::ScopedTempDir;

// Deterministic bytes that deflate only a little.
std::string noise(size_t n, uint32_t seed) {
  // The seed wraps modulo 2^32, which unsigned arithmetic defines, so the same size and seed give
  // the same bytes everywhere. The top byte is taken because the low bits of such a generator
  // repeat quickly: with this odd factor and odd addend the lowest bit just alternates.
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// One line per entry of the central directory, with the raw local header and data descriptor
// checked against it, then the end-record kind and testzip()'s verdict.
constexpr const char* kDescribeZip = R"PY(
import struct, sys, zipfile
sys.stdout.reconfigure(encoding='utf-8')
path = sys.argv[1]
data = open(path, 'rb').read()
def extras(blob):
    out, k = {}, 0
    while k + 4 <= len(blob):
        hid, size = struct.unpack('<HH', blob[k:k+4])
        out[hid] = blob[k+4:k+4+size]
        k += 4 + size
    return out
with zipfile.ZipFile(path) as zf:
    for i in zf.infolist():
        off = i.header_offset
        head = struct.unpack('<IHHHHHIIIHH', data[off:off+30])
        sig, ver, flags, method, t, d, crc, cs, us, nl, el = head
        local_extra = data[off+30+nl:off+30+nl+el]
        local_dt = ((d >> 9) + 1980, (d >> 5) & 0xF, d & 0x1F,
                    t >> 11, (t >> 5) & 0x3F, (t & 0x1F) * 2)
        start = off + 30 + nl + el
        zip64 = 1 in extras(local_extra)
        dlen = 24 if zip64 else 16
        fmt = '<IIQQ' if zip64 else '<IIII'
        end = start + i.compress_size
        dsig, dcrc, dcs, dus = struct.unpack(fmt, data[end:end+dlen])
        desc_ok = (dsig, dcrc, dcs, dus) == (0x08074b50, i.CRC, i.compress_size, i.file_size)
        print(i.filename, i.flag_bits, i.compress_type, i.create_version, i.create_system,
              i.extract_version, i.external_attr, i.date_time, i.extra.hex(), i.comment,
              i.file_size, 'local:%d,%d,%d,%d,%s,%d,%d,%d,%s' % (
                  sig == 0x04034b50, ver, flags, method, local_dt, crc, cs, us, local_extra.hex()),
              'descriptor:' + ('ok' if desc_ok else 'bad'), sep='|')
    zip64_end = data[-42:-38] == b'PK\x06\x07'
    try:
        verdict = zf.testzip()
    except Exception as e:
        verdict = 'error'
    print('end:' + ('zip64' if zip64_end else 'plain'), 'testzip:%s' % verdict)
)PY";

// A bad exit code is recorded with EXPECT, not ASSERT, because a function that returns a value
// cannot use ASSERT. The output is returned in either case, so the caller can still search it.
std::string unzipTest(const std::filesystem::path& zip) {
  testing::CommandResult r = testing::runCommand({"unzip", "-t", zip.native()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  return r.out;
}

TEST(CreateWex, PackageFormReadByPythonAndUnzip) {
  ScopedTempDir tmp;
  const std::filesystem::path src = tmp / "src";
  const std::string big = noise(300000, 7);
  std::string png;
  // Runs through all 256 byte values, NUL and line ends included, so a text conversion anywhere on
  // the way would show up in the comparison.
  for (int i = 0; i < 1000; ++i) png.push_back(static_cast<char>(i % 256));
  testing::writeTree(src, {{"manifest.yml", "name: a\n"},
                           {"assets/a.png", png},
                           {"big.bin", big},
                           {"empty.txt", ""},
                           {"\xE6\x95\xB0\xE6\x8D\xAE/\xE8\xAF\xB4\xE6\x98\x8E.txt", "说明"}});
  // An empty folder gets no entry: it appears neither in the listing nor in the extracted tree
  // below. "assets" exists there only because a file inside it was extracted.
  std::filesystem::create_directory(src / "emptydir");
  // A replacement takes effect only where the folder has a file of that name. The manifest grows
  // from 8 to 18 bytes, the size expected below, while ghost.txt must not turn up at all.
  const ModifiedFiles modified = {{"manifest.yml", "name: b (Clone 1)\n"},
                                  {"ghost.txt", "no file of this name"}};
  const std::filesystem::path out = tmp / "out.wex";
  Status st = createWex(out, src, modified);
  ASSERT_TRUE(st) << st.error().message();

  const std::string desc = python(kDescribeZip, {out.native()});
  // flag 8: data descriptor; 2056: also UTF-8 name. Local header: version 20, CRC and sizes 0.
  auto expected = [&](const std::string& name, int flags, size_t size) {
    // The date is a DOS date field of zero, which decodes to year 1980 with month 0 and day 0.
    // Creating system, external attributes and extra field are zero or empty too, so nothing about
    // the source file's time or mode reaches the package.
    return name + "|" + std::to_string(flags) + "|8|20|0|20|0|(1980, 0, 0, 0, 0, 0)||b''|" +
           std::to_string(size) + "|local:1,20," + std::to_string(flags) +
           ",8,(1980, 0, 0, 0, 0, 0),0,0,0,|descriptor:ok\n";
  };
  // Entries are expected in byte order of their names, not in the order the tree was written. The
  // Chinese name comes last because its first byte, 0xE6, is above every ASCII letter.
  EXPECT_EQ(desc, expected("assets/a.png", 8, 1000) + expected("big.bin", 8, big.size()) +
                      expected("empty.txt", 8, 0) + expected("manifest.yml", 8, 18) +
                      expected("数据/说明.txt", 2056, 6) + "end:plain testzip:None\n");

  // Contents through Python's extraction, which knows nothing of our reader.
  python("import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
         {out.native(), (tmp / "py").native()});
  EXPECT_EQ(testing::snapshotTree(tmp / "py"),
            (std::map<std::string, std::string>{{"assets", "<dir>"},
                                                {"assets/a.png", png},
                                                {"big.bin", big},
                                                {"empty.txt", ""},
                                                {"manifest.yml", "name: b (Clone 1)\n"},
                                                {"数据", "<dir>"},
                                                {"数据/说明.txt", "说明"}}));
  EXPECT_NE(unzipTest(out).find("No errors detected in compressed data of " + out.native()),
            std::string::npos);
}

TEST(CreateWex, DataDescriptorSignatureFollowsEveryEntry) {
  ScopedTempDir tmp;
  testing::writeTree(tmp / "src", {{"a", "hello hello hello"}, {"b", ""}});
  ASSERT_TRUE(createWex(tmp / "out.wex", tmp / "src", {}));
  const std::string zip = testing::readAll(tmp / "out.wex");
  // Layout: local header (30 + name), deflate data, descriptor "PK\7\10" crc csize usize.
  EXPECT_EQ(zip.substr(0, 4), std::string("PK\3\4", 4));
  // Counts the signature over the whole file. The two inputs are tiny and fixed, so a chance match
  // inside compressed data does not disturb the count.
  size_t found = 0;
  for (size_t pos = zip.find("PK\7\10"); pos != std::string::npos;
       pos = zip.find("PK\7\10", pos + 1)) {
    ++found;
  }
  EXPECT_EQ(found, 2u);
  // Entry "b" is empty: its deflate stream is the two bytes 03 00, then the descriptor.
  const size_t b = zip.find(std::string("PK\3\4", 4), 4);
  // The search starts at 4 to step over the first entry's header at offset 0. Central directory
  // records begin with PK\1\2, so they cannot match.
  ASSERT_NE(b, std::string::npos);
  // The data starts 31 bytes after the header: 30 fixed bytes plus the one-byte name "b". The
  // explicit length is needed because the expected text contains a NUL.
  EXPECT_EQ(zip.substr(b + 31, 2), std::string("\x03\x00", 2));
  // 33 is 31 plus the two data bytes. After the signature come a CRC of 0, a compressed size of 2
  // and an uncompressed size of 0, each as four little-endian bytes.
  EXPECT_EQ(zip.substr(b + 33, 16), std::string("PK\7\10\0\0\0\0\2\0\0\0\0\0\0\0", 16));
}

TEST(CreateWex, WriteErrors) {
  ScopedTempDir tmp;
  testing::writeTree(tmp / "src", {{"a", "x"}});
  struct Case {
    const char* label;
    std::filesystem::path dest;
    std::filesystem::path source;
    std::string error;
    // Tells whether the output exists after the failure. The output is opened before the source is
    // walked, so a missing source leaves a file behind, while a missing output folder leaves none.
    bool leavesFile;
  } cases[] = {
      {"missing output folder", tmp / "nodir/out.wex", tmp / "src",
       "open " + (tmp / "nodir/out.wex").native() + ": no such file or directory", false},
      {"missing source", tmp / "out.wex", tmp / "nosrc",
       "open " + (tmp / "nosrc").native() + ": no such file or directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (auto write : {&createWex, &createTarWex}) {
      // Clears what the previous writer left, so the existence check below speaks for this call
      // alone. Removing a path that does not exist is not an error.
      std::filesystem::remove(c.dest);
      Status st = write(c.dest, c.source, {});
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(std::filesystem::exists(c.dest), c.leavesFile);
    }
    std::filesystem::remove(c.dest);
    // The arguments are the other way round here: zipDirectory takes the source first and the
    // output second, unlike the two writers above.
    Status st = zipDirectory(c.source, c.dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  // A failed walk still leaves a finished, empty archive.
  ASSERT_FALSE(createWex(tmp / "out.wex", tmp / "nosrc", {}));
  EXPECT_EQ(python("import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).namelist())",
                   {(tmp / "out.wex").native()}),
            "[]\n");
}

TEST(CreateWex, OutputInsideTheSourceIsNotPacked) {
  ScopedTempDir tmp;
  testing::writeTree(tmp.path(), {{"a.txt", "a"}, {"z.txt", "z"}});
  // Both outputs lie in the folder being packed, and the order of the two calls matters. out.wex
  // leaves itself out, but by the time the bundle is made it is an ordinary finished file and is
  // packed, while bundle.zip in turn leaves itself out.
  ASSERT_TRUE(createWex(tmp / "out.wex", tmp.path(), {}));
  ASSERT_TRUE(zipDirectory(tmp.path(), tmp / "bundle.zip"));
  EXPECT_EQ(python("import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).namelist())",
                   {(tmp / "out.wex").native()}),
            "['a.txt', 'z.txt']\n");
  EXPECT_EQ(python("import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).namelist())",
                   {(tmp / "bundle.zip").native()}),
            "['a.txt', 'out.wex', 'z.txt']\n");
}

TEST(ZipDirectory, ClonesStillBeingWrittenAreLeftOut) {
  ScopedTempDir tmp;
  const std::filesystem::path src = tmp / "output";
  // Names close to a temporary name are packages like any other.
  testing::writeTree(src, {{"a-clone1.wex", "1"},
                           {".a-clone2.wex.0123456789abcdeg.tmp", "x"},
                           {".a-clone2.wex.0123456789abcde.tmp", "x"},
                           {"..0123456789abcdef.tmp", "x"}});
  // The three odd names above each miss the temporary form by one detail: a "g" among the hex
  // digits, 15 digits in place of 16, and no file name between the two leading dots. This one is a
  // real temporary name, made by the class itself.
  auto staged = StagedFile::create(src / "a-clone3.wex");
  ASSERT_TRUE(staged) << staged.error().message();
  testing::writeTree(src, {{staged->path().filename().native(), "partial"}});
  // Confirms that the name is recognised as temporary, so its absence from the bundle below has
  // the cause this test is about.
  ASSERT_TRUE(StagedFile::isTemporaryName(staged->path().filename().native()));

  ASSERT_TRUE(zipDirectory(src, tmp / "bundle.zip"));
  EXPECT_EQ(python("import sys, zipfile; print(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))",
                   {(tmp / "bundle.zip").native()}),
            "['..0123456789abcdef.tmp', '.a-clone2.wex.0123456789abcde.tmp', "
            "'.a-clone2.wex.0123456789abcdeg.tmp', 'a-clone1.wex']\n");
}

// The ASSERT macros return from this helper only; the calling test goes on with the failure
// recorded. Setting times after a read-only mode works because explicit times need ownership of
// the file, not write permission.
void setFile(const std::filesystem::path& path, mode_t mode, time_t mtime) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Gives the four bytes lowest first, as ZIP stores them: 1700000000 is 0x6553F100 and becomes
// "00f15365". The buffer holds eight digits and the terminating NUL.
std::string le32hex(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF,
                v >> 24);
  return buf;
}

TEST(ZipDirectory, BundleFormRecordsTimesAndModes) {
  ScopedTempDir tmp;
  const std::filesystem::path src = tmp / "output";
  // The times sit on the edges of the DOS format. 1600000001 ends in second 41 and is recorded as
  // 40; 0 lies before 1980 and is raised to it; 315532800 is exactly the start of 1980. 4102444799
  // is above the signed 32-bit range but still fits an unsigned field.
  struct Case {
    const char* name;
    mode_t mode;
    time_t mtime;
    const char* dateTime;  // UTC, two-second steps, clamped to 1980
    int dosAttrs;          // read-only bit when the owner cannot write
  } cases[] = {
      {"a-clone1.wex", 0644, 1700000000, "(2023, 11, 14, 22, 13, 20)", 0},
      {"b-readonly.wex", 0444, 1600000001, "(2020, 9, 13, 12, 26, 40)", 1},
      {"c-old.wex", 0600, 0, "(1980, 1, 1, 0, 0, 0)", 0},
      {"sub/d-exec", 04755, 315532800, "(1980, 1, 1, 0, 0, 0)", 0},
      {"sub/e-\xC3\xA9", 0555, 4102444799, "(2099, 12, 31, 23, 59, 58)", 1},
  };
  std::map<std::string, std::string> files;
  for (const auto& c : cases) files[c.name] = std::string("data of ") + c.name;
  testing::writeTree(src, files);
  // Modes and times are set only after all files are written, since writing the contents would
  // move the modification time again.
  for (const auto& c : cases) setFile(src / c.name, c.mode, c.mtime);

  const std::filesystem::path out = tmp / "all_clones.zip";
  Status st = zipDirectory(src, out);
  ASSERT_TRUE(st) << st.error().message();
  const std::string desc = python(kDescribeZip, {out.native()});
  std::string expected;
  for (const auto& c : cases) {
    const bool utf8 = std::string(c.name).find('\xC3') != std::string::npos;
    const std::string flags = utf8 ? "2056" : "8";
    // The extra field is id 0x5455 and length 5, both little-endian, then a byte 01 and the
    // four-byte time. It holds the exact mtime, neither rounded nor clamped, so c-old.wex has 0
    // here beside a 1980 DOS date.
    const std::string extra = "5554050001" + le32hex(static_cast<uint32_t>(c.mtime));
    // The upper 16 bits hold the Unix type and mode, the lowest bit the DOS read-only flag. Mode
    // 0644 gives 0x81A4 << 16, or 2175008768; mode 0444 gives 0x8124 << 16 plus 1, or 2166620161.
    const uint32_t attrs = ((S_IFREG | c.mode) << 16) | static_cast<uint32_t>(c.dosAttrs);
    // The local header carries the same DOS time and the same extra field.
    expected += std::string(c.name) + "|" + flags + "|8|20|3|20|" + std::to_string(attrs) + "|" +
                c.dateTime + "|" + extra + "|b''|" + std::to_string(files[c.name].size()) +
                "|local:1,20," + flags + ",8," + c.dateTime + ",0,0,0," + extra +
                "|descriptor:ok\n";
  }
  expected += "end:plain testzip:None\n";
  EXPECT_EQ(desc, expected);
  EXPECT_NE(unzipTest(out).find("No errors detected"), std::string::npos);

  // Info-ZIP shows the Unix modes it read from the external attributes.
  testing::CommandResult info = testing::runCommand({"zipinfo", out.native()});
  EXPECT_NE(info.out.find("-rw-r--r--  2.0 unx       20 bX defN 23-Nov-14 22:13 a-clone1.wex"),
            std::string::npos)
      << info.out;
  // The "s" shows that the set-user-ID bit of mode 04755 is kept, not just the nine permission
  // bits.
  EXPECT_NE(info.out.find("-rwsr-xr-x"), std::string::npos) << info.out;
}

TEST(ZipDirectory, UnopenableFileLeavesAnEmptyEntry) {
  ScopedTempDir tmp;
  // The call below runs without privileges but must still enter this folder and create bundle.zip
  // in it. Running as root would defeat the test, because root can open a file of mode 0.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  testing::writeTree(tmp / "out", {{"a", "aaa"}, {"b", "bbb"}, {"c", "ccc"}});
  ASSERT_EQ(::chmod((tmp / "out").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((tmp / "out/b").c_str(), 0), 0);
  const std::filesystem::path target = tmp / "bundle.zip";
  const std::string expectedError = "open " + (tmp / "out/b").native() + ": permission denied";
  // The return code tells the outcomes apart: 0 for the expected error, 1 if packing succeeded, 2
  // for another message.
  int rc = testing::runUnprivileged([&]() -> int {
    Status st = zipDirectory(tmp / "out", target);
    if (st) return 1;
    return st.error().message() == expectedError ? 0 : 2;
  });
  ASSERT_EQ(rc, 0);
  // The archive is finished: "a" whole, "b" empty, nothing after the failure.
  EXPECT_EQ(python(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as zf:
    print([(i.filename, zf.read(i)) for i in zf.infolist()], zf.testzip())
)PY",
                   {target.native()}),
            "[('a', b'aaa'), ('b', b'')] None\n");
}

// The file is opened for reading as well as writing, because precompressed data is appended to it
// and later copied out through the same descriptor. O_TRUNC empties it for each round of the loop
// that reuses the path, which keeps the expected offsets valid.
Result<UniqueFd> openSpill(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("open", path.native(), errno));
  return UniqueFd(fd);
}

// Builds the same entries through streaming and through precompressed data.
TEST(ZipWriter, PrecompressedEntriesAreByteForByteTheSame) {
  ScopedTempDir tmp;
  // Joins a part that hardly shrinks to one that shrinks a lot, 300000 bytes in all, so both kinds
  // of data pass through the two routes.
  const std::string big = noise(200000, 3) + std::string(100000, 'a');
  testing::writeTree(tmp.path(), {{"big.bin", big}, {"small.txt", "small text"}, {"empty", ""}});
  for (ZipForm form : {ZipForm::kPackage, ZipForm::kBundle}) {
    SCOPED_TRACE(form == ZipForm::kPackage ? "package" : "bundle");
    // From here to the end of the loop body, "big" is the entry's metadata and hides the string of
    // the same name, so the size check below has to spell out 300000.
    const ZipEntryMeta big{"dir/big.bin", 1700000000, S_IFREG | 0644};
    const ZipEntryMeta small{"small.txt", 1700000002, S_IFREG | 0444};
    const ZipEntryMeta empty{"empty", 1, S_IFREG | 0600};
    const ZipEntryMeta bytes{"manifest.yml", 2, S_IFREG | 0644};
    const std::string manifest = "name: x\n" + noise(70000, 9);

    auto streamed = createFile(tmp / "streamed.zip");
    ASSERT_TRUE(streamed);
    {
      // The inner block ends the writer's life before its descriptor is closed. finish() has to
      // come first, as it completes the archive.
      ZipWriter w(streamed->get(), tmp / "streamed.zip", form);
      ASSERT_TRUE(w.addEntryFromFile(big, tmp / "big.bin"));
      ASSERT_TRUE(w.addEntryFromFile(small, tmp / "small.txt"));
      ASSERT_TRUE(w.addEntryFromFile(empty, tmp / "empty"));
      ASSERT_TRUE(w.addEntryFromBytes(bytes, manifest));
      ASSERT_TRUE(w.finish());
    }
    ASSERT_TRUE(streamed->close());

    auto spill = openSpill(tmp / "spill");
    ASSERT_TRUE(spill);
    // Puts 13 bytes in front, so that a span's offset must come from the real position in the
    // file. A span that assumed it starts at 0 would fail the checks below.
    ASSERT_TRUE(writeAll(spill->get(), "leading bytes", tmp / "spill"));
    auto pBig = precompressFile(tmp / "big.bin", spill->get(), tmp / "spill");
    auto pSmall = precompressFile(tmp / "small.txt", spill->get(), tmp / "spill");
    auto pEmpty = precompressFile(tmp / "empty", spill->get(), tmp / "spill");
    auto pBytes = precompressBytes(manifest);
    ASSERT_TRUE(pBig && pSmall && pEmpty && pBytes);
    EXPECT_EQ(pBig->uncompressedSize, 300000u);
    EXPECT_EQ(std::get<FileSpan>(pBig->bytes).offset, 13u);
    // The spans lie back to back: the second begins where the compressed data of the first ends.
    // precompressBytes uses no spill file; it keeps its result in a string.
    EXPECT_EQ(std::get<FileSpan>(pSmall->bytes).offset, 13u + pBig->compressedSize);

    auto copied = createFile(tmp / "copied.zip");
    ASSERT_TRUE(copied);
    {
      ZipWriter w(copied->get(), tmp / "copied.zip", form);
      // The entries go in with the same metadata and in the same order as above, since both decide
      // the bytes of the archive. The spill descriptor must stay open until the last copy, because
      // the spans refer to it by number.
      ASSERT_TRUE(w.addPrecompressed(big, *pBig));
      ASSERT_TRUE(w.addPrecompressed(small, *pSmall));
      ASSERT_TRUE(w.addPrecompressed(empty, *pEmpty));
      ASSERT_TRUE(w.addPrecompressed(bytes, *pBytes));
      ASSERT_TRUE(w.finish());
    }
    ASSERT_TRUE(copied->close());
    const std::string a = testing::readAll(tmp / "streamed.zip");
    EXPECT_EQ(a, testing::readAll(tmp / "copied.zip"));
    EXPECT_EQ(python("import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())",
                     {(tmp / "copied.zip").native()}),
              "None\n");
  }
}

TEST(ZipWriter, SourceFailuresStillFinishAReadableArchive) {
  ScopedTempDir tmp;
  testing::writeTree(tmp.path(), {{"dir/x", ""}});
  auto out = createFile(tmp / "out.zip");
  ASSERT_TRUE(out);
  auto spill = openSpill(tmp / "spill");
  ASSERT_TRUE(spill);
  ZipWriter w(out->get(), tmp / "out.zip", ZipForm::kPackage);
  ASSERT_TRUE(w.addEntryFromBytes({"a"}, "first"));

  // A source that cannot be opened fails before anything is written for it, so neither "dir" nor
  // "gone" appears in the final listing.
  Status notFile = w.addEntryFromFile({"dir"}, tmp / "dir");
  ASSERT_FALSE(notFile);
  EXPECT_EQ(notFile.error().message(), "open " + (tmp / "dir").native() + ": not a regular file");
  Status missing = w.addEntryFromFile({"gone"}, tmp / "gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());

  // A span that promises more bytes than its file holds: the entry is cut, the archive is not.
  auto data = precompressBytes(std::string(5000, 'z'));
  ASSERT_TRUE(data);
  ASSERT_TRUE(
      writeAll(spill->get(), std::get<std::string>(data->bytes).substr(0, 5), tmp / "spill"));
  PrecompressedData cut = *data;
  // The span claims the full compressed size from offset 0, but only the first five bytes were
  // written to the file. The copy runs into the end of the file after the entry has begun, which
  // is why "cut" is listed and testzip() names it as bad.
  cut.bytes = FileSpan{spill->get(), tmp / "spill", 0, data->compressedSize};
  Status shortCopy = w.addPrecompressed({"cut"}, cut);
  ASSERT_FALSE(shortCopy);
  EXPECT_EQ(shortCopy.error().message(),
            "read " + (tmp / "spill").native() + ": unexpected end of file");

  // ZIP keeps the length of a name in 16 bits, so 65535 bytes is the limit. The entry is refused
  // and leaves no trace in the listing. Only the first 28 characters of the message are compared,
  // as it goes on with the name.
  Status tooLong = w.addEntryFromBytes({std::string(70000, 'n')}, "");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message().substr(0, 28), "zip: entry name too long: nn");

  // The writer's own status covers the output, not the sources. It is still good after four failed
  // entries, so further entries and finish() work.
  EXPECT_TRUE(w.status());
  ASSERT_TRUE(w.addEntryFromBytes({"last"}, "last"));
  ASSERT_TRUE(w.finish());
  ASSERT_TRUE(out->close());
  EXPECT_EQ(python(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as zf:
    print(zf.namelist(), zf.read('a'), zf.read('last'), zf.testzip())
)PY",
                   {(tmp / "out.zip").native()}),
            "['a', 'cut', 'last'] b'first' b'last' cut\n");
}

TEST(ZipWriter, OutputErrorIsSticky) {
  ScopedTempDir tmp;
  // A read-only descriptor: every write fails with EBADF.
  testing::writeTree(tmp.path(), {{"ro", ""}});
  auto fd = openForRead(tmp / "ro");
  ASSERT_TRUE(fd);
  ZipWriter w(fd->get(), tmp / "ro", ZipForm::kPackage);
  // More than the writer buffers, so the write happens inside the call.
  Status first = w.addEntryFromBytes({"a"}, noise(300000, 1));
  ASSERT_FALSE(first);
  const std::string expected = "write " + (tmp / "ro").native() + ": bad file descriptor";
  EXPECT_EQ(first.error().message(), expected);
  // One byte would fit in the buffer and cause no write of its own, so the same message here shows
  // that the first error was kept. finish() must report it as well and not pass the archive off as
  // complete.
  Status later = w.addEntryFromBytes({"b"}, "b");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), expected);
  Status finished = w.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), expected);
}

TEST(ZipWriter, Zip64Decision) {
  // The choice is made from the uncompressed size alone, since the local header is written before
  // the compressed size is known. Data that does not compress grows a little, so the limit lies
  // below 4 GiB: 4294000000 is only 967296 bytes short of it and already counts as too large.
  struct Case {
    uint64_t size;
    bool zip64;
  } cases[] = {
      {0, false},
      {1u << 20, false},
      {4000000000u, false},  // deflate's worst case still below 4 GiB
      {4294000000u, true},   // the worst case reaches 4 GiB
      {0xFFFFFFFEu, true},
      {0xFFFFFFFFu, true},  // the value that means "see ZIP64"
      {uint64_t{5} << 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(zipEntryNeedsZip64(c.size), c.zip64);
  }
}

TEST(ZipWriter, Zip64SizesWhereNeeded) {
  // A precompressed entry that claims 5 GiB: the headers are what is checked, not the data.
  ScopedTempDir tmp;
  auto out = createFile(tmp / "big.zip");
  ASSERT_TRUE(out);
  {
    ZipWriter w(out->get(), tmp / "big.zip", ZipForm::kPackage);
    ASSERT_TRUE(w.addEntryFromBytes({"small"}, "small"));
    // The CRC and sizes are written as given, without a check against the data, which lets seven
    // bytes stand for a 5 GiB entry. Read as deflate, 01 opens a stored block whose length bytes
    // 02 03 and check bytes 04 05 do not complement each other, so testzip() raises and the script
    // prints "error".
    PrecompressedData fake;
    fake.crc32 = 0x12345678;
    fake.uncompressedSize = uint64_t{5} << 30;
    fake.compressedSize = 7;
    fake.bytes = std::string("\x01\x02\x03\x04\x05\x06\x07", 7);
    ASSERT_TRUE(w.addPrecompressed({"huge"}, fake));
    // An entry after the huge one shows that offsets advance by the seven bytes really written and
    // not by the claimed size; otherwise its local header would not be found.
    ASSERT_TRUE(w.addEntryFromBytes({"after"}, "after"));
    ASSERT_TRUE(w.finish());
  }
  ASSERT_TRUE(out->close());
  // The added lines run in the same script and reuse its path variable. The end record is expected
  // to be plain: one entry with ZIP64 sizes does not call for ZIP64 end records while the count
  // and offsets still fit.
  const std::string desc = python(kDescribeZip + std::string(R"PY(
with zipfile.ZipFile(path) as zf:
    i = zf.getinfo('huge')
    print(i.file_size, i.compress_size, hex(i.CRC), i.extract_version)
)PY"),
                                  {(tmp / "big.zip").native()});
  // The descriptor of "huge" has 8-byte sizes; its local header a ZIP64 field of zeros and
  // 0xFFFFFFFF in the 32-bit size fields; the other entries stay plain.
  EXPECT_EQ(desc,
            "small|8|8|20|0|20|0|(1980, 0, 0, 0, 0, 0)||b''|5|"
            "local:1,20,8,8,(1980, 0, 0, 0, 0, 0),0,0,0,|descriptor:ok\n"
            "huge|8|8|45|0|45|0|(1980, 0, 0, 0, 0, 0)|0100100000000040010000000700000000000000|"
            "b''|5368709120|local:1,45,8,8,(1980, 0, 0, 0, 0, 0),0,4294967295,4294967295,"
            "0100100000000000000000000000000000000000|descriptor:ok\n"
            "after|8|8|20|0|20|0|(1980, 0, 0, 0, 0, 0)||b''|5|"
            "local:1,20,8,8,(1980, 0, 0, 0, 0, 0),0,0,0,|descriptor:ok\n"
            "end:plain testzip:error\n"
            "5368709120 7 0x12345678 45\n");
}

TEST(ZipWriter, Zip64EndRecordsForManyEntries) {
  // 65535 entries no longer fit the 16-bit count (0xFFFF means "see ZIP64"); 65534 do.
  ScopedTempDir tmp;
  for (size_t count : {size_t{65534}, size_t{65535}}) {
    SCOPED_TRACE(count);
    const std::filesystem::path path = tmp / ("n" + std::to_string(count) + ".zip");
    auto out = createFile(path);
    ASSERT_TRUE(out);
    {
      ZipWriter w(out->get(), path, ZipForm::kPackage);
      for (size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(w.addEntryFromBytes({std::to_string(i)}, ""));
      }
      ASSERT_TRUE(w.finish());
    }
    ASSERT_TRUE(out->close());
    // The script finds the ZIP64 locator by its place: 20 bytes long, directly before the final
    // 22-byte end record, so 42 bytes from the end. The bytes at -12 are the total count in that
    // record, "feff" for 65534 and "ffff" for 65535.
    const std::string zip64 = count >= 65535 ? "zip64" : "plain";
    EXPECT_EQ(python(R"PY(
import sys, zipfile
data = open(sys.argv[1], 'rb').read()
with zipfile.ZipFile(sys.argv[1]) as zf:
    names = zf.namelist()
    print(len(names), names[0], names[-1], 'zip64' if data[-42:-38] == b'PK\x06\x07' else 'plain',
          data[-12:-10].hex())
)PY",
                     {path.native()}),
              std::to_string(count) + " 0 " + std::to_string(count - 1) + " " + zip64 + " " +
                  (count >= 65535 ? "ffff" : "feff") + "\n");
    // A second reader must accept both forms, so that the result does not rest on Python's
    // handling of ZIP64 alone.
    testing::CommandResult t = testing::runCommand({"unzip", "-tq", path.native()});
    EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
  }
}

}  // namespace
}  // namespace wex
