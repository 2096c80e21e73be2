#include "clone/clone.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "archive/package_archive.h"
#include "archive/tar_package_template.h"
#include "archive/zip_package_template.h"
#include "base/files.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "descriptor/descriptor.h"
#include "icon/icon.h"

namespace wex {
namespace {

// An extraction folder this large is removed by a process of its own, so that the run (and the
// command line) need not wait the seconds it can take; smaller ones go at once.
constexpr uint64_t kDetachedRemovalBytes = uint64_t{256} << 20;

// What every clone of one package starts from, read once per run.
struct SourceFiles {
  std::string manifest;
  // The bytes one clone's replacement entries may hold in memory at most: its descriptors (which
  // a rewrite can lengthen), build and template files and marked icon.
  uint64_t perCloneBytes = 0;
  // Absent: the package has no readable icon, and clones carry none changed. An error: the icon
  // cannot be decoded, which every clone reports as a warning.
  std::optional<Result<IconMarker>> icon;
};

// The replacement entries of one clone, and the warnings met while making them (printed in
// clone order by the thread that writes the packages).
struct CloneEntries {
  Status status;
  ModifiedFiles modifiedFiles;
  std::string warnings;
};

// The entries of one clone that do not depend on the package version: the marked icon and the
// build and template files. Failures here only warn; the clone keeps the source bytes.
void addCommonEntries(const std::filesystem::path& extractDir, const SourceFiles& source,
                      int64_t cloneIndex, CloneEntries& entries) {
  if (source.icon) {
    auto icon = *source.icon ? (*source.icon)->mark(cloneIndex)
                             : Result<std::string>(fail(source.icon->error()));
    if (icon) {
      entries.modifiedFiles["icon.png"] = std::move(*icon);
    } else {
      entries.warnings +=
          fmt::format("Warning: failed to modify icon: {}\n", icon.error().message());
    }
  }
  if (auto st = processTemplateYamlFiles(extractDir, entries.modifiedFiles); !st) {
    entries.warnings +=
        fmt::format("Warning: failed to process template YAML files: {}\n", st.error().message());
  }
}

std::optional<Result<IconMarker>> readIcon(const std::filesystem::path& path) {
  auto data = readFile(path, kMaxIconFileBytes);
  if (!data && data.error().sysErrno() == EFBIG) {
    // Refused, not missing: every clone keeps the source icon and says why.
    return Result<IconMarker>(fail(fmt::format(
        "icon.png is larger than {} MiB, the limit for icons", kMaxIconFileBytes >> 20)));
  }
  if (!data) return std::nullopt;
  return IconMarker::decode(*data);
}

// The memory that the clones prepared ahead of the writer hold together stays within this,
// whatever the package holds; small packages are prepared one per processor.
constexpr uint64_t kLookaheadBudget = uint64_t{96} << 20;

// perCloneBytes of SourceFiles: twice the descriptors, the build and template files as they are,
// and an icon of at most its decoded size.
uint64_t perCloneBytes(const std::filesystem::path& dir, const SourceFiles& source,
                       uint64_t descriptorBytes) {
  uint64_t bytes = 2 * descriptorBytes;
  for (std::string_view name : kTemplateYamlFiles) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(dir / name, ec);
    if (!ec) bytes += std::min<uint64_t>(size, kMaxDescriptorBytes);
  }
  if (source.icon && *source.icon) bytes += (*source.icon)->decodedBytes();
  return bytes;
}

// The clones are about as large as the source package: check that the output folder has room
// for all of them before writing the first. A folder that cannot be asked is left to the writer,
// which reports it.
Status checkOutputSpace(const std::string& inputFile, const std::filesystem::path& outputDir,
                        size_t count) {
  std::error_code ec;
  const uintmax_t packageSize = std::filesystem::file_size(inputFile, ec);
  if (ec || count == 0) return {};
  auto free = availableBytes(outputDir);
  if (!free) return {};
  const uint64_t need = packageSize > UINT64_MAX / count ? UINT64_MAX : packageSize * count;
  if (need <= *free) return {};
  return fail(fmt::format("not enough space for {} clone{}: need {}, {} free", count,
                          count == 1 ? "" : "s", formatBytes(need), formatBytes(*free)));
}

// Runs `fn` on a thread of its own, or later on the caller's when no thread can be started.
template <class Fn>
std::future<std::invoke_result_t<Fn>> launch(Fn fn) {
  try {
    return std::async(std::launch::async, fn);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, fn);
  }
}

