// The clone pipeline: one package file in, numbered clone packages out.
//
// A run extracts the source package once into a private temporary directory and, for every
// target, computes the replacement bytes of the entries that change (the descriptors of the
// package's format, the icon) from the unchanged extraction and writes a complete package through
// the format's clone writer. Progress and warnings go to the caller's CloneReporter. Runs keep
// their state in locals and their own directory, so several may run at once on different outputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/color.h"
#include "base/error.h"
#include "clone/reporter.h"

namespace wex {

inline constexpr std::string_view kDefaultNamePattern = " (Clone %d)";

// The settings of one cloning run.
// The most clones one run (or one sync) writes.
inline constexpr int64_t kMaxCloneCount = 999;

struct CloneConfig {
  int64_t Count = 1;               // clones processWex builds; callers clamp to 1..kMaxCloneCount
  Color IconColor = kOpaqueWhite;  // the colour of the digits drawn on the icon
  std::string NamePattern{kDefaultNamePattern};  // display-name suffix, one "%d"
  std::filesystem::path OutputDir = ".";         // must exist
};

// One clone to build.
struct RebuildTarget {
  int64_t CloneIndex = 1;
  std::string PageID;  // not interpreted; copied into the result
};

// One clone built.
struct RebuildResult {
  std::string PageID;
  std::string Filename;  // base name of the written file
  friend bool operator==(const RebuildResult&, const RebuildResult&) = default;
};

// Builds clones startIndex+1 .. startIndex+Count and returns their file names in order.
// Error: "clone number overflows" when the numbers do not fit; the errors of rebuildWexTargets.
Result<std::vector<std::string>> processWex(const std::string& inputFile, const CloneConfig& config,
                                            int64_t startIndex, CloneReporter& reporter);
// processWex with the standard reporter.
Result<std::vector<std::string>> processWex(const std::string& inputFile, const CloneConfig& config,
                                            int64_t startIndex);

// Builds exactly `targets`, in order, from a package of any format, and tells `reporter`.
//
// The package is extracted with each format in table order until one succeeds, each attempt in
// a folder of its own. Each clone is written under a temporary name and renamed when complete;
// the first error stops the run, and the clones written before it stay, unless the run was
// cancelled. Errors:
//   "failed to create temp dir: <reason>"
//   "failed to untar: <reason>" when no format extracts the package: the reason of the format
//       that recognises it (a ZIP that fails part-way gives the ZIP reader's reason)
//   "failed to read <descriptor>: <reason>", "package id not found" (from a package descriptor)
//   "failed to modify manifest: <reason>", "failed to modify package.yml: <reason>"
//   "not enough space for <n> clones: need <size>, <size> free"
//   "failed to create wex <file>: <reason>"
//   "cancelled after <n> of <total> clones" (kind Cancelled) when the reporter asks the run to
//       stop; the clones of this run are removed
Result<std::vector<RebuildResult>> rebuildWexTargets(const std::string& inputFile,
                                                     const CloneConfig& config,
                                                     const std::vector<RebuildTarget>& targets,
                                                     CloneReporter& reporter);
// rebuildWexTargets with the standard reporter.
Result<std::vector<RebuildResult>> rebuildWexTargets(const std::string& inputFile,
                                                     const CloneConfig& config,
                                                     const std::vector<RebuildTarget>& targets);

// "<base>-clone<N><ext>": the input's last path element without an "original_" prefix and
// without its extension, the clone number, and the extension as written (".wex" when none).
std::string deriveOutputFilename(std::string_view inputFile, int64_t cloneIndex);

}  // namespace wex
