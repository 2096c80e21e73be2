// Internal to the archive module: the placeholders of a carrying extraction, on disk or kept in
// memory.
//
// A placeholder is a file whose data a clone writer copies from the package; the extraction only
// sizes it. Kept in memory, it costs no file: the template that walks the folder visits it where
// the file would be, with the status the file would have had. A placeholder is kept in memory
// only when nothing is at its path; the first one of each folder and mode is written to disk, and
// the others of that folder and mode take its status (their own size, their creation moments
// apart). Before the extraction makes anything at or below the path of a kept placeholder, it is
// written to disk, so that every later entry meets exactly what it would have met.
//
// Not thread-safe: the thread that extracts uses it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "archive/package_archive.h"
#include "base/error.h"

namespace wex {

class PlaceholderFiles {
 public:
  PlaceholderFiles(Placeholders where, std::string base) : where_(where), base_(std::move(base)) {}

  // Makes the placeholder of `size` bytes at `path` (cleaned, below the destination `base`, its
  // parent folder made, materialize called for it) with the permission bits `perm` for a new file.
  // Errors: "open <path>: <reason>" (with `openFailed` set when given), "truncate <path>:
  // <reason>".
  Status make(const std::string& path, mode_t perm, uint64_t size, bool* openFailed = nullptr);

  // Writes to disk every kept placeholder at `path` or at one of its parent folders: the
  // extraction is about to make something there. Errors: as make.
  Status materialize(const std::string& path);

  // The placeholders still kept in memory, by path relative to the destination, with the status
  // their files would have.
  std::map<std::string, struct stat> takeKept();

 private:
  struct Kept {
    mode_t perm = 0;
    struct stat st {};
  };
  Status writeToDisk(const std::string& path, mode_t perm, uint64_t size, struct stat* st,
                     bool* openFailed = nullptr);

  const Placeholders where_;
  const std::string base_;
  std::map<std::string, Kept> kept_;  // by full path
  // The status of the first placeholder of each folder and mode, written to disk.
  std::map<std::pair<std::string, mode_t>, struct stat> models_;
};

}  // namespace wex
