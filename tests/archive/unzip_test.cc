// unzip on archives built by Python's zipfile, which writes any name and attribute we ask for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/package_archive.h"
#include "archive_test_util.h"
#include "base/files.h"
#include "testing/test_util.h"

namespace wex {
namespace {

using testing::python;
using testing::ScopedTempDir;
using Tree = std::map<std::string, std::string>;

// argv: per archive its path and entry count, then per entry "name", "host", "external
// attributes", "method", "data". The attributes are set after writestr(), which would otherwise
// replace a zero with 0600.
constexpr const char* kMakeZips = R"PY(
import sys, zipfile
args = sys.argv[1:]
k = 0
while k < len(args):
    path, count = args[k], int(args[k+1])
    k += 2
    with zipfile.ZipFile(path, 'w') as zf:
        for _ in range(count):
            name, host, attr, method, data = args[k:k+5]
            k += 5
            zi = zipfile.ZipInfo(name)
            zi.create_system = int(host)
            zi.compress_type = int(method)
            zf.writestr(zi, data.encode())
            zf.filelist[-1].external_attr = int(attr)
)PY";

// An entry that gives just a name and data is a deflated Unix regular file with mode 0644. The
// struct stays an aggregate so that the tables below can write entries as short brace lists; the
// order of the fields is therefore part of how every table reads.
struct ZipEntrySpec {
  std::string name;
  std::string data;
  int host = 3;
  // Unix writers keep the st_mode in the upper 16 bits of the external attributes and the MS-DOS
  // attribute byte in the lowest one, so 0100644 shifted by 16 is 0x81A40000.
  uint32_t attrs = 0100644u << 16;
  int method = 8;
};

using ZipSpec = std::pair<std::filesystem::path, std::vector<ZipEntrySpec>>;

// Writes every archive with one Python run.
void makeZips(const std::vector<ZipSpec>& zips) {
  // The script receives one flat argument list and finds its way by counting, so each archive
  // starts with its path and entry count, and each entry adds exactly five strings. Two entries
  // make 2 + 2 * 5 = 12 arguments for their archive.
  std::vector<std::string> args;
  for (const auto& [path, entries] : zips) {
    args.insert(args.end(), {path.native(), std::to_string(entries.size())});
    for (const auto& e : entries) {
      // This is the order the script unpacks, with the data last, not the field order of
      // ZipEntrySpec. Numbers travel as decimal text and the script turns them back with int().
      args.insert(args.end(), {e.name, std::to_string(e.host), std::to_string(e.attrs),
                               std::to_string(e.method), e.data});
    }
  }
  python(kMakeZips, args);
}

void makeZip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries) {
  makeZips({{path, entries}});
}

// The low 16 bits stay zero, so the MS-DOS read-only and directory bits are never set here and
// only the mode can say what the entry is.
constexpr uint32_t unixAttrs(uint32_t mode) { return mode << 16; }

// Replaces the first occurrence of `from` in the file (and, when `all`, every one).
void patchFile(const std::filesystem::path& path, const std::string& from, const std::string& to,
               bool all = false) {
  std::string data = testing::readAll(path);
  size_t pos = data.find(from);
  // In a helper, ASSERT leaves only the helper: the calling test is marked as failed but goes on
  // with an unpatched file.
  ASSERT_NE(pos, std::string::npos);
  while (pos != std::string::npos) {
    // Callers pass a `to` as long as `from`. ZIP headers record offsets and sizes, so a
    // replacement of another length would shift the records behind it and break more than the
    // field under test.
    data.replace(pos, from.size(), to);
    if (!all) break;
    // The search goes on behind the inserted text, so a `to` that contains `from` cannot be
    // matched again and loop forever.
    pos = data.find(from, pos + to.size());
  }
  ASSERT_TRUE(writeFile(path, data));
}

