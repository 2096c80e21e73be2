// The TAR package reader on arbitrary bytes, both ways: plain extraction, and the clone pipeline's
// extraction that leaves files as placeholders whose data the clones copy from the package. The
// second must agree with the first: the same result, the same files and folders, and for each
// placeholder the package holds the file's bytes where the extraction says. The second once more
// with its placeholders kept in memory: the same result, and the same walk.
#include <string>
#include <vector>

#include "archive/package_archive.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "fuzz_extract.h"

namespace {

namespace fs = std::filesystem;
wex::Status untarBothWays(const fs::path& package, const fs::path& dest) {
  using wex::fuzz::check;
  const wex::ExtractLimits limits = wex::defaultExtractLimits();
  const wex::Status plain = wex::untar(package, dest, limits);
  const auto plainTree = wex::fuzz::snapshot(dest);
  wex::removeAllQuietly(dest);

  auto carried = wex::untarCarrying(package, dest, limits, {"manifest.yml"});
  // Before the snapshot, which opens up every folder and file.
  const auto carriedWalk =
      carried ? wex::fuzz::walkLines(dest, wex::absentFiles(*carried)) : std::vector<std::string>{};
  const wex::Status carriedStatus =
      carried ? wex::Status{} : wex::Status(wex::fail(carried.error()));
  wex::fuzz::checkSameOutcome(plain, carriedStatus, "plain and carrying extraction");
  // What the carrying extraction left; the caller then checks its folder as it checks any
  // extraction's.
  const auto carryTree = wex::fuzz::snapshot(dest);
  auto packageBytes = wex::readFile(package);
  check(static_cast<bool>(packageBytes), "package cannot be read");
  check(carryTree.size() == plainTree.size(), "the two extractions left different trees");
  for (const auto& [path, content] : plainTree) {
    auto it = carryTree.find(path);
    check(it != carryTree.end(), "missing after the carrying extraction", path);
    const bool placeholder = carried && carried->contains(path);
    if (!placeholder && (carried || it->second == content)) {
      check(it->second == content, "a written file differs", path);
      continue;
    }
    check(it->second == std::string(content.size(), '\0'), "a placeholder holds data", path);
    if (placeholder) {
      const wex::TarCarriedData& data = carried->at(path);
      check(data.size == content.size() && data.dataOffset <= packageBytes->size() &&
                packageBytes->compare(data.dataOffset, data.size, content) == 0,
            "a placeholder's data in the package are not the file's", path);
    }
  }
  // With the placeholders kept in memory: the same result, and the walk with the absent files
  // sees what the walk of the placeholder files sees.
  wex::removeAllQuietly(dest);
  auto inMemory =
      wex::untarCarrying(package, dest, limits, {"manifest.yml"}, wex::Placeholders::kInMemory);
  wex::fuzz::checkSameOutcome(carriedStatus,
                              inMemory ? wex::Status{} : wex::Status(wex::fail(inMemory.error())),
                              "placeholders on disk and in memory");
  if (carried) {
    check(wex::fuzz::walkLines(dest, wex::absentFiles(*inMemory)) == carriedWalk,
          "placeholders in memory walk differently");
  }
  return carriedStatus;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wex::fuzz::initExtraction();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return wex::fuzz::fuzzExtraction(&untarBothWays, data, size);
}
