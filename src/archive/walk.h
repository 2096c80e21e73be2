// The directory walk shared by the package writers.
//
// Order: depth-first; the entries of each directory in byte-wise ascending order of their names;
// a directory before its contents. Symbolic links below the root are reported as what they are
// (lstat) and never followed; the root itself is opened even when it is a symbolic link to a
// directory. Example: assets, assets/a.png, icon.png, manifest.yml, package.yml.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace wex {

// One visited path below the walk's root.
struct TreeEntry {
  std::string relPath;         // "/"-separated, relative to the root, never "." or empty
  std::filesystem::path path;  // the root joined with relPath
  struct stat st {};           // lstat of `path`
};

using TreeVisitor = std::function<Status(const TreeEntry&)>;

// A folder that its owner may not read or search (mode 000, as a package may give it) is opened
// up for its owner while the walk runs and gets its mode back at the end; `st` shows the mode it
// had.
// Visits every path below `root` in walk order; the root itself is not visited. Stops at the
// first error, the walk's own or one returned by `visit`, and returns it.
// Walk errors: "open <dir>: <reason>", "readdir <dir>: <reason>", "lstat <path>: <reason>".
Status walkTree(const std::filesystem::path& root, const TreeVisitor& visit);

}  // namespace wex
