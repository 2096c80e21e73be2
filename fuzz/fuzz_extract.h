// The property both package readers must keep on any input: whatever the bytes, extraction
// returns (an error or success) without a sanitizer report, and writes only regular files and
// folders, all inside the destination. The destination sits a few levels below the scratch
// folder so that an entry escaping it shows up as an unexpected name there.
#pragma once

#include <csignal>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "fuzz_util.h"

namespace wex::fuzz {

using Extractor = Status (*)(const std::filesystem::path&, const std::filesystem::path&);

inline void initExtraction() {
  limitFileSize(rlim_t{4} << 20);
  removeTree(scratchDir() / "in");
}

inline int fuzzExtraction(Extractor extract, const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  const fs::path root = scratchDir() / "in";
  const fs::path nest = root / "a" / "b";
  const fs::path package = nest / "package.wex";
  const fs::path dest = nest / "out";
  fs::create_directories(nest);
  writeInput(package, data, size);

  (void)extract(package, dest);

  // Nothing beside the package and the destination, at every level up to the scratch root.
  for (const fs::path& level : {root, root / "a", nest}) {
    for (const auto& e : fs::directory_iterator(level)) {
      const fs::path name = e.path().filename();
      const bool expected = (level == root && name == "a") ||
                            (level == root / "a" && name == "b") ||
                            (level == nest && (name == "package.wex" || name == "out"));
      check(expected, "extraction wrote outside its destination", e.path().native());
    }
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dest, ec))) {
    check(fs::is_directory(fs::symlink_status(dest, ec)), "destination is not a folder");
    chmod(dest.c_str(), 0700);
    for (auto it = fs::recursive_directory_iterator(dest, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::file_status st = it->symlink_status(ec);
      check(fs::is_regular_file(st) || fs::is_directory(st),
            "extraction made something other than a file or folder", it->path().native());
      if (fs::is_directory(st)) chmod(it->path().c_str(), 0700);
    }
  }
  removeTree(root);
  return 0;
}

}  // namespace wex::fuzz
