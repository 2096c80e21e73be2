// Internal to the archive module: where the entries of a ZIP file lie, read from its central
// directory and local headers, for the checks libzip does not make (entries whose data overlap,
// the way "zip bombs" reuse one compressed stream for many entries).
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

// Checks that the entries `expected` (libzip's view, in central-directory order; a NUL in a name
// shown as a space) are laid out without overlap: each entry's local header and data
// [local header, end of data) lies before the next entry's and before the central directory.
// The central directory is located from the end of the file (ZIP64 included) and must list
// exactly `expected`.
// Errors: "entries <a> and <b> overlap in the archive", "entry <a> overlaps the central
// directory", "entry <a> has no valid local header", "central directory not found".
Status checkZipLayout(int fd, const std::vector<ZipEntryName>& expected);

}  // namespace wex
