#include "clone/repack.h"

#include <system_error>

#include <fmt/format.h>

#include "archive/package_archive.h"
#include "base/files.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "descriptor/descriptor.h"

namespace wex {
namespace {

enum class PackageVersion { kZip, kTar };

Result<std::string> repack(const std::filesystem::path& sessionDir, PackageVersion version,
                           ModifiedFiles modifiedFiles, std::string_view pageId) {
  const bool zip = version == PackageVersion::kZip;
  const std::filesystem::path source = sessionDir / fmt::format("original_{}.wex", pageId);

  auto tempDir = TempDir::create(zip ? "wex-repack-" : "wex-repack-v2-");
  if (!tempDir) return fail(wrap("failed to create temp dir", tempDir.error()));
  const std::filesystem::path& dir = tempDir->path();
  if (zip) {
    if (auto st = unzip(source, dir); !st) return fail(wrap("failed to unzip", st.error()));
  } else {
    if (auto st = untar(source, dir); !st) return fail(wrap("failed to untar", st.error()));
  }

  const std::filesystem::path outputDir = sessionDir / "output";
  // A failure here is reported by the write below, which then cannot create its file.
  (void)makeDirectories(outputDir, 0755);

  std::string outputFilename = fmt::format("{}-edited.wex", pageId);
  if (auto st = processTemplateYamlFiles(dir, modifiedFiles); !st) {
    wex::printf("Warning: failed to process template YAML files: {}\n", st.error().message());
  }
  auto write = zip ? createWex : createTarWex;
  const std::filesystem::path outputPath = outputDir / outputFilename;
  // Written under a temporary name and renamed when complete: a cut package is never offered for
  // download or installation, and a failed write leaves no file.
  auto staged = StagedFile::create(outputPath);
  Status written = staged ? write(staged->path(), dir, modifiedFiles) : Status(fail(staged.error()));
  if (written) written = staged->commit();
  if (!written) return fail(wrap("failed to create wex", written.error()));
  return outputFilename;
}

}  // namespace

Result<std::string> repackWex(const std::filesystem::path& sessionDir,
                              std::string_view editedManifest, std::string_view pageId) {
  ModifiedFiles files{{"manifest.yml", std::string(editedManifest)}};
  return repack(sessionDir, PackageVersion::kZip, std::move(files), pageId);
}

Result<std::string> repackV2Wex(const std::filesystem::path& sessionDir,
                                std::string_view editedManifest, std::string_view editedPackage,
                                std::string_view pageId) {
  ModifiedFiles files{{"manifest.yml", std::string(editedManifest)},
                      {"package.yml", std::string(editedPackage)}};
  return repack(sessionDir, PackageVersion::kTar, std::move(files), pageId);
}

}  // namespace wex