// Builds every target with `makeEntries(cloneIndex, modifiedFiles)` (the version-specific
// descriptor rewrite) and `writePackage(outputFile, modifiedFiles)`.
//
// The entries of the next few clones (descriptor rewrites and icon marking, the costly part) are
// made on worker threads while this thread writes the packages in order, so the output, the
// progress lines and the first error are the same as when building one clone after the other.
template <class MakeEntries, class WritePackage>
Result<std::vector<RebuildResult>> buildTargets(
    const std::string& inputFile, const CloneConfig& config,
    const std::vector<RebuildTarget>& targets, const std::filesystem::path& extractDir,
    const SourceFiles& source, WritePackage writePackage, MakeEntries makeEntries) {
  auto prepare = [&](int64_t cloneIndex) {
    return [&, cloneIndex]() -> CloneEntries {
      CloneEntries entries;
      try {
        entries.status = makeEntries(cloneIndex, entries.modifiedFiles);
        if (entries.status) addCommonEntries(extractDir, source, cloneIndex, entries);
      } catch (const std::exception& e) {
        entries.status = fail(fmt::format("failed to prepare clone {}: {}", cloneIndex, e.what()));
      }
      return entries;
    };
  };
  if (auto st = checkOutputSpace(inputFile, config.OutputDir, targets.size()); !st)
    return fail(st.error());
  const size_t lookahead = static_cast<size_t>(
      std::clamp<uint64_t>(kLookaheadBudget / std::max<uint64_t>(source.perCloneBytes, 1), 1,
                           std::max(1u, std::thread::hardware_concurrency())));
  std::deque<std::future<CloneEntries>> pending;
  size_t next = 0;

  std::vector<RebuildResult> results;
  results.reserve(targets.size());
  for (const RebuildTarget& target : targets) {
    while (next < targets.size() && pending.size() < lookahead) {
      pending.push_back(launch(prepare(targets[next++].CloneIndex)));
    }
    std::string newFilename = deriveOutputFilename(inputFile, target.CloneIndex);
    std::string outputFile = joinPath(config.OutputDir.native(), newFilename);
    wex::printf("Generating {}...\n", outputFile);

    CloneEntries entries = pending.front().get();
    pending.pop_front();
    if (!entries.status) return fail(entries.status.error());
    if (!entries.warnings.empty()) printOut(entries.warnings);

    // Written under a temporary name and renamed when complete: a failed clone leaves no file.
    auto staged = StagedFile::create(outputFile);
    Status written = staged ? writePackage(staged->path().native(), entries.modifiedFiles)
                            : Status(fail(staged.error()));
    if (written) written = staged->commit();
    if (!written) {
      return fail(wrap(fmt::format("failed to create wex {}", outputFile), written.error()));
    }
    results.push_back(RebuildResult{target.PageID, std::move(newFilename)});
  }
  return results;
}

// The files of an extracted package that a run reads: every other one may stay a placeholder
// whose data the clones copy from the package.
std::set<std::string, std::less<>> filesTheRunReads() {
  std::set<std::string, std::less<>> files = {"manifest.yml", "package.yml", "icon.png"};
  files.insert(kTemplateYamlFiles.begin(), kTemplateYamlFiles.end());
  return files;
}

