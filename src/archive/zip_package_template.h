// Repeated version 1 package writes from one extraction folder: the unchanged entries laid out
// once, each package a few kernel copies of them.
//
// The clone pipeline writes up to 999 packages from the same folder, and they differ only in the
// few entries that `modifiedFiles` replaces. A ZipPackageTemplate lays out every regular file of
// the folder once, in walk order, as its package-form local header, data and data descriptor:
//
//  - a file that the source package stores deflated keeps the source's compressed data as it
//    stands (checked when unzipPackage extracted it, which recorded where it lies), so nothing is
//    recompressed and its file in the folder (perhaps a placeholder without data) is not read;
//  - every other file (stored uncompressed in the source) is deflated once at level 5, the files
//    spread over all cores.
//
// Small data is copied into an anonymous template file, so that a run of neighbouring entries is
// one kernel copy (how small depends on how many packages are written); larger data stays where it
// is (the source package, the compressed spill file) and is copied from there. createWex then
// writes the package form of the folder: the laid out entries, the replacements of `modifiedFiles`
// deflated at level 5, the central directory.
//
// The packages have exactly createWex's entries (set, order, names, contents) and header fields;
// they differ from createWex's output only in the compressed bytes (and so the compressed sizes)
// of the entries carried from the source.
//
// Requires: the folder and the source package do not change while the template lives;
// unzipPackage extracted that package into that folder with UnzipOptions::carryDeflated. The
// template keeps its files open and removes nothing on disk (its own files have no name).
// createWex may run on several threads at once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "archive/package_archive.h"
#include "archive/zip_writer.h"
#include "base/error.h"
#include "base/files.h"

namespace wex {

class ZipPackageTemplate {
 public:
  // Lays out the regular files under `extractDir`, which unzipPackage made from `sourcePackage`
  // with the carried entries `carried`, for `copies` packages (which decides what data are
  // copied into the template file: see worthLayingOut).
  // Errors: the walk's, the files' "open"/"read" errors, the template files' creation and write
  // errors, "<file>: changed since it was extracted" for a placeholder whose size changed.
  static Result<ZipPackageTemplate> build(const std::filesystem::path& extractDir,
                                          const std::filesystem::path& sourcePackage,
                                          const ZipCarriedEntries& carried,
                                          size_t copies = kManyCopies);

  // Writes the package form of the folder with the replacements of `modifiedFiles` to `dest`.
  // Errors: as createWex.
  Status createWex(const std::filesystem::path& dest, const ModifiedFiles& modifiedFiles) const;

  // How many entries keep the source's compressed data, and how many were deflated here.
  size_t carriedEntries() const { return carried_; }
  size_t compressedEntries() const { return entries_.size() - carried_; }

  // The bytes of the folder's files that hold data (placeholders do not).
  uint64_t folderBytes() const { return folderBytes_; }

 private:
  ZipPackageTemplate() = default;

  std::vector<ZipLaidOutEntry> entries_;
  uint64_t folderBytes_ = 0;
  std::vector<UniqueFd> files_;  // the template file, the source package, the spill files
  size_t carried_ = 0;
};

}  // namespace wex
