// A ZIP writer over zlib for the two ZIP forms this program writes.
//
// Package form (version 1 packages): every entry Deflate level 5 with a data descriptor (flag
// bit 3, descriptor signature 0x08074b50), flag bit 11 when the name is non-ASCII UTF-8,
// version made by and needed 20 with host byte 0, date and time 0, external attributes 0, no
// extra fields but ZIP64 ones, no comments.
//
// Bundle form (the ZIP of all clones): the same, plus the entry's modification time (DOS date and
// time in UTC and an extended-timestamp extra field 0x5455), its Unix mode in the external
// attributes with the MS-DOS read-only bit when the owner cannot write, and host 3 (Unix).
//
// ZIP64: an entry whose size can reach 4 GiB gets a ZIP64 extra field in its local header and
// 8-byte sizes in its data descriptor; the central directory uses ZIP64 fields for sizes and
// offsets that need them, and the ZIP64 end records are written only when the entry count, the
// directory size or its offset need them. Entries that use ZIP64 have version 45.
//
// Entries come from files, from bytes in memory, or precompressed: data deflated once with the
// same settings (precompressBytes, precompressFile) can be copied into any number of archives,
// which gives byte-for-byte the same entry as compressing it again.
//
// Errors: a failure to write the output is sticky (like a table builder, the writer keeps the
// first one, and every later call returns it). A failure of a source file only fails that call:
// the entry is closed with the data written so far, and finish() still produces a readable
// archive. One writer is used by one thread; different writers are independent.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "archive/archive_io.h"
#include "base/error.h"

namespace wex {

enum class ZipForm { kPackage, kBundle };

// The recorded facts of an entry besides its data.
struct ZipEntryMeta {
  std::string name;   // as stored: "/"-separated, relative
  int64_t mtime = 0;  // bundle form: Unix seconds
  uint32_t mode = 0;  // bundle form: st_mode, file type and permission bits
};

// Entry data deflated once (raw Deflate, level 5), with its CRC-32 and sizes.
struct PrecompressedData {
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  std::variant<std::string, FileSpan> bytes;  // the compressed bytes, in memory or in a file
};

// Deflates `data` in memory.
Result<PrecompressedData> precompressBytes(std::string_view data);

// Deflates the regular file `file`, appending the compressed bytes to the end of `spillFd`
// (named `spillPath` in errors; open for reading and writing, since the span is read back when
// the entry is copied); the result refers to them by span. One thread appends at a time. Errors:
// the source's "open"/"read" errors, the spill file's "write" error.
Result<PrecompressedData> precompressFile(const std::filesystem::path& file, int spillFd,
                                          const std::filesystem::path& spillPath);

// True when an entry of `uncompressedSize` bytes gets ZIP64 sizes: when its size, or the largest
// size Deflate can make of it, reaches 0xFFFFFFFF.
bool zipEntryNeedsZip64(uint64_t uncompressedSize);

// A package-form entry laid out once in files this program keeps open, to be copied into any
// number of archives: its local header, data and data descriptor are `pieces`, in order (the
// first piece begins with the whole local header of `headerLength` bytes, written for an entry
// below 4 GiB in its archive unless `zip64Sizes`). The other fields are what the central
// directory records.
struct ZipLaidOutEntry {
  std::string name;
  uint16_t flags = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  bool zip64Sizes = false;
  uint64_t headerLength = 0;
  std::vector<FileSpan> pieces;
};

// The local header and the data descriptor that the package form gives an entry named `name`
// with this data, as written at an offset below 4 GiB; `zip64Sizes` tells which sizes they use.
struct ZipPackageEntryFrame {
  std::string header;
  std::string descriptor;
  uint16_t flags = 0;
  bool zip64Sizes = false;
};
ZipPackageEntryFrame zipPackageEntryFrame(const std::string& name, uint32_t crc32,
                                          uint64_t compressedSize, uint64_t uncompressedSize);

class ZipWriter {
 public:
  // Writes to `fd` (borrowed; an empty file at position 0). `path` names the output in errors.
  ZipWriter(int fd, std::filesystem::path path, ZipForm form);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Streaming: writes the local header of a new entry (closing an open one first); `sizeHint` is
  // the expected uncompressed size, which decides ZIP64 sizes. Error: names longer than 65535
  // bytes; a later size that needs ZIP64 when the hint did not is an output error.
  Status beginEntry(const ZipEntryMeta& meta, uint64_t sizeHint);
  // Compresses `data` into the open entry.
  Status writeData(std::string_view data);
  // Copies the rest of `fd` (`path` names it in errors) into the open entry. A read error is
  // returned and leaves the writer usable.
  Status copyFromFd(int fd, const std::filesystem::path& path);
  // Ends the open entry: rest of the compressed stream, data descriptor.
  Status endEntry();

  // One whole entry from bytes in memory.
  Status addEntryFromBytes(const ZipEntryMeta& meta, std::string_view data);
  // One whole entry from a regular file. The file is opened first: when that fails, nothing is
  // added and the error ("open <path>: <reason>") is returned.
  Status addEntryFromFile(const ZipEntryMeta& meta, const std::filesystem::path& file);
  // One whole entry from data compressed earlier; the same bytes as addEntryFromBytes would write.
  Status addPrecompressed(const ZipEntryMeta& meta, const PrecompressedData& data);
  // One whole package-form entry laid out earlier, copied by the kernel together with the laid
  // out entries next to it in the same file. Package form only. A piece that cannot be read
  // becomes the writer's (sticky) error.
  Status addLaidOut(const ZipLaidOutEntry& entry);

  // Ends an open entry, writes the central directory and the end records, and flushes. The
  // descriptor stays open (the caller closes it). Returns the writer's first output error.
  Status finish();

  // The first output error, or success.
  const Status& status() const { return out_.status(); }
  // Bytes of the archive so far.
  uint64_t size() const { return out_.offset(); }

 private:
  struct Record {
    std::string name;
    uint16_t flags = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint64_t localOffset = 0;
    bool zip64Sizes = false;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t mtime = 0;
    uint32_t externalAttrs = 0;
  };

  friend ZipPackageEntryFrame zipPackageEntryFrame(const std::string&, uint32_t, uint64_t,
                                                   uint64_t);
  static std::string encodeLocalHeader(const Record& r, ZipForm form);
  static std::string encodeDescriptor(const Record& r);
  Status startRecord(const ZipEntryMeta& meta, bool zip64Sizes);
  void writeLocalHeader(const Record& r);
  void writeDescriptor(const Record& r);
  void writeCentralRecord(const Record& r);
  Status deflateChunk(std::string_view data, int flush);

  ArchiveOutput out_;
  ZipForm form_;
  bool finished_ = false;
  std::vector<Record> records_;
  bool inEntry_ = false;
  Record current_;
  z_stream zs_{};
  bool zsReady_ = false;
};

}  // namespace wex
