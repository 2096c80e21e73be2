// untar on archives built by Python's tarfile and GNU tar.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "archive/package_archive.h"
#include "archive/tar_package_template.h"
#include "archive_test_util.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "testing/test_util.h"

namespace wex {
namespace {

using testing::python;
using testing::ScopedTempDir;
using Tree = std::map<std::string, std::string>;

// argv: per archive its path, format, entry count, then per entry "name", "type", "mode" (octal),
// "link target", "data".
constexpr const char* kMakeTars = R"PY(
import io, sys, tarfile
args = sys.argv[1:]
formats = {'ustar': tarfile.USTAR_FORMAT, 'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT}
k = 0
while k < len(args):
    path, fmt, count = args[k], args[k+1], int(args[k+2])
    k += 3
    with tarfile.open(path, 'w', format=formats[fmt]) as tf:
        for _ in range(count):
            name, typ, mode, link, data = args[k:k+5]
            k += 5
            ti = tarfile.TarInfo(name)
            ti.type = b'\0' if typ == '@' else typ.encode()  # '@' stands for NUL
            ti.mode = int(mode, 8)
            ti.linkname = link
            ti.mtime = 1700000000
            payload = data.encode()
            ti.size = len(payload) if typ not in '123456' else 0
            tf.addfile(ti, io.BytesIO(payload) if ti.size else None)
)PY";

// One archive entry in the form the Python script reads. The defaults make a bare {"z", '0'} an
// empty regular file with mode 0644.
struct TarEntrySpec {
  std::string name;
  // The tar type flag, one character. A command-line argument cannot hold a NUL byte, so '@'
  // travels in its place and the script turns it back.
  char type = '0';
  // Octal digits as text, because the script parses them with int(mode, 8): "4755" becomes 04755,
  // setuid bit included.
  const char* mode = "644";
  std::string link = {};
  // The script drops this for types '1' to '6' and gives them size 0. Other types store it
  // whatever the flag means, so a skipped type such as 'S' still has data that untar must step
  // over.
  std::string data = {};
};

struct TarSpec {
  std::filesystem::path path;
  // A key of the script's formats table: "ustar", "gnu" or "pax". Another value ends the script
  // with a KeyError.
  const char* format;
  std::vector<TarEntrySpec> entries;
};

// Flattens the specs into one argument list, so that a single Python run writes all the archives.
// An archive takes 3 arguments plus 5 per entry, 13 for two entries, and the count tells the
// script where the next archive begins.
void makeTars(const std::vector<TarSpec>& tars) {
  std::vector<std::string> args;
  for (const auto& t : tars) {
    args.insert(args.end(), {t.path.native(), t.format, std::to_string(t.entries.size())});
    for (const auto& e : t.entries) {
      // The order must match the five values the script unpacks. Empty strings are passed too:
      // leaving one out would shift every argument after it.
      args.insert(args.end(), {e.name, std::string(1, e.type), e.mode, e.link, e.data});
    }
  }
  python(kMakeTars, args);
}

// untarCarrying of `tar`, writing in full only "keep.txt", against plain untar into the same
// folder: the same result and error; the same files and folders, files with the same modes; a
// file written in full holds plain untar's bytes, a placeholder holds no data and the package
// holds its bytes where the result says. Returns the carried entries (none after a failure).
TarCarriedEntries expectCarryingAgrees(const std::filesystem::path& tar,
                                       const std::filesystem::path& out,
                                       const ExtractLimits& limits = {UINT64_MAX, nullptr}) {
  // Maps the relative path of each regular file to its mode. Folders are left out, so this
  // comparison says nothing about their modes. With the error_code overloads a missing folder
  // gives an empty map instead of an exception.
  auto modes = [](const std::filesystem::path& dir) {
    std::map<std::string, int> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) found[it->path().lexically_relative(dir)] = testing::modeOf(*it);
    }
    return found;
  };
  // A failed extraction may leave no folder at all; that counts as an empty tree.
  auto snapshot = [](const std::filesystem::path& dir) {
    return std::filesystem::exists(dir) ? testing::snapshotTree(dir) : Tree{};
  };
  // Both extractions go to the same path, one after the other, because error messages contain that
  // path and are compared word for word. The first result therefore has to be read into memory
  // before the folder is emptied for the second.
  removeAllQuietly(out);
  const Status plain = untar(tar, out, limits);
  const Tree plainTree = snapshot(out);
  const auto plainModes = modes(out);
  removeAllQuietly(out);
  auto carried = untarCarrying(tar, out, limits, {"keep.txt"});
  const Tree carryTree = snapshot(out);
  EXPECT_EQ(modes(out), plainModes);
  removeAllQuietly(out);
  // Success must match first. The messages can be compared only when both failed, since a
  // successful result has no error to read.
  EXPECT_EQ(static_cast<bool>(carried), static_cast<bool>(plain));
  if (!plain && !carried) {
    EXPECT_EQ(carried.error().message(), plain.error().message());
    EXPECT_EQ(carried.error().sysErrno(), plain.error().sysErrno());
  }
  // After a failure there is no map of carried entries; the empty one lets the loop below look up
  // paths in the same way.
  const TarCarriedEntries none;
  const TarCarriedEntries& placeholders = carried ? *carried : none;
  // The "missing.tar" case has no package file to read.
  const std::string package = std::filesystem::exists(tar) ? testing::readAll(tar) : "";
  // Equal sizes, together with finding each plain path in the carried tree below, prove that both
  // trees hold the same paths.
  EXPECT_EQ(carryTree.size(), plainTree.size());
  for (const auto& [path, content] : plainTree) {
    SCOPED_TRACE(path);
    auto it = carryTree.find(path);
    // ASSERT macros need a function that returns void, so the failure is recorded by hand and the
    // loop goes on with the next path.
    if (it == carryTree.end()) {
      ADD_FAILURE() << "missing after the carrying extraction";
      continue;
    }
    auto data = placeholders.find(path);
    // After a success, a path that is not in the map was written in full or is a folder, and must
    // match. After a failure the map is empty, so a matching file passes here and a differing one
    // must be a placeholder: "file" may then read as four NUL bytes.
    if (data == placeholders.end() && (carried || it->second == content)) {
      EXPECT_EQ(it->second, content);
      continue;
    }
    // A placeholder: the size alone (after a failure, the entry's data were not recorded).
    EXPECT_EQ(it->second, std::string(content.size(), '\0'));
    if (data != placeholders.end()) {
      EXPECT_EQ(data->second.size, content.size());
      // The recorded offset counts from the start of the package, past the entry's header. For the
      // first entry of a plain ustar archive it is 512.
      EXPECT_EQ(package.substr(data->second.dataOffset, data->second.size), content);
    }
  }
  return carried ? *carried : none;
}

