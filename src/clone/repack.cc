#include "clone/repack.h"

#include <fmt/format.h>

#include "base/temp_dir.h"
#include "descriptor/descriptor.h"

namespace wex {

Result<std::string> repackWex(const PackageFormat& format,
                              const std::filesystem::path& sourcePackage,
                              const std::filesystem::path& outputDir, std::string_view pageId,
                              const ModifiedFiles& edited, CloneReporter& reporter) {
  ModifiedFiles modifiedFiles;
  for (std::string_view name : format.descriptors()) {
    if (auto it = edited.find(name); it != edited.end()) modifiedFiles.insert(*it);
  }

  auto tempDir = TempDir::create(format.taggedPrefix("wex-repack-"));
  if (!tempDir) return fail(wrap("failed to create temp dir", tempDir.error()));
  const std::filesystem::path& dir = tempDir->path();
  if (auto st = format.extract(sourcePackage, dir, defaultExtractLimits()); !st) {
    return fail(wrap(fmt::format("failed to {}", format.readerName()), st.error()));
  }

  // A failure here is reported by the write below, which then cannot create its file.
  (void)makeDirectories(outputDir, 0755);

  std::string outputFilename = fmt::format("{}-edited.wex", pageId);
  if (auto st = processTemplateYamlFiles(dir, modifiedFiles); !st) {
    reporter.warning("failed to process template YAML files: " + st.error().message());
  }
  const std::filesystem::path outputPath = outputDir / outputFilename;
  // Written under a temporary name and renamed when complete: a cut package is never offered for
  // download or installation, and a failed write leaves no file.
  auto staged = StagedFile::create(outputPath);
  Status written = staged ? format.writePackage(staged->path(), dir, modifiedFiles)
                          : Status(fail(staged.error()));
  if (written) written = staged->commit();
  if (!written) return fail(wrap("failed to create wex", written.error()));
  return outputFilename;
}

}  // namespace wex
