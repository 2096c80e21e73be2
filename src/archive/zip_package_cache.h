// Repeated version 1 package writes from one extraction folder, compressing each file once.
//
// The clone pipeline writes up to 999 packages from the same folder, and they differ only in the
// few entries that `modifiedFiles` replaces. A ZipPackageCache writes exactly what createWex
// writes, byte for byte, but deflates every file it takes from the folder only the first time:
// the compressed bytes, with their CRC-32 and sizes, go to an anonymous spill file (on disk, not
// in memory; it disappears with the object, whatever happens) and are copied into every later
// package.
//
// Requires: the folder does not change while the cache lives. Not thread-safe: one run owns it.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "archive/zip_writer.h"
#include "base/error.h"
#include "base/files.h"

namespace wex {

class ZipPackageCache {
 public:
  explicit ZipPackageCache(std::filesystem::path sourceDir) : sourceDir_(std::move(sourceDir)) {}

  // createWex(dest, sourceDir, modifiedFiles) with the cached compressed entries.
  // Errors: as createWex, and the spill file's creation or write errors.
  Status createWex(const std::filesystem::path& dest, const ModifiedFiles& modifiedFiles);

 private:
  // The compressed form of the folder's file `relPath`, made on first use.
  Result<const PrecompressedData*> compressed(const std::string& relPath,
                                              const std::filesystem::path& path);

  std::filesystem::path sourceDir_;
  std::filesystem::path spillPath_;
  UniqueFd spill_;
  std::map<std::string, PrecompressedData, std::less<>> entries_;
};

}  // namespace wex
