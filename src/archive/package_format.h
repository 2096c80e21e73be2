// The package versions. Each version is one PackageFormat, and everything that differs between
// versions is decided here and nowhere else: how a package of the version is recognised, how it
// is extracted (plainly, or for cloning with unchanged entries carried from the package), how it
// is written from a folder and written again and again from one extraction (its template), which
// descriptors it has, and what the HTTP API calls it.
//
//   version 1: a ZIP archive; descriptor "manifest.yml"
//   version 2: an uncompressed TAR archive; descriptors "package.yml" and "manifest.yml"
//
// The formats live in one table, in the order a package is tried. Callers never ask which
// version a format is: they ask it for what they need (its descriptors, its reader's name) or let
// it do the work. The formats are immutable singletons, safe to use from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "archive/package_archive.h"
#include "base/error.h"
#include "base/files.h"

namespace wex {

// The descriptor every version has, and the one that names the package in versions that have it.
inline constexpr std::string_view kManifestFile = "manifest.yml";
inline constexpr std::string_view kPackageDescriptorFile = "package.yml";

// Writes the packages of one extraction folder again and again, each with a few entries
// replaced. The unchanged entries are laid out once, by layOut() or when the first package is
// written (a failure there is that write's error), and copied into every package.
//
// Requires: the folder and the source package do not change while the writer lives. Once the
// entries are laid out, writeClone may run on several threads at once; before, one thread uses
// the writer.
class PackageCloneWriter {
 public:
  virtual ~PackageCloneWriter() = default;

  // Writes the package of the folder with the entries of `modifiedFiles` in place of the files
  // of the same paths to `dest`. Errors: the template's (see zip_package_template.h,
  // tar_package_template.h), then those of createWex / createTarWex.
  virtual Status writeClone(const std::filesystem::path& dest,
                            const ModifiedFiles& modifiedFiles) = 0;

  // Lays out the unchanged entries now, unless that is done. Errors: the template's.
  virtual Status layOut() = 0;

  // The bytes of the folder's files that hold data (placeholders hold none); 0 before the first
  // package is written.
  virtual uint64_t folderBytes() const = 0;
};

class PackageFormat {
 public:
  virtual ~PackageFormat() = default;

  // The version as the HTTP API shows it: "v1", "v2".
  virtual std::string_view apiName() const = 0;

  // The word that names the version in progress lines and temporary folder names ("Extracting
  // v2 ...", "wex-clone-v2-"); empty for version 1, the first form, whose names carry none.
  virtual std::string_view tag() const = 0;

  // `prefix` followed by the tag and a dash when the version has a tag: "wex-clone-" gives
  // "wex-clone-" for version 1 and "wex-clone-v2-" for version 2.
  std::string taggedPrefix(std::string_view prefix) const;

  // The name of the reader, which introduces its errors ("failed to unzip: ..."): "unzip",
  // "untar".
  virtual std::string_view readerName() const = 0;

  // The descriptors at the top of a package of this version, the one that holds the package id
  // first.
  virtual std::span<const std::string_view> descriptors() const = 0;

  // True when the version has a package descriptor besides its manifest: the package id is then
  // read from there, and the manifest refers to it.
  bool hasPackageDescriptor() const;

  // True when `src` is a package of this form as far as its bytes tell before extraction.
  virtual bool recognises(const std::filesystem::path& src) const = 0;

  // Extracts the package `src` into `dest` (created if missing). Errors: the reader's (see
  // package_archive.h).
  virtual Status extract(const std::filesystem::path& src, const std::filesystem::path& dest,
                         const ExtractLimits& limits) const = 0;

  // Extracts the package `src` into `dest` for writing its clones: only the files named in
  // `writtenInFull` are sure to hold their data; the others may be placeholders whose data the
  // clone writer copies from the package. `clones` is how many packages the writer is expected
  // to write: it decides how the unchanged entries are laid out, never what is written.
  // Errors and files left behind: as extract.
  virtual Result<std::unique_ptr<PackageCloneWriter>> extractForClones(
      const std::filesystem::path& src, const std::filesystem::path& dest,
      const ExtractLimits& limits, const std::set<std::string, std::less<>>& writtenInFull,
      size_t clones = kManyCopies) const = 0;

  // Writes the package `dest` of this version from the files under `sourceDir`, the entries of
  // `modifiedFiles` in place of the files of the same paths. Errors: those of createWex /
  // createTarWex.
  virtual Status writePackage(const std::filesystem::path& dest,
                              const std::filesystem::path& sourceDir,
                              const ModifiedFiles& modifiedFiles) const = 0;
};

// Version 1 (ZIP) and version 2 (TAR).
const PackageFormat& zipPackageFormat();
const PackageFormat& tarPackageFormat();

// Every format, in the order a package of unknown version is tried.
std::span<const PackageFormat* const> packageFormats();

// The format whose apiName is `apiName`; version 1 for any other text (a client that names no
// version edits a version 1 package).
const PackageFormat& packageFormatForApiName(std::string_view apiName);

// The first format of the table that recognises `src`. The TAR form has no mark that every
// package carries (the oldest headers have none), so a file that no other format recognises is
// taken to be one; a missing file too.
const PackageFormat& detectPackageFormat(const std::filesystem::path& src);

// Extracts `src` into `dest` with each format in table order until one succeeds, and returns
// that format. A failed attempt's files stay in `dest`. Error: "failed to extract wex as zip or
// tar" when no format extracts it.
Result<const PackageFormat*> extractPackage(const std::filesystem::path& src,
                                            const std::filesystem::path& dest);

}  // namespace wex