// Pins the exact wording, order and number of log lines. A folder logs one line; a file logs two,
// the first with its size before writing and the second with the bytes written, even when that is
// 0.
TEST(Unzip, LogsEveryStepAndExtracts) {
  ScopedTempDir tmp;
  makeZip(tmp / "p.wex", {{"d/", "", 3, unixAttrs(040755)}, {"d/f.txt", "hello"}, {"top.txt", ""}});
  const std::filesystem::path dest = tmp / "out";
  Status st;
  // The lambda stores the status through its reference capture, because the return value of
  // captureLogLines is already taken by the log lines.
  auto lines = testing::captureLogLines([&] { st = unzip(tmp / "p.wex", dest); });
  ASSERT_TRUE(st) << st.error().message();
  const std::string d = dest.native();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[unzip] 开始解压, src=" + (tmp / "p.wex").native() + ", dest=" + d,
                       "[unzip] ZIP 文件包含 3 个文件/目录",
                       "[unzip] [1/3] 创建目录: " + d + "/d",
                       "[unzip] [2/3] 解压文件: d/f.txt (size=5)",
                       "[unzip] [2/3] 写入完成: 5 bytes",
                       "[unzip] [3/3] 解压文件: top.txt (size=0)",
                       "[unzip] [3/3] 写入完成: 0 bytes",
                       "[unzip] 解压完成",
                   }));
  EXPECT_EQ(testing::snapshotTree(dest),
            (Tree{{"d", "<dir>"}, {"d/f.txt", "hello"}, {"top.txt", ""}}));
}

// Each name is joined to dest and cleaned before it is judged, so ".." is fine or not depending on
// where the whole path ends. For example, "a/../../evil2" under out goes into a, back to out, then
// up to its parent, and is refused as evil2. The "out-x" case fails a check that only compares the
// leading characters of the path, since "out-x/f" also starts with "out".
TEST(Unzip, PathRule) {
  struct Case {
    const char* label;
    std::vector<ZipEntrySpec> entries;
    std::string escape;  // the cleaned path refused, relative to the parent of dest; "" if none
    // Extraction stops at the refused entry without undoing earlier ones: in the first case ok.txt
    // remains, while "after", which follows the bad name, is not written.
    Tree tree;           // what dest holds afterwards
  } cases[] = {
      {"parent segment",
       {{"ok.txt", "ok"}, {"../evil", "x"}, {"after", "a"}},
       "evil",
       {{"ok.txt", "ok"}}},
      {"climbs through a folder", {{"a/../../evil2", "x"}}, "evil2", {}},
      {"sibling with the same prefix", {{"../out-x/f", "x"}}, "out-x/f", {}},
      {"absolute name stays below dest",
       {{"/abs/x", "abs"}},
       "",
       {{"abs", "<dir>"}, {"abs/x", "abs"}}},
      {"root entry is skipped", {{"./", "", 3, unixAttrs(040755)}, {"./x", "x"}}, "", {{"x", "x"}}},
      {"root named as a file is skipped", {{".", "dot"}, {"y", "y"}}, "", {{"y", "y"}}},
      {"dot segments and repeated slashes",
       {{"a//b/./c", "c"}},
       "",
       {{"a", "<dir>"}, {"a/b", "<dir>"}, {"a/b/c", "c"}}},
  };
  ScopedTempDir tmp;
  std::vector<ZipSpec> zips;
  for (size_t i = 0; i < std::size(cases); ++i) {
    zips.emplace_back(tmp / ("p" + std::to_string(i) + ".wex"), cases[i].entries);
  }
  makeZips(zips);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    // Every case gets a parent folder of its own, so a file that escaped from one dest could not
    // be mistaken for the result of another case.
    const std::filesystem::path work = tmp / std::to_string(i);
    const std::filesystem::path out = work / "out";
    Status st;
    auto lines = testing::captureLogLines([&] { st = unzip(zips[i].first, out); });
    if (c.escape.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // The expected message holds the cleaned path, without any "..", which is why the table
      // stores the path relative to the parent of dest.
      const std::string fpath = (work / c.escape).native();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "illegal file path: " + fpath);
      ASSERT_GE(lines.size(), 1u);
      EXPECT_EQ(lines.back(), "[unzip] 检测到非法文件路径: " + fpath);
      // The error alone would not prove that the refusal came before the write, so the spot the
      // name points at is checked too.
      EXPECT_FALSE(std::filesystem::exists(fpath));
    }
    EXPECT_EQ(testing::snapshotTree(out), c.tree);
  }
}

