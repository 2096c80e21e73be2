// Repacking of edited descriptors: the session's source package with the edited texts swapped
// in byte for byte, written to the session's "output" folder as "<pageId>-edited.wex".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wex {

// Version 1: "manifest.yml" replaced. Returns the output file name (no directory).
// Errors: "failed to create temp dir: ...", "failed to unzip: ...", "failed to create wex: ...".
Result<std::string> repackWex(const std::filesystem::path& sessionDir,
                              std::string_view editedManifest, std::string_view pageId);

// Version 2: "manifest.yml" and "package.yml" replaced.
// Errors as repackWex, with "failed to untar: ..." for the extraction.
Result<std::string> repackV2Wex(const std::filesystem::path& sessionDir,
                                std::string_view editedManifest, std::string_view editedPackage,
                                std::string_view pageId);

}  // namespace wex
