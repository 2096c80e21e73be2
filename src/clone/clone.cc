#include "clone/clone.h"

#include <algorithm>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "archive/package_format.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "descriptor/descriptor.h"
#include "icon/icon.h"

namespace wex {
namespace {

// An extraction folder this large is removed by a process of its own, so that the run (and the
// command line) need not wait the seconds it can take; smaller ones go at once.
constexpr uint64_t kDetachedRemovalBytes = uint64_t{256} << 20;

// The descriptors of the source package, read once per run, and their rewrite for one clone.
// A format with a package descriptor names the package there, and its manifest refers to it.
struct SourceDescriptors {
  std::string manifest;
  std::optional<std::string> package;
  std::string packageID;  // from the package descriptor

  // Reads every descriptor of `format` from `dir`. Errors: "failed to read <name>: <reason>",
  // "package id not found".
  static Result<SourceDescriptors> read(const PackageFormat& format,
                                        const std::filesystem::path& dir) {
    SourceDescriptors d;
    for (std::string_view name : format.descriptors()) {
      auto text = readDescriptorFile(dir / name);
      if (!text) return fail(wrap(fmt::format("failed to read {}", name), text.error()));
      (name == kManifestFile ? d.manifest : d.package.emplace()) = std::move(*text);
    }
    if (d.package) {
      d.packageID = extractPackageID(*d.package);
      if (d.packageID == "unknown.package") return fail("package id not found");
    }
    return d;
  }

  uint64_t bytes() const { return manifest.size() + (package ? package->size() : 0); }