// The host number decides how the attributes are read. For hosts 0, 10, 11 and 14 the read-only
// bit 0x01 turns 0666 into 0444; for 3 and 19 the upper 16 bits supply the permission bits, and
// 0666 is used if these are zero; hosts 1 and 7 get 0666 whatever the low byte says.
TEST(Unzip, PermissionBitsByHost) {
  // With an umask of 0 the files and folders keep the very mode unzip asks for, so the table can
  // list modes without subtracting anything.
  testing::UmaskGuard umask(0);
  struct Case {
    const char* label;
    int host;
    uint32_t attrs;
    int mode;  // -1: a directory
  } cases[] = {
      {"MS-DOS", 0, 0x20, 0666},
      {"MS-DOS read-only", 0, 0x21, 0444},
      {"NTFS", 10, 0x20, 0666},
      {"NTFS read-only", 10, 0x01, 0444},
      {"NTFS as some writers number it", 11, 0x01, 0444},
      {"VFAT read-only", 14, 0x01, 0444},
      {"Unix", 3, unixAttrs(0100750), 0750},
      {"Unix set-user-id is not restored", 3, unixAttrs(0104755), 0755},
      {"Unix without a recorded mode", 3, 0, 0666},
      {"macOS", 19, unixAttrs(0100600), 0600},
      {"other host", 7, 0x01, 0666},
      {"Unix file type without permission bits", 3, unixAttrs(0100000), 0666},
      {"other host with the MS-DOS directory bit is a file", 7, 0x10, 0666},
      {"Amiga with the MS-DOS directory bit is a file", 1, 0x10, 0666},
      {"MS-DOS directory attribute", 0, 0x10, -1},
      {"NTFS directory attribute", 10, 0x10, -1},
      {"Unix directory mode", 3, unixAttrs(040700), -1},
  };
  ScopedTempDir tmp;
  std::vector<ZipSpec> zips;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The name "entry" has no trailing slash, so whether it becomes a folder depends on host and
    // attributes alone.
    zips.emplace_back(
        tmp / ("p" + std::to_string(i) + ".wex"),
        std::vector<ZipEntrySpec>{{"entry", c.mode < 0 ? "" : "data", c.host, c.attrs}});
  }
  makeZips(zips);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::filesystem::path entry = tmp / std::to_string(i) / "entry";
    Status st;
    testing::captureLogLines([&] { st = unzip(zips[i].first, entry.parent_path()); });
    ASSERT_TRUE(st) << st.error().message();
    if (c.mode < 0) {
      EXPECT_TRUE(std::filesystem::is_directory(entry));
      // Folders do not take the recorded mode: the entry with 040700 also ends up as 0777, like
      // the ones marked by the MS-DOS bit.
      EXPECT_EQ(testing::modeOf(entry), 0777);
    } else {
      EXPECT_EQ(testing::modeOf(entry), c.mode);
      EXPECT_EQ(testing::readAll(entry), "data");
    }
  }
}

