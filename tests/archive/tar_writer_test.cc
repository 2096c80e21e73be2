// The TAR form we write, checked with Python's tarfile, GNU tar and raw header bytes.
#include "archive/tar_writer.h"

#include <fcntl.h>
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

// One line per member: name, type, mode, ids, names (and whether they match the system's
// databases), mtime, size, PAX keys, the raw ustar name/prefix fields and whether the stored name
// ends in "/"; then whether the members are contiguous and the archive ends with exactly two zero
// blocks after the last one.
constexpr const char* kDescribeTar = R"PY(
import grp, pwd, sys, tarfile
sys.stdout.reconfigure(encoding='utf-8', errors='backslashreplace')
path = sys.argv[1]
data = open(path, 'rb').read()
def sysname(fn, i):
    try:
        return fn(i)[0]
    except KeyError:
        return ''
with tarfile.open(path, 'r:') as tf:
    members = tf.getmembers()
    pos = 0
    contiguous = True
    for m in members:
        contiguous = contiguous and m.offset == pos
        pos = m.offset_data + (m.size + 511) // 512 * 512 if m.isreg() else m.offset_data
        head = data[m.offset_data - 512:m.offset_data]
        raw_name = head[0:100].rstrip(b'\0')
        raw_prefix = head[345:500].rstrip(b'\0')
        stored = (raw_prefix + b'/' + raw_name) if raw_prefix else raw_name
        ok_names = (m.uname == sysname(pwd.getpwuid, m.uid) and
                    m.gname == sysname(grp.getgrgid, m.gid))
        content = tf.extractfile(m).read() if m.isreg() else b''
        print(m.name, m.type.decode(), oct(m.mode), m.uid, m.gid, repr(m.uname), repr(m.gname),
              'names-ok' if ok_names else 'names-bad', m.mtime, m.size,
              ','.join(sorted(m.pax_headers)),
              'raw=%s|%s' % (raw_prefix.decode('ascii', 'replace'),
                             raw_name.decode('ascii', 'replace')),
              'slash' if stored.endswith(b'/') else 'noslash', head[257:265], len(content), sep=';')
    print('contiguous' if contiguous else 'gaps', 'tail=%d' % (len(data) - pos),
          'zeros' if data[pos:] == b'\0' * (len(data) - pos) else 'junk')
)PY";

