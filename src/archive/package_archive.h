// The two package containers and the bundle ZIP: extraction of a package into a directory and
// writing of a package from a directory. Code outside `archive` reaches the package containers
// through PackageFormat (package_format.h), which picks among these per version.
//
// Version 1 packages are ZIP archives, version 2 packages uncompressed TAR archives. The writers
// visit the source directory depth-first in byte-wise name order (a directory before its
// contents, symbolic links not followed) and take the bytes of an entry from `modifiedFiles`
// when it holds the entry's relative path. File data is streamed, never held whole in memory.
//
// The operations share no state and may run concurrently on different files and directories.
// Errors of the file system and of the archive libraries are returned without added context,
// except the path-rule error "illegal file path: <path>".
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace wex {

// How many packages a clone writer or template expects to write when its caller does not say:
// enough that every small entry is worth laying out once for all of them.
inline constexpr size_t kManyCopies = 1000;

// The bounds of one extraction: packages come from strangers.
struct ExtractLimits {
  // The most the package may unpack to, all entries together (WEX_CLONER_MAX_UNPACKED_BYTES).
  uint64_t maxUnpackedBytes = 0;
  // The room left on the file system of a folder ("available" blocks, as df shows them).
  std::function<Result<uint64_t>(const std::filesystem::path&)> freeBytes;
};

// The limits from this process's settings, with the real free space.
ExtractLimits defaultExtractLimits();

// The room left for an unprivileged writer on the file system that holds `dir`.
// Errors: "statvfs <dir>: <reason>".
Result<uint64_t> availableBytes(const std::filesystem::path& dir);

// A byte count for people: exact below 10 KiB ("5000 bytes"), else "12.4 GiB".
std::string formatBytes(uint64_t bytes);

// Both extractors enforce the same bounds, each a clear error naming its limit, before anything
// is written where they can: the sum of the entries' declared sizes may not exceed
// maxUnpackedBytes ("package unpacks to <n>, more than the limit of <m>
// (WEX_CLONER_MAX_UNPACKED_BYTES)") nor the free space of `dest` ("not enough space in <dest> to
// extract the package: need <n>, <m> free"); while writing, every entry stops at its declared size
// ("entry <name> holds more than its declared <n> bytes") and the total at the limit.
// Folders are made writable for the extraction and get their modes from the archive when all of
// their contents are in place, so a folder with mode 0555 or 000 can be filled (and removed by
// removeAllQuietly) by a normal user.

// Extracts the ZIP package `src` into `dest` (created if missing), logging progress lines
// "[unzip] ...". Entries whose cleaned path leaves `dest` stop extraction with
// "illegal file path: <path>"; an entry that names `dest` itself is skipped. Entries whose data
// overlap in the file are refused ("entries <a> and <b> overlap in the archive").
Status unzip(const std::filesystem::path& src, const std::filesystem::path& dest);

// True when `src` is a ZIP: it begins with a ZIP signature (a local header, or the end record of
// an empty archive), or the ZIP reader opens it (data before the first entry, as a
// self-extracting archive has). A ZIP that fails part-way has a reason of its own, which callers
// report rather than the TAR reader's. Writes no log lines.
bool isZipPackage(const std::filesystem::path& src);

// Where a carrying extraction leaves its placeholders: as files that hold only their size, or
// kept in memory (for a caller that walks the folder with walkTree's absent files): then no file
// is at their paths, and the placeholder records the status the file would have had. A
// placeholder is kept in memory only when nothing is at its path; see placeholder_files.h.
enum class Placeholders { kOnDisk, kInMemory };

// Where the compressed data of a deflated ZIP entry lies in its package, checked: inflating it
// gave `uncompressedSize` bytes with this CRC-32. A writer can copy it into another archive as it
// stands.
struct ZipCarriedData {
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t dataOffset = 0;
  // The extracted file holds no data, only its size (a sparse file): its bytes are read from
  // the package, never from the file.
  bool placeholder = false;
  // A placeholder kept in memory (Placeholders::kInMemory): no file is at its path; the status
  // the file would have had.
  std::optional<struct stat> absent;
};

// The carried data of every extracted file that has it, by path relative to the destination.
using ZipCarriedEntries = std::map<std::string, ZipCarriedData>;

// How unzipPackage treats deflated entries.
struct UnzipOptions {
  // For a caller that copies deflated entries' compressed data from the package instead of
  // reading the extracted files: this reader inflates each such entry itself to check it
  // (declared size, CRC-32), on every core, and records it in UnzipOutcome::carried. Its file is
  // written only when its relative path is one of `writtenInFull`; every other one is left as a
  // placeholder of its size that holds no data. Entries stored uncompressed are written as usual.
  // The free-space check counts only what is written.
  bool carryDeflated = false;
  std::set<std::string, std::less<>> writtenInFull;
  // With carryDeflated: where the placeholders are left.
  Placeholders placeholders = Placeholders::kOnDisk;
};

// unzip with explicit limits and options.
//
// The result, the log lines and the files left behind are those of unzip whatever the options,
// with these exceptions when carrying: placeholders hold no data (and with Placeholders::kInMemory
// those kept in memory are not there), and when an entry fails, files of later entries may already
// be in `dest` (their log lines are not written).
struct UnzipOutcome {
  Status status;
  ZipCarriedEntries carried;  // with carryDeflated, after success: the path's final entry's data
};
UnzipOutcome unzipPackage(const std::filesystem::path& src, const std::filesystem::path& dest,
                          const ExtractLimits& limits, const UnzipOptions& options = {});

// Extracts the uncompressed TAR package `src` into `dest`: regular files (type flags "0", NUL,
// "7") and directories ("5", or a "0" name ending in "/") only, every other entry type is
// skipped. Same path rule as unzip. Writes no log lines.
Status untar(const std::filesystem::path& src, const std::filesystem::path& dest);
Status untar(const std::filesystem::path& src, const std::filesystem::path& dest,
             const ExtractLimits& limits);

// Where the data of a regular TAR entry lie in its package: uncompressed and in one piece, so a
// writer can copy them into another archive as they stand.
struct TarCarriedData {
  uint64_t dataOffset = 0;
  uint64_t size = 0;
  // A placeholder kept in memory (Placeholders::kInMemory): no file is at its path; the status
  // the file would have had.
  std::optional<struct stat> absent;
};

// The carried data of every extracted placeholder, by path relative to the destination.
using TarCarriedEntries = std::map<std::string, TarCarriedData>;

// untar for a caller that copies unchanged files' data from the package instead of reading the
// extracted files. A regular file is written only when its relative path is one of
// `writtenInFull`, or when its data cannot be copied as they stand (a sparse entry, data that do
// not follow the entry's header or end past the package); every other one is left as a
// placeholder of its size that holds no data, and recorded in the result (for a path given more
// than once, its last entry). The result, the errors and the files left behind are those of untar
// otherwise; the free-space check counts only what is written (the unpacked-size limit still
// counts every entry). With Placeholders::kInMemory, the files left behind lack the placeholders
// kept in memory (those whose data have `absent` set).
Result<TarCarriedEntries> untarCarrying(const std::filesystem::path& src,
                                        const std::filesystem::path& dest,
                                        const ExtractLimits& limits,
                                        const std::set<std::string, std::less<>>& writtenInFull,
                                        Placeholders placeholders = Placeholders::kOnDisk);

// The placeholders of `carried` (ZipCarriedEntries, TarCarriedEntries) kept in memory, by relative
// path with the status their files would have: what walkTree visits besides the folder.
template <class CarriedEntries>
std::map<std::string, struct stat> absentFiles(const CarriedEntries& carried) {
  std::map<std::string, struct stat> absent;
  for (const auto& [path, data] : carried) {
    if (data.absent) absent.emplace_hint(absent.end(), path, *data.absent);
  }
  return absent;
}

// Writes the version 1 ZIP package `dest` from the regular files under `sourceDir`.
Status createWex(const std::filesystem::path& dest, const std::filesystem::path& sourceDir,
                 const ModifiedFiles& modifiedFiles);

// Writes the version 2 TAR package `dest` from the files and directories under `sourceDir`.
Status createTarWex(const std::filesystem::path& dest, const std::filesystem::path& sourceDir,
                    const ModifiedFiles& modifiedFiles);

// Writes the bundle ZIP `target` of the regular files under `source`, with their times and modes.
Status zipDirectory(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace wex