TEST(Untar, FilesAndDirectoriesWithTheirModes) {
  // With no umask the expected modes are exactly those untar asks for, such as 0777 for "deep".
  testing::UmaskGuard umask(0);
  ScopedTempDir tmp;
  makeTars({{tmp / "p.tar",
             "ustar",
             {{"d", '5', "750"},
              {"d/f", '0', "640", "", "in d"},
              {"x", '0', "4755", "", "setuid dropped"},
              {"ro", '0', "444", "", "read only"},
              {"deep/er/file", '0', "600", "", "parents made"}}}});
  // Declared outside the lambda, so that the status outlives the log capture and can be checked
  // after it.
  Status st;
  auto lines = testing::captureLogLines([&] { st = untar(tmp / "p.tar", tmp / "out"); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(lines.empty());  // untar writes no log lines
  // "deep" and "deep/er" have no entries of their own; they appear because a file below them needs
  // them.
  EXPECT_EQ(testing::snapshotTree(tmp / "out"), (Tree{{"d", "<dir>"},
                                                      {"d/f", "in d"},
                                                      {"deep", "<dir>"},
                                                      {"deep/er", "<dir>"},
                                                      {"deep/er/file", "parents made"},
                                                      {"ro", "read only"},
                                                      {"x", "setuid dropped"}}));
  // "x" asks for 4755 and ends as 0755. "deep" gets 0777 rather than anything derived from the
  // 0600 of the file below it; compare the parents of a folder entry in
  // FolderModesAndCleanUpAsANormalUser.
  struct {
    const char* path;
    int mode;
  } modes[] = {{"d", 0750},  {"d/f", 0640},  {"x", 0755},
               {"ro", 0444}, {"deep", 0777}, {"deep/er/file", 0600}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.path);
    EXPECT_EQ(testing::modeOf(tmp / "out" / m.path), m.mode);
  }
}

TEST(Untar, PathRuleAndSkippedTypes) {
  struct Case {
    const char* label;
    const char* format;
    std::vector<TarEntrySpec> entries;
    // The place the name resolves to once its ".." segments are applied: "a/../../evil2" below
    // work/out leads to work/evil2. The error message names this resolved path, not the name in
    // the archive.
    std::string escape;  // refused path relative to the parent of dest; "" if none
    // What is left in dest, also after a refusal. In the first case "ok" stays and "z" is missing,
    // because the path rule is applied entry by entry and extraction stops at the first refused
    // name.
    Tree tree;
  } cases[] = {
      {"parent segment",
       "ustar",
       {{"ok", '0', "644", "", "ok"}, {"../evil", '0'}, {"z", '0'}},
       "evil",
       {{"ok", "ok"}}},
      {"climbs through a folder", "ustar", {{"a/../../evil2", '0'}}, "evil2", {}},
      {"directory that leaves", "ustar", {{"../up", '5', "755"}}, "up", {}},
      {"absolute name stays below dest",
       "ustar",
       {{"/abs/x", '0', "644", "", "abs"}},
       "",
       {{"abs", "<dir>"}, {"abs/x", "abs"}}},
      {"root entry is skipped",
       "gnu",
       {{"./", '5', "700"}, {"./x", '0', "644", "", "x"}},
       "",
       {{"x", "x"}}},
      {"a file entry without a name is skipped",
       "ustar",
       {{"", '@', "644"}, {".", '0', "644"}, {"y", '0', "644", "", "y"}},
       "",
       {{"y", "y"}}},
      {"links, devices and FIFOs are skipped",
       "ustar",
       {{"f", '0', "644", "", "file"},
        {"sym", '2', "777", "/etc/passwd"},
        {"hard", '1', "644", "f"},
        {"fifo", '6', "644"},
        {"chr", '3', "644"},
        {"escaping-link", '2', "777", "../../../x"}},
       "",
       {{"f", "file"}}},
      {"type flags other than files and folders are skipped",
       "gnu",
       {{"contiguous", '7', "644", "", "a regular file"},
        {"old-style", '@', "644", "", "NUL type is a file"},
        {"old-dir/", '0', "755"},
        {"old-nul-dir/", '@', "755"},
        {"sparse", 'S', "644", "", "GNU sparse"},
        {"dumpdir", 'D', "755", "", "GNU dump directory"},
        {"multivolume", 'M', "644", "", "GNU continuation"},
        {"longname-old", 'N', "644", "", "old GNU long name"},
        {"vendor", 'A', "644", "", "vendor type"},
        {"digit", '8', "644", "", "unknown digit"}},
       "",
       {{"contiguous", "a regular file"},
        {"old-style", "NUL type is a file"},
        {"old-dir", "<dir>"},
        {"old-nul-dir", "<dir>"}}},
      {"type flag of an entry behind PAX and GNU long-name headers",
       "pax",
       {{std::string(120, 'p') + "/\xC3\xA4", 'S', "644", "", "sparse behind a PAX header"},
        {std::string(120, 'q') + "/f", '0', "644", "", "file behind a PAX header"}},
       "",
       {{std::string(120, 'q'), "<dir>"},
        {std::string(120, 'q') + "/f", "file behind a PAX header"}}},
      {"type flag of an entry behind GNU long-name headers",
       "gnu",
       {{std::string(120, 's') + "/x", 'S', "644", "", "sparse behind a long name"},
        {std::string(120, 'r') + "/x", '7', "644", "", "contiguous behind a long name"}},
       "",
       {{std::string(120, 'r'), "<dir>"},
        {std::string(120, 'r') + "/x", "contiguous behind a long name"}}},
      {"GNU long name",
       "gnu",
       {{std::string(150, 'g') + "/" + std::string(120, 'h'), '0', "644", "", "long"}},
       "",
       {{std::string(150, 'g'), "<dir>"},
        {std::string(150, 'g') + "/" + std::string(120, 'h'), "long"}}},
      {"PAX UTF-8 name",
       "pax",
       {{"\xE6\x95\xB0\xE6\x8D\xAE.txt", '0', "644", "", "pax"}},
       "",
       {{"\xE6\x95\xB0\xE6\x8D\xAE.txt", "pax"}}},
  };
  ScopedTempDir tmp;
  std::vector<TarSpec> tars;
  for (size_t i = 0; i < std::size(cases); ++i) {
    tars.push_back({tmp / ("p" + std::to_string(i) + ".tar"), cases[i].format, cases[i].entries});
  }
  // One Python run for all the cases, which is why the archives are collected before any is
  // extracted.
  makeTars(tars);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    // A parent folder per case, so that a file that escaped from "out" would land here and could
    // not be mistaken for one left by another case.
    const std::filesystem::path work = tmp / std::to_string(i);
    Status st = untar(tars[i].path, work / "out");
    if (c.escape.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // ASSERT, because the next line reads an error that exists only after a failure.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "illegal file path: " + (work / c.escape).native());
      EXPECT_FALSE(std::filesystem::exists(work / c.escape));
    }
    // Has to come before expectCarryingAgrees, which empties this folder before and after its own
    // extractions.
    EXPECT_EQ(testing::snapshotTree(work / "out"), c.tree);
    expectCarryingAgrees(tars[i].path, work / "out");
  }
}

