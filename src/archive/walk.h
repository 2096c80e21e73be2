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
#include <map>
#include <string>
#include <string_view>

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

// walkTree, visiting besides the paths on disk the files of `absent` (relative path -> the
// status the file would have, as a carrying extraction's placeholders kept in memory), each in
// its place in walk order. Requires: no path of `absent` is on disk, and their parent folders
// are.
Status walkTree(const std::filesystem::path& root, const std::map<std::string, struct stat>& absent,
                const TreeVisitor& visit);

// True when relative path `a` comes before `b` in walk order: component by component in byte
// order, a folder before its contents.
bool walksBefore(std::string_view a, std::string_view b);

}  // namespace wex
