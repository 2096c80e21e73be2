/*
 * Looks up embedded files by path relative to one folder. sub builds a tree from the program's
 * sorted file list, and since it strips the same prefix from each path, the order survives for the
 * binary searches in file and isDir. Folders have no entries of their own: one exists when some
 * path continues past its name and a slash.
 */
#include "web/embedded.h"

#include <algorithm>

namespace wex::web {

Result<EmbeddedTree> EmbeddedTree::sub(std::string_view dir) {
  std::string prefix(dir);
  prefix.push_back('/');
  EmbeddedTree tree;
  for (const EmbeddedFile& f : loadEmbeddedFiles()) {
    if (f.path.size() > prefix.size() && f.path.substr(0, prefix.size()) == prefix) {
      tree.files_.push_back({f.path.substr(prefix.size()), f.data});
    }
  }
  if (tree.files_.empty()) return fail("open " + std::string(dir) + ": file does not exist");
  return tree;
}

const EmbeddedFile* EmbeddedTree::file(std::string_view rel) const {
  // The result points into this tree's own list.
  auto it = std::lower_bound(files_.begin(), files_.end(), rel,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files_.end() || it->path != rel) return nullptr;
  return &*it;
}

bool EmbeddedTree::isDir(std::string_view rel) const {
  if (rel.empty()) return true;
  std::string prefix(rel);
  prefix.push_back('/');
  // If any path starts with "rel/", the first one not below that text does.
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path.substr(0, prefix.size()) == prefix;
}

std::vector<std::string> EmbeddedTree::list(std::string_view rel) const {
  std::string prefix(rel);
  if (!prefix.empty()) prefix.push_back('/');
  std::vector<std::string> names;
  for (const EmbeddedFile& f : files_) {
    if (f.path.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = f.path.substr(prefix.size());
    // A deeper path yields its first component with the slash: "a/b.js" lists as "a/".
    size_t slash = rest.find('/');
    std::string name(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
    if (names.empty() || names.back() != name) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace wex::web
