// The TAR package reader on arbitrary bytes, both ways: plain extraction, and the clone pipeline's
// extraction that leaves files as placeholders whose data the clones copy from the package. The
// second must agree with the first: the same result, the same files and folders, and for each
// placeholder the package holds the file's bytes where the extraction says.
#include <map>
#include <string>

#include "archive/package_archive.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "fuzz_extract.h"

namespace {

namespace fs = std::filesystem;

// Relative path -> file content, or "<dir>" for a folder (which the checks made searchable).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return tree;
  ::chmod(dir.c_str(), 0700);
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).native();
    if (it->is_directory()) {
      ::chmod(it->path().c_str(), 0700);
      tree[rel] = "<dir>";
    } else {
      ::chmod(it->path().c_str(), 0600);
      auto data = wex::readFile(it->path());
      wex::fuzz::check(static_cast<bool>(data), "extracted file cannot be read", rel);
      tree[rel] = *data;
    }
  }
  wex::fuzz::check(!ec, "extracted tree cannot be walked", ec.message());
  return tree;
}

wex::Status untarBothWays(const fs::path& package, const fs::path& dest) {
  using wex::fuzz::check;
  const wex::ExtractLimits limits = wex::defaultExtractLimits();
  const wex::Status plain = wex::untar(package, dest, limits);
  const auto plainTree = snapshot(dest);
  wex::removeAllQuietly(dest);

  auto carried = wex::untarCarrying(package, dest, limits, {"manifest.yml"});
  check(static_cast<bool>(carried) == static_cast<bool>(plain), "the two extractions disagree",
        plain ? carried.error().message() : plain.error().message());
  if (!plain) {
    check(carried.error().message() == plain.error().message(),
          "the two extractions fail differently",
          plain.error().message() + " | " + carried.error().message());
  }
  // What the carrying extraction left; the caller then checks its folder as it checks any
  // extraction's.
  const auto carryTree = snapshot(dest);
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
  return carried ? wex::Status{} : wex::Status(wex::fail(carried.error()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wex::fuzz::initExtraction();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return wex::fuzz::fuzzExtraction(&untarBothWays, data, size);
}