// Sets access and modification time alike, to the nanosecond, so that the rounding to whole
// seconds in the header can be tested. The ASSERT only leaves this helper: a failure is recorded,
// but the calling test runs on.
void setTimes(const std::filesystem::path& path, time_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(CreateTarWex, PackageFormReadByPythonAndGnuTar) {
  ScopedTempDir tmp;
  const std::filesystem::path src = tmp / "src";
  testing::writeTree(src, {{"assets/a.png", std::string(700, 'A')},
                           {"manifest.yml", "name: a\n"},
                           {"package.yml", "package: org.example.app\n"},
                           {"run.sh", "#!/bin/sh\n"},
                           {"foreign", "owned by nobody we know"}});
  std::filesystem::create_directory(src / "emptydir");
  // Neither the symlink nor the FIFO appears in the expected listing below: only regular files and
  // folders are packed.
  ASSERT_EQ(::symlink("manifest.yml", (src / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((src / "assets").c_str(), 0750), 0);
  ASSERT_EQ(::chmod((src / "emptydir").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((src / "assets/a.png").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((src / "manifest.yml").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((src / "package.yml").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((src / "run.sh").c_str(), 03775), 0);
  ASSERT_EQ(::chmod((src / "foreign").c_str(), 0640), 0);
  // Giving a file to another owner needs root. Without it, foreign keeps the caller's ids and the
  // expected line further down uses those instead.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((src / "foreign").c_str(), 4242, 4343), 0);
  }
  // Nearest second: .6 rounds up, .4 and .5 - 1ns down.
  setTimes(src / "assets/a.png", 1700000001, 600000000);
  setTimes(src / "manifest.yml", 1700000000, 400000000);
  setTimes(src / "package.yml", 1700000000, 499999999);
  setTimes(src / "run.sh", 1700000000, 500000000);
  setTimes(src / "foreign", 1234567890, 0);
  setTimes(src / "emptydir", 1000000000, 0);
  // The folder's own time is set after its file was created, because creating an entry in a folder
  // updates the folder's modification time.
  setTimes(src / "assets", 1700000000, 0);

  // The replaced manifest keeps the mode 0600 and the rounded time of the file on disk, while its
  // size becomes 18, the length of the new bytes. ghost.yml has no file in the folder and so adds
  // no member.
  const ModifiedFiles modified = {{"manifest.yml", "name: a (Clone 1)\n"},
                                  {"ghost.yml", "no such file"}};
  const std::filesystem::path out = tmp / "out.wex";
  Status st = createTarWex(out, src, modified);
  ASSERT_TRUE(st) << st.error().message();

  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // Builds the line kDescribeTar prints for a plain member, with the owner names masked as *;*. It
  // fixes that there are no PAX keys, that the whole path sits in the name field with an empty
  // prefix, and that folders too are stored without a trailing slash. The last field is the number
  // of bytes Python could read, 0 for a folder.
  auto line = [&](const std::string& name, char type, const char* mode, int64_t u, int64_t g,
                  int64_t mtime, size_t size) {
    std::string owner = std::to_string(u) + ";" + std::to_string(g) + ";";
    return name + ";" + type + ";" + mode + ";" + owner + "*;*;names-ok;" + std::to_string(mtime) +
           ";" + std::to_string(size) + ";;raw=|" + name + ";noslash;b'ustar\\x0000';" +
           std::to_string(type == '0' ? size : 0) + "\n";
  };
  std::string desc = python(kDescribeTar, {out.native()});
  // The owner names are checked against the databases in Python; mask them here.
  std::string masked;
  for (size_t pos = 0; pos < desc.size();) {
    size_t end = desc.find('\n', pos);
    std::string l = desc.substr(pos, end - pos);
    size_t f = 0;
    // Steps past five semicolons, those after name, type, mode, uid and gid, so f ends at the
    // start of the user name. The summary line has no semicolon: find gives npos, adding 1 wraps
    // it to 0, and the line stays as it is.
    for (int i = 0; i < 5; ++i) f = l.find(';', f) + 1;
    size_t g = l.find(";names-", f);
    if (f != 0 && g != std::string::npos) l = l.substr(0, f) + "*;*" + l.substr(g);
    masked += l + "\n";
    pos = end + 1;
  }
  // Members come in the order of their paths, a folder before its contents. Times show the
  // rounding: a.png at 1700000001.6 gives 1700000002, run.sh at exactly .5 goes up to 1700000001,
  // and package.yml, one nanosecond below the half, stays at 1700000000. The tail of 1024 bytes is
  // the two zero blocks of 512, with no further padding.
  EXPECT_EQ(
      masked,
      line("assets", '5', "0o750", uid, gid, 1700000000, 0) +
          line("assets/a.png", '0', "0o644", uid, gid, 1700000002, 700) +
          line("emptydir", '5', "0o700", uid, gid, 1000000000, 0) +
          line("foreign", '0', "0o640", root ? 4242 : uid, root ? 4343 : gid, 1234567890, 23) +
          line("manifest.yml", '0', "0o600", uid, gid, 1700000000, 18) +
          line("package.yml", '0', "0o4755", uid, gid, 1700000000, 25) +
          line("run.sh", '0', "0o3775", uid, gid, 1700000001, 10) + "contiguous tail=1024 zeros\n");
  if (root) {
    // Ids without a name in the databases give empty names.
    EXPECT_NE(desc.find("foreign;0;0o640;4242;4343;'';'';names-ok"), std::string::npos) << desc;
  }
  EXPECT_EQ(python("import sys, tarfile; print(tarfile.open(sys.argv[1]).extractfile("
                   "'manifest.yml').read())",
                   {out.native()}),
            "b'name: a (Clone 1)\\n'\n");

  testing::CommandResult list = testing::runCommand({"tar", "-tf", out.native()});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(list.out,
            "assets\nassets/a.png\nemptydir\nforeign\nmanifest.yml\npackage.yml\nrun.sh\n");
  testing::CommandResult verbose =
      testing::runCommand({"tar", "--numeric-owner", "-tvf", out.native()});
  EXPECT_EQ(verbose.exitCode, 0) << verbose.err;
  // The mode strings belong to assets (0750), package.yml (04755, set-user-ID) and run.sh (03775,
  // set-group-ID and sticky). The sizes are those of the replaced manifest and of a.png.
  for (const char* want : {"drwxr-x--- ", "-rwsr-xr-x ", "-rwxrwsr-t ", " 18 ", " 700 "}) {
    EXPECT_NE(verbose.out.find(want), std::string::npos) << want << "\n" << verbose.out;
  }
}

// The cases sit around the limits of ustar, 100 bytes for the name and 155 for the prefix. 100
// bytes fit as they are, and 60 + 90 split at the slash. 120 bytes without a slash cannot be
// split, and a folder of 160 is too long for the prefix, so both need a PAX path and leave their
// first 100 bytes in the name field. The last path is short but not ASCII: it needs PAX too, and
// each of its six non-ASCII bytes becomes an underscore in the raw name.
TEST(CreateTarWex, PaxHeaderOnlyWhereUstarCannotHoldThePath) {
  struct Case {
    std::string path;
    std::string pax;  // PAX keys of the member, "" for a plain ustar header
    std::string raw;  // ustar prefix|name as stored
  } cases[] = {
      {std::string(100, 'n'), "", "|" + std::string(100, 'n')},
      {std::string(60, 'd') + "/" + std::string(90, 'f'), "",
       std::string(60, 'd') + "|" + std::string(90, 'f')},
      {std::string(120, 'x'), "path", "|" + std::string(100, 'x')},
      {std::string(160, 'p') + "/" + std::string(50, 'q'), "path", "|" + std::string(100, 'p')},
      {"\xE6\x95\xB0\xE6\x8D\xAE.txt", "path", "|______.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedTempDir tmp;
    testing::writeTree(tmp / "src", {{c.path, "data"}});
    ASSERT_TRUE(createTarWex(tmp / "out.tar", tmp / "src", {}));
    std::string desc = python(kDescribeTar, {(tmp / "out.tar").native()});
    // The last member is the file (a split path also has its directory before it); the summary
    // line follows it.
    std::vector<std::string> lines;
    for (size_t pos = 0, end; (end = desc.find('\n', pos)) != std::string::npos; pos = end + 1) {
      lines.push_back(desc.substr(pos, end - pos));
    }
    // Makes sure that the index size() - 2 below cannot wrap around when Python printed less than
    // a member and the summary.
    ASSERT_GE(lines.size(), 2u) << desc;
    const std::string& fileLine = lines[lines.size() - 2];
    EXPECT_EQ(fileLine.substr(0, c.path.size() + 1), c.path + ";") << desc;
    // The 4 is the size of "data". Size, PAX keys and raw fields are matched as one piece, so an
    // unexpected PAX key fails the check too.
    EXPECT_NE(fileLine.find(";4;" + c.pax + ";raw=" + c.raw + ";noslash;"), std::string::npos)
        << desc;
    EXPECT_NE(desc.find("contiguous tail=1024 zeros"), std::string::npos) << desc;
    // Our own reader takes the PAX path too.
    ASSERT_TRUE(untar(tmp / "out.tar", tmp / "back"));
    EXPECT_EQ(testing::readAll(tmp / "back" / c.path), "data");
  }
}

// Archives made of encodeTarHeaders output alone (no data: sizes are 0 or the member is last).
TEST(EncodeTarHeaders, NumbersAndNamesThatDoNotFitUstar) {
  // Octal fields hold seven digits for ids and eleven for size and time, so the largest values are
  // 2097151 and 8589934591. One more, or a negative time, moves the number into a PAX record. An
  // owner name of 32 bytes is one too long, as its field of 32 also holds a closing zero. A name
  // that is not UTF-8 is passed on as raw bytes, announced by hdrcharset=BINARY.
  struct Case {
    const char* label;
    TarEntry entry;
    std::string want;  // Python's view of the first member
  } cases[] = {
      {"plain", {"d", '5', 0755, 1, 2, "u", "g", 0, 0}, "d 5 0o755 1 2 'u' 'g' 0 0 {}"},
      {"largest ustar numbers",
       {"d", '5', 07777, 07777777, 07777777, "u", "g", 077777777777, 0},
       "d 5 0o7777 2097151 2097151 'u' 'g' 8589934591 0 {}"},
      {"uid and gid too large",
       {"d", '5', 0755, 07777777 + 1, 3000000000, "u", "g", 5, 0},
       "d 5 0o755 2097152 3000000000 'u' 'g' 5 0 {'gid': '3000000000', 'uid': '2097152'}"},
      {"negative mtime",
       {"d", '5', 0755, 0, 0, "", "", -1, 0},
       "d 5 0o755 0 0 '' '' -1 0 {'mtime': '-1'}"},
      {"mtime beyond octal",
       {"d", '5', 0755, 0, 0, "", "", 077777777777 + 1, 0},
       "d 5 0o755 0 0 '' '' 8589934592 0 {'mtime': '8589934592'}"},
      {"long and non-ASCII owner names",
       {"d", '5', 0755, 0, 0, std::string(32, 'u'), "gr\xC3\xBCn", 0, 0},
       "d 5 0o755 0 0 '" + std::string(32, 'u') + "' 'grün' 0 0 {'gname': 'grün', 'uname': '" +
           std::string(32, 'u') + "'}"},
      {"size of 8 GiB",
       {"big", '0', 0644, 0, 0, "", "", 0, uint64_t{8} << 30},
       "big 0 0o644 0 0 '' '' 0 8589934592 {'size': '8589934592'}"},
      {"name that is not UTF-8",
       {"l\xE4t", '0', 0644, 0, 0, "", "", 0, 0},
       "l\\udce4t 0 0o644 0 0 '' '' 0 0 {'hdrcharset': 'BINARY', 'path': 'l\\udce4t'}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedTempDir tmp;
    std::string archive = encodeTarHeaders(c.entry);
    // Two zero blocks end the archive. The 8 GiB member has no data behind its header, which does
    // no harm here because the script only looks at firstmember, parsed when the archive is
    // opened.
    archive.append(1024, '\0');
    ASSERT_TRUE(writeFile(tmp / "h.tar", archive));
    EXPECT_EQ(python(R"PY(
import sys, tarfile
sys.stdout.reconfigure(encoding='utf-8', errors='backslashreplace')
tf = tarfile.open(sys.argv[1], encoding='utf-8', errors='surrogateescape')
m = tf.firstmember
print(m.name, m.type.decode(), oct(m.mode), m.uid, m.gid, repr(m.uname), repr(m.gname),
      int(m.mtime), m.size, dict(sorted(m.pax_headers.items())))
)PY",
                     {(tmp / "h.tar").native()}),
              c.want + "\n");
  }
}

TEST(EncodeTarHeaders, PaxHeaderLayout) {
  TarEntry e{"dir/" + std::string(120, 'x'), '0', 0644, 0, 0, "", "", 7, 3};
  const std::string h = encodeTarHeaders(e);
  // PAX header block, one block of records, then the ustar header.
  ASSERT_EQ(h.size(), 3u * 512);
  // The PAX header is named after the last path component, without "dir/": 11 characters of
  // "PaxHeaders/" and the first 12 of the x's make the 23 compared.
  EXPECT_EQ(h.substr(0, 23), "PaxHeaders/xxxxxxxxxxxx");
  EXPECT_EQ(h[156], 'x');
  // A PAX record starts with its own length, those digits included: 3 for "134", 1 space, 5 for
  // "path=", 124 for the path and 1 newline make 134.
  const std::string record = "134 path=dir/" + std::string(120, 'x') + "\n";
  EXPECT_EQ(h.substr(512, record.size()), record);
  // 134 is 206 in octal, written as eleven digits and a closing zero byte. The zeros that fill up
  // the block are not counted.
  EXPECT_EQ(h.substr(124, 12), std::string("00000000206") + '\0');  // records' length
  EXPECT_EQ(h[1024 + 156], '0');
  // The literal is split so that "\0" and "00" are not read as one octal escape, and the length 8
  // is given because the string would otherwise end at the zero byte.
  EXPECT_EQ(h.substr(1024 + 257, 8), std::string("ustar\0"
                                                 "00",
                                                 8));
}

// Python's repr of `n` zero bytes.
std::string zeros(int n) {
  std::string s;
  // The doubled backslash puts four visible characters into the result for each byte, not the byte
  // itself.
  for (int i = 0; i < n; ++i) s += "\\x00";
  return s;
}

// A member whose source fails still takes up the size its header declares, filled with zeros, so
// the members after it stay at the right offsets. The error goes to the caller, but unlike an
// output error it does not stop the writer.
TEST(TarWriter, SourceFailuresKeepTheArchiveReadable) {
  ScopedTempDir tmp;
  testing::writeTree(tmp.path(), {{"short", "0123456789"}});
  auto out = createFile(tmp / "out.tar");
  ASSERT_TRUE(out);
  // The writer gets the bare descriptor while out keeps ownership, so out must stay open until
  // finish() and is closed before Python reads the file.
  TarWriter w(out->get(), tmp / "out.tar");
  TarEntry missing{"missing", '0', 0644, 0, 0, "", "", 0, 5};
  Status open = w.addFileFromPath(missing, tmp / "missing");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(),
            "open " + (tmp / "missing").native() + ": no such file or directory");
  // Declares 100 bytes for a file of 10, as if it had shrunk after its size was taken. The member
  // then holds the 10 bytes and 90 zeros.
  TarEntry shorter{"short", '0', 0644, 0, 0, "", "", 0, 100};
  Status cut = w.addFileFromPath(shorter, tmp / "short");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "read " + (tmp / "short").native() + ": unexpected end of file");
  // The entry says size 0, yet four bytes are read back: addFileFromBytes takes the size from the
  // data.
  ASSERT_TRUE(w.addFileFromBytes({"last", '0', 0644, 0, 0, "", "", 0, 0}, "last"));
  ASSERT_TRUE(w.finish());
  ASSERT_TRUE(out->close());
  EXPECT_EQ(python(R"PY(
import sys, tarfile
with tarfile.open(sys.argv[1]) as tf:
    print([(m.name, tf.extractfile(m).read()) for m in tf.getmembers()])
)PY",
                   {(tmp / "out.tar").native()}),
            "[('missing', b'" + zeros(5) + "'), ('short', b'0123456789" + zeros(90) +
                "'), ('last', b'last')]\n");
}

TEST(TarWriter, LargeFileIsCopiedWhole) {
  // Above the buffered size the kernel copies the data; the result must be the same.
  ScopedTempDir tmp;
  std::string big(1 << 20, '\0');
  // The pattern repeats only every 32768 bytes, so a piece copied from a nearby wrong offset would
  // change the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  testing::writeTree(tmp / "src", {{"a", "small"}, {"big", big}, {"z", "after"}});
  ASSERT_TRUE(createTarWex(tmp / "out.tar", tmp / "src", {}));
  ASSERT_TRUE(untar(tmp / "out.tar", tmp / "back"));
  EXPECT_EQ(testing::snapshotTree(tmp / "back"),
            (std::map<std::string, std::string>{{"a", "small"}, {"big", big}, {"z", "after"}}));
  // Three headers, "small" padded to 512, big without padding since 1048576 is a multiple of 512,
  // "after" padded to 512, and the two end blocks: 1052160 bytes.
  EXPECT_EQ(std::filesystem::file_size(tmp / "out.tar"), 3 * 512 + 512 + big.size() + 512 + 1024);
}

TEST(TarWriter, OutputErrorIsSticky) {
  ScopedTempDir tmp;
  testing::writeTree(tmp.path(), {{"ro", ""}});
  // A descriptor open only for reading makes write fail with EBADF, which gives a reliable output
  // error without filling a disk.
  auto fd = openForRead(tmp / "ro");
  ASSERT_TRUE(fd);
  TarWriter w(fd->get(), tmp / "ro");
  const std::string expected = "write " + (tmp / "ro").native() + ": bad file descriptor";
  // The data must be large enough to be written out during this call; the error is expected here
  // and not just at finish().
  Status first = w.addFileFromBytes({"a", '0', 0644, 0, 0, "", "", 0, 0}, std::string(300000, 'a'));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), expected);
  // After the first failure, later calls return the same error, so a caller that only checks
  // finish() still learns of it.
  Status later = w.addDirectory({"d", '5', 0755, 0, 0, "", "", 0, 0});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), expected);
  Status finished = w.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), expected);
}

}  // namespace
}  // namespace wex