// rebuildV2WexTargets; `zipError` is the reason of a failed ZIP attempt on a file that is a ZIP.
Result<std::vector<RebuildResult>> rebuildV2(const std::string& inputFile,
                                             const CloneConfig& config,
                                             const std::vector<RebuildTarget>& targets,
                                             const Error* zipError);

}  // namespace

std::string deriveOutputFilename(std::string_view inputFile, int64_t cloneIndex) {
  std::string ext;
  for (size_t i = inputFile.size(); i > 0; --i) {
    char c = inputFile[i - 1];
    if (c == '/') break;
    if (c == '.') {
      ext = std::string(inputFile.substr(i - 1));
      break;
    }
  }
  std::string name = baseName(inputFile);
  constexpr std::string_view kOriginalPrefix = "original_";
  if (name.starts_with(kOriginalPrefix)) name.erase(0, kOriginalPrefix.size());
  if (!ext.empty() && name.ends_with(ext)) name.erase(name.size() - ext.size());
  if (ext.empty()) ext = ".wex";
  return fmt::format("{}-clone{}{}", name, cloneIndex, ext);
}

Result<std::vector<std::string>> processWex(const std::string& inputFile, const CloneConfig& config,
                                            int64_t startIndex) {
  std::vector<RebuildTarget> targets;
  if (config.Count > 0) {
    if (startIndex > std::numeric_limits<int64_t>::max() - config.Count) {
      return fail("clone number overflows");
    }
    targets.reserve(static_cast<size_t>(config.Count));
    for (int64_t i = 1; i <= config.Count; ++i) targets.push_back({startIndex + i, ""});
  }
  auto results = rebuildWexTargets(inputFile, config, targets);
  if (!results) return fail(results.error());
  std::vector<std::string> names;
  names.reserve(results->size());
  for (auto& r : *results) names.push_back(std::move(r.Filename));
  return names;
}

Result<std::vector<RebuildResult>> rebuildWexTargets(const std::string& inputFile,
                                                     const CloneConfig& config,
                                                     const std::vector<RebuildTarget>& targets) {
  auto tempDir = TempDir::create("wex-clone-");
  if (!tempDir) return fail(wrap("failed to create temp dir", tempDir.error()));
  wex::printf("Extracting {} to {}\n", inputFile, tempDir->path().native());

  // The clones copy the deflated entries' compressed data from the package itself, so only the
  // files this run reads are written out; the others are checked and left as placeholders.
  UnzipOptions carry{.carryDeflated = true, .writtenInFull = filesTheRunReads()};
  UnzipOutcome zipped = unzipPackage(inputFile, tempDir->path(), defaultExtractLimits(), carry);
  if (!zipped.status) {
    // Not a complete ZIP: the package is taken to be version 2. The failed attempt's directory
    // stays until the version 2 run has returned. When the file is a ZIP, the ZIP reader's
    // reason is the one to report if the TAR reader fails too.
    return rebuildV2(inputFile, config, targets, zipped.isZip ? &zipped.status.error() : nullptr);
  }
  const std::filesystem::path& dir = tempDir->path();

  SourceFiles source;
  auto manifest = readDescriptorFile(dir / "manifest.yml");
  if (!manifest) return fail(wrap("failed to read manifest.yml", manifest.error()));
  source.manifest = std::move(*manifest);
  source.icon = readIcon(dir / "icon.png");
  source.perCloneBytes = perCloneBytes(dir, source, source.manifest.size());

  // Every clone shares the unchanged entries: they are laid out once, when the first clone is
  // written (a failure there is that clone's), and copied into each clone.
  std::optional<ZipPackageTemplate> zipTemplate;
  auto writePackage = [&](const std::string& outputFile,
                          const ModifiedFiles& modifiedFiles) -> Status {
    if (!zipTemplate) {
      auto built = ZipPackageTemplate::build(dir, inputFile, zipped.carried);
      if (!built) return fail(built.error());
      zipTemplate.emplace(std::move(*built));
    }
    return zipTemplate->createWex(outputFile, modifiedFiles);
  };
  auto results = buildTargets(inputFile, config, targets, dir, source, writePackage,
                              [&](int64_t cloneIndex, ModifiedFiles& modifiedFiles) -> Status {
                                auto m =
                                    modifyManifest(source.manifest, cloneIndex, config.NamePattern);
                                if (!m) return fail(wrap("failed to modify manifest", m.error()));
                                modifiedFiles["manifest.yml"] = std::move(*m);
                                return {};
                              });
  if (zipTemplate && zipTemplate->folderBytes() >= kDetachedRemovalBytes) {
    tempDir->removeDetached();
  }
  return results;
}

