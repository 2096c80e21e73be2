// The property both package readers must keep on any input: whatever the bytes, extraction
// returns (an error or success) without a sanitizer report, and writes only regular files and
// folders, all inside the destination. The destination sits a few levels below the scratch
// folder so that an entry escaping it shows up as an unexpected name there.
#pragma once

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/walk.h"
#include "base/error.h"
#include "base/files.h"
#include "fuzz_util.h"

namespace wex::fuzz {

using Extractor = Status (*)(const std::filesystem::path&, const std::filesystem::path&);

// Relative path -> file content, or "<dir>" for a folder (which the checks made searchable).
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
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
      auto data = readFile(it->path());
      check(static_cast<bool>(data), "extracted file cannot be read", rel);
      tree[rel] = *data;
    }
  }
  check(!ec, "extracted tree cannot be walked", ec.message());
  return tree;
}

// Two extractions of one package end alike: both succeed, or both fail with the same text.
// `what` names the pair in a violation.
inline void checkSameOutcome(const Status& first, const Status& second, const std::string& what) {
  if (static_cast<bool>(first) != static_cast<bool>(second)) {
    violated(what + ": one fails, the other not",
             first ? second.error().message() : first.error().message());
  }
  if (!first && !second && first.error().message() != second.error().message()) {
    violated(what + ": they fail differently",
             first.error().message() + " | " + second.error().message());
  }
}

// What walkTree visits below `dir` together with the `absent` files, one "path kind mode size"
// line per entry in walk order.
inline std::vector<std::string> walkLines(const std::filesystem::path& dir,
                                          const std::map<std::string, struct stat>& absent) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(dir)) return lines;
  Status walked = walkTree(dir, absent, [&](const TreeEntry& e) -> Status {
    const bool folder = S_ISDIR(e.st.st_mode);
    lines.push_back(e.relPath + (folder ? " d " : " f ") + std::to_string(e.st.st_mode & 07777) +
                    " " + std::to_string(folder ? 0 : e.st.st_size));
    return {};
  });
  check(static_cast<bool>(walked), "the extracted tree cannot be walked",
        walked ? "" : walked.error().message());
  return lines;
}

// The largest file an extraction may write here (RLIMIT_FSIZE).
inline constexpr rlim_t kMaxFileBytes = rlim_t{4} << 20;

inline void initExtraction() {
  limitFileSize(kMaxFileBytes);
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