// A link entry carries its target as data. Unzip writes that text into a plain file, so nothing in
// dest points outside it and later entries cannot be written through a link.
TEST(Unzip, SymbolicLinkBecomesARegularFile) {
  testing::UmaskGuard umask(022);
  ScopedTempDir tmp;
  makeZip(tmp / "p.wex", {{"link", "../../etc/passwd", 3, unixAttrs(0120777)}});
  Status st;
  testing::captureLogLines([&] { st = unzip(tmp / "p.wex", tmp / "out"); });
  ASSERT_TRUE(st) << st.error().message();
  struct stat sb {};
  // lstat looks at the entry itself; stat would follow a link and could report a regular file at
  // its target.
  ASSERT_EQ(::lstat((tmp / "out/link").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  // The recorded 0777 less the umask 022 gives 0755.
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  EXPECT_EQ(testing::readAll(tmp / "out/link"), "../../etc/passwd");
}

TEST(Unzip, NulInANameCannotHideTheRestOfIt) {
  ScopedTempDir tmp;
  // The names are first written with an X in place of the NUL, since neither a command-line
  // argument nor Python's ZipInfo can carry a NUL inside a name.
  makeZips({{tmp / "p.wex", {{"aXb/../../../x", "x"}}}, {tmp / "q.wex", {{"cXd", "y"}}}});
  // The name is stored in the local header and in the central directory, so both copies are
  // patched. The explicit length 3 is needed because a string built from the bare literal would
  // end at the NUL.
  patchFile(tmp / "p.wex", "aXb", std::string("a\0b", 3), true);
  // The whole stored name counts; libzip shows the NUL as a space.
  Status st;
  // From tmp/out the name enters "a b", and its three ".." lead back to out, to tmp and to the
  // parent of tmp, where x would land. A name cut at the NUL would be just "a" and pass.
  testing::captureLogLines([&] { st = unzip(tmp / "p.wex", tmp / "out"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "illegal file path: " + (tmp.path().parent_path() / "x").native());
  patchFile(tmp / "q.wex", "cXd", std::string("c\0d", 3), true);
  testing::captureLogLines([&] { st = unzip(tmp / "q.wex", tmp / "out2"); });
  ASSERT_TRUE(st) << st.error().message();
  // A NUL in a name is no error by itself: if the path stays below dest, the file is extracted
  // under the name with the space.
  EXPECT_EQ(testing::snapshotTree(tmp / "out2"), (Tree{{"c d", "y"}}));
}

TEST(Unzip, Failures) {
  ScopedTempDir tmp;
  // Entries with method 0 are stored as they are, so their text can be found and patched in the
  // file. For crypt.zip, method 0 also makes the version, flag and method fields the six bytes 14
  // 00 00 00 00 00 that are searched for below.
  makeZips({
      {tmp / "stored.zip", {{"s", "stored data here", 3, unixAttrs(0100644), 0}}},
      {tmp / "bzip2.zip", {{"b", "bzip2 data", 3, unixAttrs(0100644), 12}}},
      {tmp / "parent.zip", {{"f", "file"}, {"f/g", "below a file"}}},
      {tmp / "isdir.zip", {{"d/", "", 3, unixAttrs(040755)}, {"d", "file over a folder"}}},
      {tmp / "crc.zip", {{"c", std::string(2000, 'c')}}},
      {tmp / "crypt.zip", {{"e", "secret", 3, unixAttrs(0100644), 0}}},
      {tmp / "deflate.zip", {{"f", "hello world " + std::string(20, '!')}}},
  });
  ASSERT_TRUE(writeFile(tmp / "empty.zip", ""));
  ASSERT_TRUE(writeFile(tmp / "junk.zip", std::string(3000, 'j')));
  // One data byte of the stored entry changed: the CRC-32 no longer matches.
  patchFile(tmp / "stored.zip", "stored data", "stored dato");
  // The recorded CRC-32 changed in both headers.
  {
    // The checksum is taken from the archive itself instead of being written here as a constant;
    // stoul stops at the newline that print adds.
    const uint32_t crc = static_cast<uint32_t>(std::stoul(
        python("import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).getinfo('c').CRC)",
               {(tmp / "crc.zip").native()})));
    std::string from(4, '\0');
    // ZIP stores numbers with the low byte first, so a checksum of 0x12345678 is searched for as
    // 78 56 34 12.
    for (int i = 0; i < 4; ++i) from[i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    std::string to = from;
    // XOR with a value other than zero always changes the byte. Both headers get the same wrong
    // checksum, so they still agree with each other and only the data contradicts them.
    to[0] = static_cast<char>(to[0] ^ 0x5A);
    patchFile(tmp / "crc.zip", from, to, true);
  }
  // Flag bit 0 (traditional encryption) set in both headers.
  patchFile(tmp / "crypt.zip", std::string("\x14\x00\x00\x00\x00\x00", 6),
            std::string("\x14\x00\x01\x00\x00\x00", 6), true);
  // One byte inside the compressed data of a deflated entry.
  {
    std::string data = testing::readAll(tmp / "deflate.zip");
    // The local header has 30 fixed bytes, followed by the one-byte name "f". The compressed data
    // thus starts at index 31, and index 34 is its fourth byte.
    data[30 + 1 + 3] = static_cast<char>(data[30 + 1 + 3] ^ 0xFF);
    ASSERT_TRUE(writeFile(tmp / "deflate.zip", data));
  }
  const std::string out = (tmp / "out").native();
  struct Case {
    const char* file;
    std::string error;
    std::string logLine;  // the last log line
    // Failures of a system call keep their errno for callers to inspect; errors about the
    // archive's contents report 0.
    int errnoValue;
  } cases[] = {
      {"missing.zip", "No such file", "[unzip] 打开 ZIP 文件失败: No such file", ENOENT},
      {"empty.zip", "Not a zip archive", "[unzip] 打开 ZIP 文件失败: Not a zip archive", 0},
      {"junk.zip", "Not a zip archive", "[unzip] 打开 ZIP 文件失败: Not a zip archive", 0},
      {"stored.zip", "CRC error", "[unzip] 复制文件内容失败: CRC error", 0},
      {"crc.zip", "CRC error", "[unzip] 复制文件内容失败: CRC error", 0},
      {"deflate.zip", "CRC error", "[unzip] 复制文件内容失败: CRC error", 0},
      {"bzip2.zip", "Compression method not supported",
       "[unzip] 打开 ZIP 内文件失败: Compression method not supported", 0},
      {"crypt.zip", "No password provided", "[unzip] 打开 ZIP 内文件失败: No password provided", 0},
      {"parent.zip", "mkdir " + out + "/f: not a directory",
       "[unzip] 创建父目录失败: mkdir " + out + "/f: not a directory", ENOTDIR},
      {"isdir.zip", "open " + out + "/d: is a directory",
       "[unzip] 创建输出文件失败: open " + out + "/d: is a directory", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // All cases share one dest because its path is part of the expected messages. Without the
    // removal, the file f left by parent.zip, for example, would be there for the next case.
    std::filesystem::remove_all(tmp / "out");
    Status st;
    auto lines = testing::captureLogLines([&] { st = unzip(tmp / c.file, tmp / "out"); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(st.error().sysErrno(), c.errnoValue);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.logLine);
  }
}

// The link stands in dest before unzip runs, so the path rule cannot catch it: the name "x" is
// harmless. The message is the text for ELOOP, which open reports when O_NOFOLLOW meets a link as
// the last part of the path.
TEST(Unzip, ExistingSymbolicLinkInDestIsNotFollowed) {
  ScopedTempDir tmp;
  testing::writeTree(tmp.path(), {{"outside.txt", "keep"}});
  std::filesystem::create_directory(tmp / "out");
  ASSERT_EQ(::symlink((tmp / "outside.txt").c_str(), (tmp / "out/x").c_str()), 0);
  makeZip(tmp / "p.wex", {{"x", "overwrite"}});
  Status st;
  testing::captureLogLines([&] { st = unzip(tmp / "p.wex", tmp / "out"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "open " + (tmp / "out/x").native() + ": too many levels of symbolic links");
  // The refusal must also come before any truncation, so the file behind the link still has its
  // old text.
  EXPECT_EQ(testing::readAll(tmp / "outside.txt"), "keep");
}

TEST(Unzip, RoundTripOfOurPackageForm) {
  testing::UmaskGuard umask(022);
  ScopedTempDir tmp;
  // The set covers a nested file, bytes that are not text, a name outside ASCII and a file without
  // content.
  const Tree files = {{"manifest.yml", "name: x\n"},
                      {"assets/icon.png", std::string(5000, '\x89')},
                      {"\xE6\x96\x87\xE4\xBB\xB6.txt", "utf-8 name"},
                      {"empty", ""}};
  testing::writeTree(tmp / "src", files);
  // The map given last replaces contents on the way into the package: manifest.yml is packed as
  // "name: y", while the file in src keeps "name: x".
  ASSERT_TRUE(createWex(tmp / "p.wex", tmp / "src", {{"manifest.yml", "name: y\n"}}));
  Status st;
  testing::captureLogLines([&] { st = unzip(tmp / "p.wex", tmp / "out"); });
  ASSERT_TRUE(st) << st.error().message();
  Tree want = files;
  want["manifest.yml"] = "name: y\n";
  want["assets"] = "<dir>";
  EXPECT_EQ(testing::snapshotTree(tmp / "out"), want);
  // The package form records no permission bits: files get 0666 before the umask.
  EXPECT_EQ(testing::modeOf(tmp / "out/manifest.yml"), 0644);
}

TEST(Unzip, NamesThatAreNotUtf8RoundTrip) {
  // A TAR package may hold a Latin-1 name; its ZIP clone must not claim UTF-8 (flag bit 11) for
  // it, or readers refuse or change the name.
  ScopedTempDir tmp;
  // 0xE4 opens a three-byte sequence in UTF-8, but a "t" follows, so the name is not valid UTF-8.
  const std::string latin1 = "l\xE4t.txt";
  testing::writeTree(tmp / "src", {{latin1, "latin-1"}, {"\xC3\xA4.txt", "utf-8"}});
  ASSERT_TRUE(createWex(tmp / "p.wex", tmp / "src", {}));
  // Python decodes names without flag bit 11 as cp437, so encoding them back yields the raw bytes:
  // 6c e4 74 is "l", 0xE4, "t". Flags 8 mean bit 3 alone; 2056 is 2048 + 8, which adds bit 11 for
  // the name that is valid UTF-8.
  EXPECT_EQ(python(R"PY(
import sys, zipfile
print([(i.orig_filename.encode('cp437').hex() if not i.flag_bits & 0x800 else i.filename,
        i.flag_bits) for i in zipfile.ZipFile(sys.argv[1]).infolist()])
)PY",
                   {(tmp / "p.wex").native()}),
            "[('6ce4742e747874', 8), ('\xC3\xA4.txt', 2056)]\n");
  Status st;
  testing::captureLogLines([&] { st = unzip(tmp / "p.wex", tmp / "out"); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(testing::snapshotTree(tmp / "out"),
            (Tree{{latin1, "latin-1"}, {"\xC3\xA4.txt", "utf-8"}}));
}

}  // namespace
}  // namespace wex

namespace wex {
namespace {

// The free-space query is a function in ExtractLimits, so a test can answer it with a fixed number
// instead of depending on the disk. The default answer is so large that only tests passing their
// own value meet the space check. The lambda copies the number because it outlives this call.
ExtractLimits limits(uint64_t maxBytes, uint64_t freeBytes = UINT64_MAX) {
  return {maxBytes,
          [freeBytes](const std::filesystem::path&) -> Result<uint64_t> { return freeBytes; }};
}

// Adds to the ZIP at argv[1] a central-directory entry named argv[3] that points at the local
// header of the entry named argv[2]: two entries sharing one piece of data.
constexpr const char* kShareData = R"PY(
import struct, sys
path, target, alias = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
data = bytearray(open(path, 'rb').read())
eocd = data.rindex(b'PK\x05\x06')
count, cd_size, cd_off = struct.unpack('<HII', data[eocd+10:eocd+20])
pos, extra = cd_off, b''
for _ in range(count):
    n, m, k = struct.unpack('<HHH', data[pos+28:pos+34])
    rec = bytes(data[pos:pos+46+n+m+k])
    if rec[46:46+n] == target:
        extra = rec[:28] + struct.pack('<H', len(alias)) + rec[30:46] + alias + rec[46+n:]
    pos += 46 + n + m + k
cd = bytes(data[cd_off:cd_off+cd_size]) + extra
end = bytearray(data[eocd:eocd+22])
struct.pack_into('<HHI', end, 8, count + 1, count + 1, len(cd))
open(path, 'wb').write(bytes(data[:cd_off]) + cd + bytes(end))
)PY";

// Sets the uncompressed size of the entry named argv[2] to argv[3] in both its headers.
constexpr const char* kDeclareSize = R"PY(
import struct, sys
path, name, size = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
data = bytearray(open(path, 'rb').read())
i = data.index(b'PK\x03\x04')
struct.pack_into('<I', data, i + 22, size)
j = data.index(b'PK\x01\x02')
struct.pack_into('<I', data, j + 24, size)
open(path, 'wb').write(bytes(data))
)PY";

// Covers the checks on sizes and layout, each with a limit chosen so that only the intended check
// can fire. The last step extracts two.zip at exactly its total size, which shows that the limit
// itself is still allowed.
TEST(Unzip, Bounds) {
  ScopedTempDir tmp;
  makeZips({
      {tmp / "two.zip",
       {{"a", std::string(600, 'a')},
        {"d/", "", 3, unixAttrs(040755)},
        {"d/b", std::string(500, 'b')}}},
      {tmp / "shared.zip", {{"bomb", std::string(100000, 'z')}, {"other", "o"}}},
      {tmp / "inflates.zip", {{"big", std::string(100000, 'x')}}},
      {tmp / "short.zip", {{"small", std::string(100, 's')}}},
  });
  python(kShareData, {(tmp / "shared.zip").native(), "bomb", "copy"});
  // Both patched archives hold a single entry, so the first local and central headers the script
  // finds are the right ones. "big" now declares 1000 bytes but inflates to 100000; "small"
  // declares 200 but holds 100.
  python(kDeclareSize, {(tmp / "inflates.zip").native(), "big", "1000"});
  python(kDeclareSize, {(tmp / "short.zip").native(), "small", "200"});
  // The independent reader agrees that the crafted entries share their data.
  EXPECT_EQ(python("import sys, zipfile\n"
                   "print(sorted((i.filename, i.header_offset) for i in "
                   "zipfile.ZipFile(sys.argv[1]).infolist()))",
                   {(tmp / "shared.zip").native()}),
            python("import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1]); o = z.getinfo('bomb').header_offset\n"
                   "print(sorted([('bomb', o), ('copy', o), ('other', z.getinfo('other')"
                   ".header_offset)]))",
                   {(tmp / "shared.zip").native()}));

  const std::string out = (tmp / "out").native();
  struct Case {
    const char* label;
    const char* file;
    ExtractLimits limits;
    std::string error;
    // True where the headers alone reveal the problem, before anything is extracted. The wrong
    // sizes show up only while the data is being inflated, so part of the output may already
    // exist.
    bool nothingWritten;
  } cases[] = {
      {"total above the limit", "two.zip", limits(1099),
       "package unpacks to 1100 bytes, more than the limit of 1099 bytes "
       "(WEX_CLONER_MAX_UNPACKED_BYTES)",
       true},
      {"not enough free space", "two.zip", limits(1100, 5000),
       "not enough space in " + out + " to extract the package: need 16.0 KiB, 5000 bytes free",
       true},
      {"entries sharing their data", "shared.zip", limits(1 << 20),
       "entries bomb and copy overlap in the archive", true},
      {"entry that inflates beyond its declared size", "inflates.zip", limits(1 << 20),
       "entry big holds more than its declared 1000 bytes", false},
      {"entry that ends before its declared size", "short.zip", limits(1 << 20),
       "entry small ends before its declared 200 bytes", false},
  };
  // two.zip unpacks to 600 + 500 = 1100 bytes, one above 1099. The space check asks for more than
  // the plain sum, 16.0 KiB here, so 5000 free bytes are too few. The other cases use 1 << 20, or
  // 1048576, well above the 200001 bytes that shared.zip declares.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(out);
    UnzipOutcome got;
    auto lines = testing::captureLogLines([&] { got = unzipPackage(tmp / c.file, out, c.limits); });
    ASSERT_FALSE(got.status);
    // A refused package is still recognised as a ZIP; a failed extraction and a file of another
    // format are separate answers.
    EXPECT_TRUE(isZipPackage(tmp / c.file));
    EXPECT_EQ(got.status.error().message(), c.error);
    ASSERT_FALSE(lines.empty());
    // The log line carries more text around the error, so it is searched and not compared as a
    // whole.
    EXPECT_NE(lines.back().find(c.error), std::string::npos) << lines.back();
    if (c.nothingWritten) {
      EXPECT_TRUE(testing::snapshotTree(out).empty());
    }
  }
  std::filesystem::remove_all(out);
  UnzipOutcome got;
  testing::captureLogLines([&] { got = unzipPackage(tmp / "two.zip", out, limits(1100)); });
  EXPECT_TRUE(got.status) << got.status.error().message();
}

TEST(Unzip, TellsWhetherTheFileIsAZip) {
  ScopedTempDir tmp;
  makeZip(tmp / "ok.zip", {{"a", "x"}});
  std::string zip = testing::readAll(tmp / "ok.zip");
  // An end record without a comment is 22 bytes long, so removing 10 bytes leaves it incomplete
  // while the signature at the start of the file survives.
  ASSERT_TRUE(writeFile(tmp / "cut.zip", zip.substr(0, zip.size() - 10)));
  // Two 512-byte blocks of zeros are the end mark of a TAR, so this is a TAR without entries.
  ASSERT_TRUE(writeFile(tmp / "tar.wex", std::string(1024, '\0')));
  ASSERT_TRUE(writeFile(tmp / "empty.wex", ""));
  struct Case {
    const char* file;
    bool ok;
    bool isZip;
  } cases[] = {{"ok.zip", true, true},
               {"cut.zip", false, true},  // a ZIP signature, but no end record
               {"tar.wex", false, false},
               {"empty.wex", false, false},
               {"missing.wex", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    UnzipOutcome got;
    testing::captureLogLines(
        [&] { got = unzipPackage(tmp / c.file, tmp / "out" / c.file, limits(1 << 20)); });
    EXPECT_EQ(static_cast<bool>(got.status), c.ok);
    // Checked on its own for every file: cut.zip fails to extract yet counts as a ZIP, and a
    // missing file gives a plain false.
    EXPECT_EQ(isZipPackage(tmp / c.file), c.isZip);
  }
}

}  // namespace
}  // namespace wex
