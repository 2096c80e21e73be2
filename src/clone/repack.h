// Repacking of edited descriptors: a package with edited descriptor texts swapped in byte for
// byte, written as "<pageId>-edited.wex" in a folder of the caller's choosing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "archive/package_format.h"
#include "base/error.h"
#include "base/files.h"
#include "clone/reporter.h"

namespace wex {

// Extracts `sourcePackage`, a package of `format`, and writes it again in that format as
// "<outputDir>/<pageId>-edited.wex" (the folder is made when missing; an earlier file of that
// name is replaced), with each descriptor of the format that `edited` holds (by file name) in
// place of the package's; other entries of `edited` are ignored, and a descriptor that the
// package lacks is not added. The build and template files are carried as they are; failing to
// read them is a warning to `reporter`. Returns the output file name (no folder). The file is
// written under a temporary name and renamed when complete: a failed write leaves none.
// Errors: "failed to create temp dir: ...", "failed to <reader>: ..." for the extraction
// ("failed to unzip: ...", "failed to untar: ..."), "failed to create wex: ...".
Result<std::string> repackWex(const PackageFormat& format,
                              const std::filesystem::path& sourcePackage,
                              const std::filesystem::path& outputDir, std::string_view pageId,
                              const ModifiedFiles& edited, CloneReporter& reporter);

}  // namespace wex