TEST(Untar, ArchiveOfGnuTarWithDotRoot) {
  ScopedTempDir tmp;
  testing::writeTree(tmp / "pkg", {{"package.yml", "package: a\n"}, {"assets/i.png", "png"}});
  // Archiving "." makes GNU tar store "./" for the root and "./assets/i.png" for a file. The root
  // must add nothing to the tree and the "./" must vanish from the paths.
  testing::CommandResult r = testing::runCommand(
      {"tar", "-C", (tmp / "pkg").native(), "-cf", (tmp / "p.tar").native(), "."});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Status st = untar(tmp / "p.tar", tmp / "out");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(testing::snapshotTree(tmp / "out"),
            (Tree{{"assets", "<dir>"}, {"assets/i.png", "png"}, {"package.yml", "package: a\n"}}));
}

// The entry for "d" asks for 777, but the folder was there before with 0700 and keeps that. The
// file below it is still extracted, so an existing folder is not an error.
TEST(Untar, ExistingDirectoryKeepsItsMode) {
  testing::UmaskGuard umask(0);
  ScopedTempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "out").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp / "out/d").c_str(), 0700), 0);
  makeTars({{tmp / "p.tar", "ustar", {{"d", '5', "777"}, {"d/f", '0', "644", "", "f"}}}});
  ASSERT_TRUE(untar(tmp / "p.tar", tmp / "out"));
  EXPECT_EQ(testing::modeOf(tmp / "out/d"), 0700);
  EXPECT_EQ(testing::readAll(tmp / "out/d/f"), "f");
}