Result<std::vector<RebuildResult>> rebuildV2WexTargets(const std::string& inputFile,
                                                       const CloneConfig& config,
                                                       const std::vector<RebuildTarget>& targets) {
  return rebuildV2(inputFile, config, targets, nullptr);
}

namespace {

Result<std::vector<RebuildResult>> rebuildV2(const std::string& inputFile,
                                             const CloneConfig& config,
                                             const std::vector<RebuildTarget>& targets,
                                             const Error* zipError) {
  auto tempDir = TempDir::create("wex-clone-v2-");
  if (!tempDir) return fail(wrap("failed to create temp dir", tempDir.error()));
  wex::printf("Extracting v2 {} to {}\n", inputFile, tempDir->path().native());
  const std::filesystem::path& dir = tempDir->path();

  // As for version 1, the files the run does not read are left as placeholders: the clones copy
  // their data from the package, where they lie uncompressed.
  auto carried = untarCarrying(inputFile, dir, defaultExtractLimits(), filesTheRunReads());
  if (!carried) {
    return fail(wrap("failed to untar", zipError != nullptr ? *zipError : carried.error()));
  }
  auto packageContent = readDescriptorFile(dir / "package.yml");
  if (!packageContent) return fail(wrap("failed to read package.yml", packageContent.error()));
  SourceFiles source;
  auto manifest = readDescriptorFile(dir / "manifest.yml");
  if (!manifest) return fail(wrap("failed to read manifest.yml", manifest.error()));
  source.manifest = std::move(*manifest);

  const std::string oldPkg = extractPackageID(*packageContent);
  if (oldPkg == "unknown.package") return fail("package id not found");
  source.icon = readIcon(dir / "icon.png");
  source.perCloneBytes =
      perCloneBytes(dir, source, source.manifest.size() + packageContent->size());

  // As for version 1: the unchanged entries laid out once, when the first clone is written.
  std::optional<TarPackageTemplate> tarTemplate;
  auto writePackage = [&](const std::string& outputFile,
                          const ModifiedFiles& modifiedFiles) -> Status {
    if (!tarTemplate) {
      auto built = TarPackageTemplate::build(dir, inputFile, *carried);
      if (!built) return fail(built.error());
      tarTemplate.emplace(std::move(*built));
    }
    return tarTemplate->createTarWex(outputFile, modifiedFiles);
  };
  auto results = buildTargets(
      inputFile, config, targets, dir, source, writePackage,
      [&](int64_t cloneIndex, ModifiedFiles& modifiedFiles) -> Status {
        auto pkg = modifyPackageManifest(*packageContent, cloneIndex, config.NamePattern);
        if (!pkg) return fail(wrap("failed to modify package.yml", pkg.error()));
        modifiedFiles["package.yml"] = std::move(*pkg);
        auto m = modifyV2Manifest(source.manifest, oldPkg, cloneID(oldPkg, cloneIndex), cloneIndex);
        if (!m) return fail(wrap("failed to modify manifest", m.error()));
        modifiedFiles["manifest.yml"] = std::move(*m);
        return {};
      });
  if (tarTemplate && tarTemplate->folderBytes() >= kDetachedRemovalBytes) {
    tempDir->removeDetached();
  }
  return results;
}

}  // namespace

}  // namespace wex
