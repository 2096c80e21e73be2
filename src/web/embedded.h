// Files compiled into the program: the page ("templates/index.html") and the code editor's files
// ("static/vs/..."). Read-only data that lives as long as the process; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wex::web {

struct EmbeddedFile {
  std::string_view path;  // "/"-separated, relative to the embedded root
  std::string_view data;
};

// Every embedded file, sorted by path (defined in the generated source).
std::vector<EmbeddedFile> loadEmbeddedFiles();

// The files below one folder of the embedded root, addressed relative to that folder. Folders
// exist only as the leading parts of file paths.
class EmbeddedTree {
 public:
  // The sub-tree at `dir` ("static"). Error when no embedded file lies below it.
  static Result<EmbeddedTree> sub(std::string_view dir);

  // The file at the relative path `rel` ("vs/loader.js"), or null.
  const EmbeddedFile* file(std::string_view rel) const;
  // True for "" (the tree's root) and every folder that holds a file.
  bool isDir(std::string_view rel) const;
  // Names of the entries directly in folder `rel`, in byte order; folders end with "/".
  std::vector<std::string> list(std::string_view rel) const;

 private:
  std::vector<EmbeddedFile> files_;  // paths relative to the tree, sorted
};

}  // namespace wex::web
