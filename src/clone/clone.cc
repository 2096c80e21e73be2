#include "clone/clone.h"

#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "archive/package_archive.h"
#include "base/files.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "descriptor/descriptor.h"
#include "icon/icon.h"

namespace wex {
namespace {

using WriterFn = Status (*)(const std::filesystem::path&, const std::filesystem::path&,
                            const ModifiedFiles&);

// Replacement bytes of the entries every clone of one package shares: what stays the same from
// clone to clone is read once per run.
struct SourceFiles {
  std::string manifest;
  std::optional<std::string> icon;  // absent: the package has no readable icon
};

// The entries of one clone that do not depend on the package version: the marked icon and the
// build and template files. Failures here only warn; the clone keeps the source bytes.
void addCommonEntries(const std::filesystem::path& extractDir, const SourceFiles& source,
                      const CloneConfig& config, int64_t cloneIndex, ModifiedFiles& modifiedFiles) {
  if (source.icon) {
    auto icon = modifyIcon(*source.icon, cloneIndex, config.IconColor);
    if (icon) {
      modifiedFiles["icon.png"] = std::move(*icon);
    } else {
      wex::printf("Warning: failed to modify icon: {}\n", icon.error().message());
    }
  }
  if (auto st = processTemplateYamlFiles(extractDir, modifiedFiles); !st) {
    wex::printf("Warning: failed to process template YAML files: {}\n", st.error().message());
  }
}

std::optional<std::string> readOptional(const std::filesystem::path& path) {
  auto data = readFile(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// Builds every target with `makeEntries` (the version-specific descriptor rewrite) and `writer`.
template <class MakeEntries>
Result<std::vector<RebuildResult>> buildTargets(const std::string& inputFile,
                                                const CloneConfig& config,
                                                const std::vector<RebuildTarget>& targets,
                                                const std::filesystem::path& extractDir,
                                                const SourceFiles& source, WriterFn writer,
                                                MakeEntries makeEntries) {
  std::vector<RebuildResult> results;
  results.reserve(targets.size());
  for (const RebuildTarget& target : targets) {
    std::string newFilename = deriveOutputFilename(inputFile, target.CloneIndex);
    std::string outputFile = joinPath(config.OutputDir.native(), newFilename);
    wex::printf("Generating {}...\n", outputFile);

    ModifiedFiles modifiedFiles;
    if (auto st = makeEntries(target.CloneIndex, modifiedFiles); !st) return fail(st.error());
    addCommonEntries(extractDir, source, config, target.CloneIndex, modifiedFiles);

    if (auto st = writer(outputFile, extractDir, modifiedFiles); !st) {
      return fail(wrap(fmt::format("failed to create wex {}", outputFile), st.error()));
    }
    results.push_back(RebuildResult{target.PageID, std::move(newFilename)});
  }
  return results;
}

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

Result<std::vector<std::string>> processWex(const std::string& inputFile,
                                            const CloneConfig& config, int64_t startIndex) {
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

  if (!unzip(inputFile, tempDir->path())) {
    // Not a complete ZIP: the package is taken to be version 2. The failed attempt's directory
    // stays until the version 2 run has returned.
    return rebuildV2WexTargets(inputFile, config, targets);
  }
  const std::filesystem::path& dir = tempDir->path();

  SourceFiles source;
  auto manifest = readFile(dir / "manifest.yml");
  if (!manifest) return fail(wrap("failed to read manifest.yml", manifest.error()));
  source.manifest = std::move(*manifest);
  source.icon = readOptional(dir / "icon.png");

  return buildTargets(inputFile, config, targets, dir, source, createWex,
                      [&](int64_t cloneIndex, ModifiedFiles& modifiedFiles) -> Status {
                        auto m = modifyManifest(source.manifest, cloneIndex, config.NamePattern);
                        if (!m) return fail(wrap("failed to modify manifest", m.error()));
                        modifiedFiles["manifest.yml"] = std::move(*m);
                        return {};
                      });
}

Result<std::vector<RebuildResult>> rebuildV2WexTargets(const std::string& inputFile,
                                                       const CloneConfig& config,
                                                       const std::vector<RebuildTarget>& targets) {
  auto tempDir = TempDir::create("wex-clone-v2-");
  if (!tempDir) return fail(wrap("failed to create temp dir", tempDir.error()));
  wex::printf("Extracting v2 {} to {}\n", inputFile, tempDir->path().native());
  const std::filesystem::path& dir = tempDir->path();

  if (auto st = untar(inputFile, dir); !st) return fail(wrap("failed to untar", st.error()));
  auto packageContent = readFile(dir / "package.yml");
  if (!packageContent) return fail(wrap("failed to read package.yml", packageContent.error()));
  SourceFiles source;
  auto manifest = readFile(dir / "manifest.yml");
  if (!manifest) return fail(wrap("failed to read manifest.yml", manifest.error()));
  source.manifest = std::move(*manifest);

  const std::string oldPkg = extractPackageID(*packageContent);
  if (oldPkg == "unknown.package") return fail("package id not found");
  source.icon = readOptional(dir / "icon.png");

  return buildTargets(
      inputFile, config, targets, dir, source, createTarWex,
      [&](int64_t cloneIndex, ModifiedFiles& modifiedFiles) -> Status {
        auto pkg = modifyPackageManifest(*packageContent, cloneIndex, config.NamePattern);
        if (!pkg) return fail(wrap("failed to modify package.yml", pkg.error()));
        modifiedFiles["package.yml"] = std::move(*pkg);
        auto m = modifyV2Manifest(source.manifest, oldPkg, cloneID(oldPkg, cloneIndex), cloneIndex);
        if (!m) return fail(wrap("failed to modify manifest", m.error()));
        modifiedFiles["manifest.yml"] = std::move(*m);
        return {};
      });
}

}  // namespace wex