// Zero bytes count as an archive with no entries, whereas the 3000 bytes of junk in the Failures
// test are refused as an unknown format.
TEST(Untar, EmptyFileIsAnArchiveWithoutEntries) {
  ScopedTempDir tmp;
  ASSERT_TRUE(writeFile(tmp / "empty.wex", ""));
  Status st = untar(tmp / "empty.wex", tmp / "out");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(testing::snapshotTree(tmp / "out").empty());
}

TEST(Untar, Failures) {
  ScopedTempDir tmp;
  // In parent.tar "f" is a file when "f/g" needs it as a folder; in isdir.tar "d" is a folder when
  // a file of that name follows. Both have sound headers, so they fail during extraction and not
  // in the header pass.
  makeTars({{tmp / "good.tar", "ustar", {{"abc", '0', "644", "", "xyz"}, {"def", '0'}}},
            {tmp / "parent.tar", "ustar", {{"f", '0', "644", "", "file"}, {"f/g", '0'}}},
            {tmp / "isdir.tar", "ustar", {{"d", '5', "755"}, {"d", '0', "644", "", "x"}}}});
  // Its layout gives the offsets used below: the header of "abc" at 0, its 3 bytes of data at 512,
  // padded to a full block, and the header of "def" at 1024. A cut at 514 bytes thus leaves 2 of
  // the 512 data bytes.
  const std::string good = testing::readAll(tmp / "good.tar");
  // gzip of a valid TAR: no filter is enabled, so it is not recognised.
  python(
      "import gzip, sys; open(sys.argv[2], 'wb').write(gzip.compress(open(sys.argv[1], "
      "'rb').read()))",
      {(tmp / "good.tar").native(), (tmp / "gz.tar").native()});
  ASSERT_TRUE(writeFile(tmp / "junk.tar", std::string(3000, 'j')));
  // A changed name byte in the first header breaks its checksum.
  std::string badsum = good;
  // Turns "abc" into "acc", which raises the sum of the header's bytes by one while the stored
  // checksum stays.
  badsum[1] ^= 1;
  ASSERT_TRUE(writeFile(tmp / "badsum.tar", badsum));
  // The second header's checksum broken: found by the header pass, nothing is extracted.
  std::string badsecond = good;
  // The same change in the second header: byte 1025 is the "e" of "def". The first header is
  // intact, so the format is recognised and the error is a damaged archive instead of an unknown
  // format.
  badsecond[1024 + 1] ^= 1;
  ASSERT_TRUE(writeFile(tmp / "badsecond.tar", badsecond));
  // Cut inside the first entry's data.
  ASSERT_TRUE(writeFile(tmp / "cut.tar", good.substr(0, 514)));

  const std::string out = (tmp / "out").native();
  struct Case {
    const char* file;
    std::string error;
    // The errno of the system call that failed, or 0 when the archive's contents are at fault.
    int errnoValue;
  } cases[] = {
      {"missing.tar", "open " + (tmp / "missing.tar").native() + ": no such file or directory",
       ENOENT},
      {"gz.tar", "Unrecognized archive format", 0},
      {"junk.tar", "Unrecognized archive format", 0},
      {"badsum.tar", "Unrecognized archive format", 0},
      {"badsecond.tar", "Damaged tar archive", 0},
      // The header pass finds the cut before anything is extracted.
      {"cut.tar", "Truncated input file (needed 512 bytes, only 2 available)", 0},
      {"parent.tar", "mkdir " + out + "/f: not a directory", ENOTDIR},
      {"isdir.tar", "open " + out + "/d: is a directory", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // parent.tar leaves a file "f" behind, for example; a clean folder keeps one case from
    // changing the error of the next.
    std::filesystem::remove_all(tmp / "out");
    Status st = untar(tmp / c.file, tmp / "out");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(st.error().sysErrno(), c.errnoValue);
    expectCarryingAgrees(tmp / c.file, tmp / "out");
  }
}

TEST(Untar, RoundTripOfOurPackageForm) {
  testing::UmaskGuard umask(0);
  ScopedTempDir tmp;
  // The sizes and names are chosen for tar's limits: 3000 bytes fill six 512-byte blocks with 72
  // bytes of padding that must not come back, and a 130-byte name exceeds the 100-byte name field.
  testing::writeTree(tmp / "src", {{"package.yml", "package: org.example.app\n"},
                                   {"manifest.yml", "old"},
                                   {"assets/a.png", std::string(3000, 'a')},
                                   {std::string(130, 'L'), "long name"},
                                   {"\xC3\xBC/\xC3\xA4.txt", "umlauts"}});
  ASSERT_EQ(::chmod((tmp / "src/assets").c_str(), 0750), 0);
  ASSERT_EQ(::chmod((tmp / "src/package.yml").c_str(), 0600), 0);
  // The map replaces the content of manifest.yml while packing. The file in src still says "old",
  // so "new manifest" in the output can only come from the map.
  ASSERT_TRUE(createTarWex(tmp / "p.wex", tmp / "src", {{"manifest.yml", "new manifest"}}));
  ASSERT_TRUE(untar(tmp / "p.wex", tmp / "out"));
  EXPECT_EQ(testing::snapshotTree(tmp / "out"), (Tree{{"package.yml", "package: org.example.app\n"},
                                                      {"manifest.yml", "new manifest"},
                                                      {"assets", "<dir>"},
                                                      {"assets/a.png", std::string(3000, 'a')},
                                                      {std::string(130, 'L'), "long name"},
                                                      {"\xC3\xBC", "<dir>"},
                                                      {"\xC3\xBC/\xC3\xA4.txt", "umlauts"}}));
  EXPECT_EQ(testing::modeOf(tmp / "out/assets"), 0750);
  EXPECT_EQ(testing::modeOf(tmp / "out/package.yml"), 0600);
}

// Where Python's tarfile sees the data of the last regular entry of each name other than
// "keep.txt": "name offset size" lines, sorted by name.
std::string carriedByPython(const std::filesystem::path& tar) {
  // A later entry of the same name overwrites the recorded one, and a later entry that is not a
  // regular file removes it, as the last entry decides what lies at that path. isfile() also
  // accepts the contiguous type '7'.
  return python(R"PY(
import sys, tarfile
last = {}
for m in tarfile.open(sys.argv[1]):
    if m.isfile() and m.name != "keep.txt":
        last[m.name] = (m.offset_data, m.size)
    elif m.name in last:
        del last[m.name]
for name in sorted(last):
    print(name, *last[name])
)PY",
                {tar.native()});
}

