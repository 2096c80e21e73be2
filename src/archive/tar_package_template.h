// Repeated version 2 package writes from one extraction folder: the unchanged entries laid out
// once, each package a few kernel copies of them.
//
// The TAR form of a clone is the folder's entries in walk order, each a header made from the
// file's status and its data padded to 512 bytes, with a few files replaced. A TarPackageTemplate
// makes every header once and lays out headers, padding and small files' data in an anonymous
// template file, so that a run of neighbouring entries is one kernel copy (how small depends on
// how many packages are written: see worthLayingOut); a larger file's data is
// copied from the extracted file itself, and a carried file's data (see untarCarrying) from the
// source package. createTarWex then writes exactly the bytes of
// createTarWex(dest, folder, modifiedFiles): the laid out entries, and for a replaced file a
// header with the replacement's size and the replacement bytes.
//
// Requires: the folder does not change while the template lives. The template keeps some files
// open and has no name on disk. createTarWex may run on several threads at once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "archive/package_archive.h"
#include "archive/tar_writer.h"
#include "archive/zip_writer.h"
#include "base/error.h"
#include "base/files.h"

namespace wex {

class TarPackageTemplate {
 public:
  // Lays out the files and folders under `extractDir`, whose files named in `carried` are
  // placeholders: their data are read from `sourcePackage`. Errors: the walk's, the files' "open"
  // and "read" errors ("read <path>: unexpected end of file" for a file shorter than its status
  // said, or for carried data past the end of the package), "<file>: changed since it was
  // extracted" for a placeholder whose size changed, the template file's creation and write
  // errors. `copies`, the number of packages the template is expected to write, decides which
  // data are copied into the template file (see worthLayingOut).
  static Result<TarPackageTemplate> build(const std::filesystem::path& extractDir,
                                          const std::filesystem::path& sourcePackage = {},
                                          const TarCarriedEntries& carried = {},
                                          size_t copies = kManyCopies);

  // Writes the TAR package of the folder with the replacements of `modifiedFiles` to `dest`.
  // Errors: as createTarWex.
  Status createTarWex(const std::filesystem::path& dest, const ModifiedFiles& modifiedFiles) const;

  // The bytes of the folder's files that hold data (placeholders do not).
  uint64_t folderBytes() const { return folderBytes_; }

 private:
  TarPackageTemplate() = default;

  struct Entry {
    TarEntry header;               // the header fields, for a replaced file
    bool regular = false;          // a regular file (which `modifiedFiles` may replace)
    std::vector<FileSpan> pieces;  // header, data and padding as laid out
  };
  std::vector<Entry> entries_;
  uint64_t folderBytes_ = 0;
  std::vector<UniqueFd> files_;  // the template file, and the large files copied from
};

}  // namespace wex