  // Enters the clone's descriptors into `modifiedFiles`.
  Status rewrite(int64_t cloneIndex, std::string_view namePattern,
                 ModifiedFiles& modifiedFiles) const {
    if (!package) {
      auto m = modifyManifest(manifest, cloneIndex, namePattern);
      if (!m) return fail(wrap("failed to modify manifest", m.error()));
      modifiedFiles[std::string(kManifestFile)] = std::move(*m);
      return {};
    }
    auto pkg = modifyPackageManifest(*package, cloneIndex, namePattern);
    if (!pkg) return fail(wrap("failed to modify package.yml", pkg.error()));
    modifiedFiles[std::string(kPackageDescriptorFile)] = std::move(*pkg);
    auto m = modifyV2Manifest(manifest, packageID, cloneID(packageID, cloneIndex), cloneIndex);
    if (!m) return fail(wrap("failed to modify manifest", m.error()));
    modifiedFiles[std::string(kManifestFile)] = std::move(*m);
    return {};
  }
};

// What every clone of one package starts from, read once per run.
struct SourceFiles {
  SourceDescriptors descriptors;
  // The bytes one clone's replacement entries may hold in memory at most: its descriptors (which
  // a rewrite can lengthen), build and template files and marked icon.
  uint64_t perCloneBytes = 0;
  // Absent: the package has no readable icon, and clones carry none changed. An error: the icon
  // cannot be decoded, which every clone reports as a warning.
  std::optional<Result<IconMarker>> icon;
};

// The replacement entries of one clone, and the warnings met while making them (reported in
// clone order by the thread that writes the packages).
struct CloneEntries {
  Status status;
  ModifiedFiles modifiedFiles;
  std::vector<std::string> warnings;
};

// The entries of one clone that do not depend on the package format: the marked icon and the
// build and template files. Failures here only warn; the clone keeps the source bytes.
void addCommonEntries(const std::filesystem::path& extractDir, const SourceFiles& source,
                      int64_t cloneIndex, CloneEntries& entries) {
  if (source.icon) {
    auto icon = *source.icon ? (*source.icon)->mark(cloneIndex)
                             : Result<std::string>(fail(source.icon->error()));
    if (icon) {
      entries.modifiedFiles["icon.png"] = std::move(*icon);
    } else {
      entries.warnings.push_back("failed to modify icon: " + icon.error().message());
    }
  }
  if (auto st = processTemplateYamlFiles(extractDir, entries.modifiedFiles); !st) {
    entries.warnings.push_back("failed to process template YAML files: " + st.error().message());
  }
}

std::optional<Result<IconMarker>> readIcon(const std::filesystem::path& path, Color digitColor) {
  auto data = readFile(path, kMaxIconFileBytes);
  if (!data && data.error().kind() == ErrorKind::TooLarge) {
    // Refused, not missing: every clone keeps the source icon and says why.
    return Result<IconMarker>(fail(fmt::format(
        "icon.png is larger than {} MiB, the limit for icons", kMaxIconFileBytes >> 20)));
  }
  if (!data) return std::nullopt;
  return IconMarker::decode(*data, digitColor);
}

// Packages from this size on are written two at a time (see buildTargets).
constexpr uintmax_t kWriteAheadBytes = uintmax_t{8} << 20;

// The memory that the clones prepared ahead of the writer hold together stays within this,
// whatever the package holds; small packages are prepared one per processor.
constexpr uint64_t kLookaheadBudget = uint64_t{96} << 20;

// perCloneBytes of SourceFiles: twice the descriptors, the build and template files as they are,
// and an icon of at most its decoded size.
uint64_t perCloneBytes(const std::filesystem::path& dir, const SourceFiles& source) {
  uint64_t bytes = 2 * source.descriptors.bytes();
  for (std::string_view name : kTemplateYamlFiles) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(dir / name, ec);
    if (!ec) bytes += std::min<uint64_t>(size, kMaxDescriptorBytes);
  }
  if (source.icon && *source.icon) bytes += (*source.icon)->decodedBytes();
  return bytes;
}

// The clones are about as large as the source package (`packageSize`, absent when it cannot be
// told): check that the output folder has room for all of them before writing the first. A
// folder that cannot be asked is left to the writer, which reports it.
Status checkOutputSpace(std::optional<uint64_t> packageSize, const std::filesystem::path& outputDir,
                        size_t count) {
  if (!packageSize || count == 0) return {};
  auto free = availableBytes(outputDir);
  if (!free) return {};
  const uint64_t need = *packageSize > UINT64_MAX / count ? UINT64_MAX : *packageSize * count;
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

// The clones a run has written, removed again when the run is cancelled.
Error cancelRun(const CloneConfig& config, const std::vector<RebuildResult>& written,
                size_t total) {
  for (const RebuildResult& r : written) {
    std::error_code ec;
    std::filesystem::remove(config.OutputDir / r.Filename, ec);
  }
  return Error(ErrorKind::Cancelled,
               fmt::format("cancelled after {} of {} clones", written.size(), total));
}

// Builds every target from the extraction folder `extractDir`: the replacement entries of each
// clone (descriptor rewrites, icon marking, the costly part) are made on worker threads a few
// clones ahead, and each package is written while the one before it is, but they are reported
// and given their names in order, so the output, the reports and the first error are the same
// as when building one clone after the other.
Result<std::vector<RebuildResult>> buildTargets(
    const std::string& inputFile, const CloneConfig& config,
    const std::vector<RebuildTarget>& targets, const std::filesystem::path& extractDir,
    const SourceFiles& source, PackageCloneWriter& writer, CloneReporter& reporter) {
  auto prepare = [&](int64_t cloneIndex) {
    return [&, cloneIndex]() -> CloneEntries {
      CloneEntries entries;
      try {
        entries.status =
            source.descriptors.rewrite(cloneIndex, config.NamePattern, entries.modifiedFiles);
        if (entries.status) addCommonEntries(extractDir, source, cloneIndex, entries);
      } catch (const std::exception& e) {
        entries.status = fail(fmt::format("failed to prepare clone {}: {}", cloneIndex, e.what()));
      }
      return entries;
    };
  };
  std::error_code sizeError;
  const uintmax_t size = std::filesystem::file_size(inputFile, sizeError);
  const std::optional<uint64_t> packageSize =
      sizeError ? std::nullopt : std::optional<uint64_t>(size);
  if (auto st = checkOutputSpace(packageSize, config.OutputDir, targets.size()); !st)
    return fail(st.error());
  const size_t lookahead = static_cast<size_t>(
      std::clamp<uint64_t>(kLookaheadBudget / std::max<uint64_t>(source.perCloneBytes, 1), 1,
                           std::max(1u, std::thread::hardware_concurrency())));
  std::deque<std::future<CloneEntries>> pending;
  size_t next = 0;
  auto takeEntries = [&]() {
    while (next < targets.size() && pending.size() < lookahead) {
      pending.push_back(launch(prepare(targets[next++].CloneIndex)));
    }
    CloneEntries entries = pending.front().get();
    pending.pop_front();
    return entries;
  };
  auto outputPath = [&](const std::string& fileName) {
    return joinPath(config.OutputDir.native(), fileName);
  };
  // Written under a temporary name and renamed when complete, in order: a failed clone leaves
  // no file.
  auto write = [&writer](const std::string& outputFile,
                         const ModifiedFiles& modifiedFiles) -> Result<StagedFile> {
    auto staged = StagedFile::create(outputFile);
    if (!staged) return fail(staged.error());
    if (auto written = writer.writeClone(staged->path(), modifiedFiles); !written) {
      return fail(written.error());
    }
    return staged;
  };
  // Once the unchanged entries are laid out, the next clone's package is written on a thread of
  // its own while the current one is: on two cores two copies go at once. Its reports wait for
  // its turn. A layout that fails is left to the current clone's write, which reports it. Small
  // packages are written one after the other: their copies take less than handing them over.
  const bool writeAhead = packageSize && *packageSize >= kWriteAheadBytes;
  struct WrittenAhead {
    CloneEntries entries;
    std::optional<std::future<Result<StagedFile>>> file;  // absent when its entries failed
  };
  std::optional<WrittenAhead> ahead;

  std::vector<RebuildResult> results;
  results.reserve(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    std::string newFilename = deriveOutputFilename(inputFile, targets[i].CloneIndex);
    const std::string outputFile = outputPath(newFilename);
    reporter.generating(results.size(), targets.size(), outputFile);

    WrittenAhead current = ahead ? std::move(*ahead) : WrittenAhead{takeEntries(), std::nullopt};
    ahead.reset();
    CloneEntries& entries = current.entries;
    if (!entries.status) return fail(entries.status.error());
    for (const std::string& warning : entries.warnings) reporter.warning(warning);

    if (writeAhead && i + 1 < targets.size() && writer.layOut()) {
      WrittenAhead following{takeEntries(), std::nullopt};
      if (following.entries.status) {
        following.file = launch(
            [&write, file = outputPath(deriveOutputFilename(inputFile, targets[i + 1].CloneIndex)),
             modified = std::move(following.entries.modifiedFiles)]() {
              return write(file, modified);
            });
      }
      ahead.emplace(std::move(following));
    }
    Result<StagedFile> staged =
        current.file ? current.file->get() : write(outputFile, entries.modifiedFiles);
    Status written = staged ? staged->commit() : Status(fail(staged.error()));
    if (!written) {
      return fail(wrap(fmt::format("failed to create wex {}", outputFile), written.error()));
    }
    results.push_back(RebuildResult{targets[i].PageID, std::move(newFilename)});
    reporter.cloneWritten(results.size(), targets.size(), outputFile);
    if (reporter.cancelled()) return fail(cancelRun(config, results, targets.size()));
  }
  return results;
}

// The files of an extracted package that a run reads: every other one may stay a placeholder
// whose data the clones copy from the package.
std::set<std::string, std::less<>> filesTheRunReads() {
  std::set<std::string, std::less<>> files = {"icon.png"};
  for (const PackageFormat* format : packageFormats()) {
    files.insert(format->descriptors().begin(), format->descriptors().end());
  }
  files.insert(kTemplateYamlFiles.begin(), kTemplateYamlFiles.end());
  return files;
}

// The extraction of one run: the folder and writer of the format that extracted the package.
struct Extracted {
  const PackageFormat* format = nullptr;
  TempDir folder;
  std::unique_ptr<PackageCloneWriter> writer;
};

// Extracts `inputFile` with each format in table order, each attempt in a folder of its own,
// until one succeeds. The folders of failed attempts are kept in `failedAttempts` until the run
// returns.
Result<Extracted> extractForClones(const std::string& inputFile, size_t clones,
                                   CloneReporter& reporter, std::vector<TempDir>& failedAttempts) {
  std::vector<std::pair<const PackageFormat*, Error>> failures;
  for (const PackageFormat* format : packageFormats()) {
    auto tempDir = TempDir::create(format->taggedPrefix("wex-clone-"));
    if (!tempDir) return fail(wrap("failed to create temp dir", tempDir.error()));
    reporter.extracting(*format, inputFile, tempDir->path());
    auto writer = format->extractForClones(inputFile, tempDir->path(), defaultExtractLimits(),
                                           filesTheRunReads(), clones);
    if (writer) return Extracted{format, std::move(*tempDir), std::move(*writer)};
    failures.emplace_back(format, writer.error());
    failedAttempts.push_back(std::move(*tempDir));
  }
  // The reason worth reporting is the one of the format the package is written in.
  const PackageFormat* detected = &detectPackageFormat(inputFile);
  auto it = std::ranges::find(failures, detected, [](const auto& f) { return f.first; });
  return fail(wrap("failed to untar", (it != failures.end() ? it : failures.end() - 1)->second));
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

Result<std::vector<std::string>> processWex(const std::string& inputFile, const CloneConfig& config,
                                            int64_t startIndex, CloneReporter& reporter) {
  std::vector<RebuildTarget> targets;
  if (config.Count > 0) {
    if (startIndex > std::numeric_limits<int64_t>::max() - config.Count) {
      return fail("clone number overflows");
    }
    targets.reserve(static_cast<size_t>(config.Count));
    for (int64_t i = 1; i <= config.Count; ++i) targets.push_back({startIndex + i, ""});
  }
  auto results = rebuildWexTargets(inputFile, config, targets, reporter);
  if (!results) return fail(results.error());
  std::vector<std::string> names;
  names.reserve(results->size());
  for (auto& r : *results) names.push_back(std::move(r.Filename));
  return names;
}

Result<std::vector<std::string>> processWex(const std::string& inputFile, const CloneConfig& config,
                                            int64_t startIndex) {
  return processWex(inputFile, config, startIndex, standardCloneReporter());
}

Result<std::vector<RebuildResult>> rebuildWexTargets(const std::string& inputFile,
                                                     const CloneConfig& config,
                                                     const std::vector<RebuildTarget>& targets,
                                                     CloneReporter& reporter) {
  std::vector<TempDir> failedAttempts;
  auto extracted = extractForClones(inputFile, targets.size(), reporter, failedAttempts);
  if (!extracted) return fail(extracted.error());
  const std::filesystem::path& dir = extracted->folder.path();

  SourceFiles source;
  auto descriptors = SourceDescriptors::read(*extracted->format, dir);
  if (!descriptors) return fail(descriptors.error());
  source.descriptors = std::move(*descriptors);
  source.icon = readIcon(dir / "icon.png", config.IconColor);
  source.perCloneBytes = perCloneBytes(dir, source);
  if (reporter.cancelled()) return fail(cancelRun(config, {}, targets.size()));

  auto results =
      buildTargets(inputFile, config, targets, dir, source, *extracted->writer, reporter);
  if (extracted->writer->folderBytes() >= kDetachedRemovalBytes) {
    extracted->folder.removeDetached();
  }
  return results;
}

Result<std::vector<RebuildResult>> rebuildWexTargets(const std::string& inputFile,
                                                     const CloneConfig& config,
                                                     const std::vector<RebuildTarget>& targets) {
  return rebuildWexTargets(inputFile, config, targets, standardCloneReporter());
}

}  // namespace wex