// Writes the lines in carriedByPython's form, so that the two strings compare directly; this
// relies on the map being iterated in order of name. In the test below "a.txt" gives "a.txt 1536
// 7": two headers and one data block come before its 7 bytes.
std::string describe(const TarCarriedEntries& carried) {
  std::string lines;
  for (const auto& [name, data] : carried) {
    lines += name + " " + std::to_string(data.dataOffset) + " " + std::to_string(data.size) + "\n";
  }
  return lines;
}

TEST(UntarCarrying, PlaceholdersAndWhereTheirDataLie) {
  ScopedTempDir tmp;
  const std::string longDir = std::string(120, 'p');
  // The mix covers the ways an offset can go wrong: extra header blocks before a long UTF-8 name,
  // a name that occurs twice, an entry without data and a link between files.
  makeTars({{tmp / "p.tar",
             "pax",
             {{"keep.txt", '0', "644", "", "read by the caller"},
              {"a.txt", '0', "600", "", "carried"},
              {longDir + "/\xE6\x95\xB0.txt", '0', "644", "", "behind a PAX header"},
              {"dup", '0', "644", "", "first copy"},
              {"empty", '0', "644", "", ""},
              {"d", '5', "555"},
              {"d/x", '7', "640", "", "contiguous type"},
              {"big", '0', "644", "", std::string(100000, 'b')},
              {"link", '2', "777", "a.txt"},
              {"dup", '0', "644", "", "the second copy wins"}}}});
  const std::filesystem::path out = tmp / "out";
  const TarCarriedEntries carried = expectCarryingAgrees(tmp / "p.tar", out);
  EXPECT_EQ(describe(carried), carriedByPython(tmp / "p.tar"));
  // a.txt, the long path, dup, empty, d/x and big. "dup" counts once, with the offset of its
  // second copy; keep.txt is written, and the folder and the link carry no data.
  EXPECT_EQ(carried.size(), 6u);
  EXPECT_FALSE(carried.contains("keep.txt"));

  // The placeholders take no blocks on disk.
  ASSERT_TRUE(untarCarrying(tmp / "p.tar", out, {UINT64_MAX, nullptr}, {"keep.txt"}));
  // expectCarryingAgrees removed its output, hence the second extraction just above. A size of
  // 100000 with no blocks shows that the size was set without writing zeros.
  struct stat st {};
  ASSERT_EQ(::stat((out / "big").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 100000);
  EXPECT_EQ(st.st_blocks, 0);
  EXPECT_EQ(testing::readAll(out / "keep.txt"), "read by the caller");
}

TEST(UntarCarrying, SparseEntriesAreWrittenInFull) {
  // GNU tar's PAX sparse form keeps type "0" with a map in front of the data: the file is not the
  // data as they stand, so it is written. Its old GNU form (type "S") is skipped in both modes.
  ScopedTempDir tmp;
  std::filesystem::create_directory(tmp / "src");
  // Larger than the sparse file, so that its size would fit in the package.
  ASSERT_TRUE(writeFile(tmp / "src/plain.txt", std::string(400000, 'p')));
  // Seeking past the end leaves a hole: the file is 300004 bytes long but holds only "head" and
  // "tail" as data.
  python(
      "f = open(__import__('sys').argv[1], 'wb'); f.write(b'head'); f.seek(300000); "
      "f.write(b'tail')",
      {(tmp / "src/sparse").native()});
  for (const char* format : {"pax", "gnu"}) {
    SCOPED_TRACE(format);
    const std::filesystem::path tar = tmp / (std::string(format) + ".tar");
    testing::CommandResult r =
        testing::runCommand({"tar", std::string("--format=") + format, "--sparse", "-C",
                             (tmp / "src").native(), "-cf", tar.native(), "sparse", "plain.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const TarCarriedEntries carried = expectCarryingAgrees(tar, tmp / "out");
    // The same count for two reasons: in the pax archive "sparse" is written in full and so not
    // recorded, in the gnu archive it is not extracted at all.
    EXPECT_EQ(carried.size(), 1u);
    EXPECT_TRUE(carried.contains("plain.txt"));
  }
}

}  // namespace
}  // namespace wex

namespace wex {
namespace {

// Bounds with a made-up amount of free space, the same for whatever path is asked about, so that
// results do not depend on the disk the tests run on. The default leaves only the limit on the
// unpacked size in force.
ExtractLimits limits(uint64_t maxBytes, uint64_t freeBytes = UINT64_MAX) {
  return {maxBytes,
          [freeBytes](const std::filesystem::path&) -> Result<uint64_t> { return freeBytes; }};
}

TEST(Untar, BoundsAreCheckedBeforeAnythingIsWritten) {
  ScopedTempDir tmp;
  // The data add up to 600 + 500 = 1100 bytes; the folder adds nothing. That is the border the
  // limits 1099 and 1100 test from both sides.
  makeTars({{tmp / "p.tar",
             "ustar",
             {{"a", '0', "644", "", std::string(600, 'a')},
              {"d", '5', "755"},
              {"d/b", '0', "644", "", std::string(500, 'b')}}}});
  // A sparse file of 1 GiB in PAX form: 20 KiB of archive that would write 1 GiB of zeros.
  ASSERT_TRUE(writeFile(tmp / "sparse", "x"));
  ASSERT_EQ(::truncate((tmp / "sparse").c_str(), int64_t{1} << 30), 0);
  testing::CommandResult r =
      testing::runCommand({"tar", "--format=pax", "--sparse", "-C", tmp.path().native(), "-cf",
                           (tmp / "sparse.tar").native(), "sparse"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Makes sure that tar really stored the file as sparse. Otherwise the case below would not show
  // that the limit counts the expanded size rather than the size of the archive.
  ASSERT_LT(std::filesystem::file_size(tmp / "sparse.tar"), 64u * 1024);

  const std::string out = (tmp / "out").native();
  struct Case {
    const char* label;
    const char* file;
    ExtractLimits limits;
    std::string error;
  } cases[] = {
      {"total above the limit", "p.tar", limits(1099),
       "package unpacks to 1100 bytes, more than the limit of 1099 bytes "
       "(WEX_CLONER_MAX_UNPACKED_BYTES)"},
      {"sparse file above the limit", "sparse.tar", limits(uint64_t{1} << 20),
       "package unpacks to 1.0 GiB, more than the limit of 1.0 MiB "
       "(WEX_CLONER_MAX_UNPACKED_BYTES)"},
      {"not enough free space", "p.tar", limits(1100, 5000),
       "not enough space in " + out + " to extract the package: need 16.0 KiB, 5000 bytes free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The snapshot after the failure must be empty, which proves something only if nothing was
    // there before.
    std::filesystem::remove_all(out);
    Status st = untar(tmp / c.file, out, c.limits);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(testing::snapshotTree(out).empty());
  }
  // Exactly at the limit is fine.
  std::filesystem::remove_all(out);
  // The limit is inclusive: 1100 bytes pass under 1100 and fail under 1099.
  Status st = untar(tmp / "p.tar", out, limits(1100));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(testing::snapshotTree(out).size(), 3u);
}

TEST(Untar, FolderModesAndCleanUpAsANormalUser) {
  testing::UmaskGuard umask(022);
  ScopedTempDir tmp;
  // The test body runs as another user, who must be able to create "out" in this folder.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  // Each folder's final mode would block the work still to come: "ro" forbids creating "ro/f", and
  // "none" forbids even entering it to make "sub". The test passes only if the files get written
  // and the folders still end with their own modes.
  makeTars({{tmp / "p.tar",
             "ustar",
             {{"ro", '5', "555"},
              {"ro/f", '0', "644", "", "in a read-only folder"},
              {"none", '5', "000"},
              {"none/sub/g", '0', "644", "", "below a folder without any permission"},
              {"a/b/c", '5', "500"},
              {"a/b/c/h", '0', "600", "", "parents made with the entry's mode"}}}});
  const std::filesystem::path out = tmp / "out";
  // Root ignores permission bits, so as root this would prove nothing. The outcome comes back as a
  // number that tells the steps apart: 1 extraction, 2 folder modes, 3 removal reported an error,
  // 4 the folder is still there.
  int rc = testing::runUnprivileged([&]() -> int {
    Status st = untar(tmp / "p.tar", out);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    // "a" has no entry and still ends as 0500, taken from the entry "a/b/c" that caused it to be
    // made.
    if (testing::modeOf(out / "ro") != 0555 || testing::modeOf(out / "none") != 0 ||
        testing::modeOf(out / "a") != 0500 || testing::modeOf(out / "a/b/c") != 0500) {
      return 2;
    }
    // The clean-up of the extraction folder removes it whatever its folders' modes.
    if (auto removed = removeTree(out); !removed) {
      std::fprintf(stderr, "%s\n", removed.error().message().c_str());
      return 3;
    }
    return std::filesystem::exists(out) ? 4 : 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(UntarCarrying, BoundsCountWhatIsWritten) {
  ScopedTempDir tmp;
  // 600 + 500 + 500 = 1600 bytes of data, which the limit of 1599 further down just refuses.
  makeTars({{tmp / "p.tar",
             "ustar",
             {{"keep.txt", '0', "644", "", std::string(600, 'k')},
              {"a", '0', "644", "", std::string(500, 'a')},
              {"b", '0', "644", "", std::string(500, 'b')}}}});
  const std::filesystem::path out = tmp / "out";
  // Room for one written file and two placeholders (their metadata), not for three files.
  Status plain = untar(tmp / "p.tar", out, limits(UINT64_MAX, 20000));
  ASSERT_FALSE(plain);
  // The space needed is not the sum of the sizes: 24.0 KiB for three small files is 8 KiB for
  // each, though their data are only 1600 bytes. The 20000 bytes reported as free read as 19.5
  // KiB.
  EXPECT_EQ(plain.error().message(), "not enough space in " + out.native() +
                                         " to extract the package: need 24.0 KiB, 19.5 KiB free");
  removeAllQuietly(out);
  auto carried = untarCarrying(tmp / "p.tar", out, limits(UINT64_MAX, 20000), {"keep.txt"});
  ASSERT_TRUE(carried) << carried.error().message();
  // The entries "a" and "b". The same 20000 bytes that were too few for plain untar are enough
  // here, because these two are left without data.
  EXPECT_EQ(carried->size(), 2u);
  // The limit on the unpacked size counts every entry, and is checked the same way.
  expectCarryingAgrees(tmp / "p.tar", out, limits(1599));
  removeAllQuietly(out);
  carried = untarCarrying(tmp / "p.tar", out, limits(1599), {"keep.txt"});
  ASSERT_FALSE(carried);
  EXPECT_EQ(carried.error().message(),
            "package unpacks to 1600 bytes, more than the limit of 1599 bytes "
            "(WEX_CLONER_MAX_UNPACKED_BYTES)");
}

TEST(UntarCarrying, TemplateTakesPlaceholdersFromThePackage) {
  ScopedTempDir tmp;
  // The contents are easy to tell apart from zeros, so a clone that copied a placeholder from the
  // folder instead of the data in the package would show in the output below.
  makeTars({{tmp / "p.tar",
             "ustar",
             {{"keep.txt", '0', "644", "", "kept"},
              {"a", '0', "644", "", std::string(700, 'a')},
              {"b", '0', "644", "", "bee"}}}});
  const std::filesystem::path out = tmp / "out";
  auto carried = untarCarrying(tmp / "p.tar", out, limits(UINT64_MAX), {"keep.txt"});
  ASSERT_TRUE(carried) << carried.error().message();
  // Combines three sources that must belong together: the extracted folder, the package it came
  // from, and the map that says where in the package each placeholder's bytes lie.
  auto built = TarPackageTemplate::build(out, tmp / "p.tar", *carried);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->folderBytes(), 4u);  // only keep.txt holds data
  // "b" is both a placeholder and replaced; the replacement wins, with its own size of 8 instead
  // of the 3 bytes in the package.
  ASSERT_TRUE(built->createTarWex(tmp / "clone.tar", {{"b", "replaced"}}));
  EXPECT_EQ(python(R"PY(
import sys, tarfile
with tarfile.open(sys.argv[1]) as t:
    for m in t:
        print(m.name, m.size, t.extractfile(m).read().decode()[:3])
)PY",
                   {(tmp / "clone.tar").native()}),
            "a 700 aaa\nb 8 rep\nkeep.txt 4 kep\n");

  // A placeholder whose size changed no longer matches the data in the package.
  ASSERT_EQ(::truncate((out / "a").c_str(), 10), 0);
  // "a" is now 10 bytes long, while the map still says 700. The mismatch is found when the
  // template is built, before any clone is written from it.
  built = TarPackageTemplate::build(out, tmp / "p.tar", *carried);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), (out / "a").native() + ": changed since it was extracted");
}

}  // namespace
}  // namespace wex
