// Internal to the archive module: the one reader of a ZIP file's central directory and local
// headers beside libzip. It finds where each entry's data lies, for the checks libzip does not
// make (entries whose data overlap, the way "zip bombs" reuse one compressed stream for many
// entries) and for copying an entry's compressed data into another archive as it stands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace wex {

// One entry as the reader saw it: its name as stored and its compressed size.
struct ZipEntryName {
  std::string name;
  uint64_t compressedSize = 0;
};

// One central-directory record, its ZIP64 values applied, and where its data begins (after the
// local header's name and extra field).
struct ZipDirectoryEntry {
  std::string name;  // a NUL shown as a space, as libzip shows it
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;
  uint64_t dataOffset = 0;
};

// Checks that the entries `expected` (libzip's view, in central-directory order; a NUL in a name
// shown as a space) are laid out without overlap: each entry's local header and data
// [local header, end of data) lies before the next entry's and before the central directory.
// The central directory is located from the end of the file (ZIP64 included) and must list
// exactly `expected`. Returns its records, in order.
// Errors: "entries <a> and <b> overlap in the archive", "entry <a> overlaps the central
// directory", "entry <a> has no valid local header", "central directory not found".
Result<std::vector<ZipDirectoryEntry>> checkZipLayout(int fd,
                                                      const std::vector<ZipEntryName>& expected);

}  // namespace wex
