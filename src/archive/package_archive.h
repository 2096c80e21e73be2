// The two package containers and the bundle ZIP: extraction of a package into a directory and
// writing of a package from a directory.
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

#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace wex {

// Extracts the ZIP package `src` into `dest` (created if missing), logging progress lines
// "[unzip] ...". Entries whose cleaned path leaves `dest` stop extraction with
// "illegal file path: <path>"; an entry that names `dest` itself is skipped.
Status unzip(const std::filesystem::path& src, const std::filesystem::path& dest);

// Extracts the uncompressed TAR package `src` into `dest`: regular files and directories only,
// other entry types are skipped. Same path rule as unzip. Writes no log lines.
Status untar(const std::filesystem::path& src, const std::filesystem::path& dest);

// Writes the version 1 ZIP package `dest` from the regular files under `sourceDir`.
Status createWex(const std::filesystem::path& dest, const std::filesystem::path& sourceDir,
                 const ModifiedFiles& modifiedFiles);

// Writes the version 2 TAR package `dest` from the files and directories under `sourceDir`.
Status createTarWex(const std::filesystem::path& dest, const std::filesystem::path& sourceDir,
                    const ModifiedFiles& modifiedFiles);

// Writes the bundle ZIP `target` of the regular files under `source`, with their times and modes.
Status zipDirectory(const std::filesystem::path& source, const std::filesystem::path& target);

// Extracts a package of either version into `tempDir` and returns "v1" or "v2".
// Error: "failed to extract wex as zip or tar".
Result<std::string> extractWexForEditing(const std::filesystem::path& originalWexPath,
                                         const std::filesystem::path& tempDir);

}  // namespace wex
