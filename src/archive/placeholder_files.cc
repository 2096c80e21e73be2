/*
 * Gives each placeholder either a real, sized file or just a remembered status. In memory mode
 * make looks in models_ for a status to borrow and falls back to writeToDisk; materialize moves
 * entries from kept_ to disk. takeKept hands over what is left and empties kept_, so it belongs
 * after the last make and materialize.
 */
#include "archive/placeholder_files.h"

#include <cerrno>

#include "archive/archive_io.h"
#include "base/files.h"

namespace wex {

Status PlaceholderFiles::writeToDisk(const std::string& path, mode_t perm, uint64_t size,
                                     struct stat* st, bool* openFailed) {
  auto out = createOutputFile(path, perm);
  if (!out) {
    if (openFailed != nullptr) *openFailed = true;
    return fail(out.error());
  }
  if (auto sized = sizePlaceholder(out->get(), path, size); !sized) return sized;
  if (st != nullptr && ::fstat(out->get(), st) != 0) {
    return fail(systemError("stat", path, errno));
  }
  return out->close();
}

Status PlaceholderFiles::make(const std::string& path, mode_t perm, uint64_t size,
                              bool* openFailed) {
  const std::string parent = joinPath(path, "..");
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as present and goes to disk,
  // as does an lstat failure other than ENOENT.
  if (where_ == Placeholders::kInMemory && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto model = models_.find({parent, perm}); model != models_.end()) {
      Kept kept{perm, model->second};
      kept.st.st_size = static_cast<off_t>(size);
      kept.st.st_blocks = 0;
      kept_[path] = kept;
      return {};
    }
    // The first of its folder and mode: on disk, and the model of the next ones.
    if (auto made = writeToDisk(path, perm, size, &st, openFailed); !made) return made;
    // Recorded after the write succeeded, so a failed first placeholder leaves no model behind.
    models_[{parent, perm}] = st;
    return {};
  }
  return writeToDisk(path, perm, size, nullptr, openFailed);
}

Status PlaceholderFiles::materialize(const std::string& path) {
  if (kept_.empty()) return {};
  // The path itself and each parent folder up to the destination.
  for (std::string at = path; at != base_ && at != "/" && at != "."; at = joinPath(at, "..")) {
    auto it = kept_.find(at);
    if (it == kept_.end()) continue;
    // A copy, because the erase below invalidates the iterator.
    const Kept kept = it->second;
    kept_.erase(it);
    if (auto made = writeToDisk(at, kept.perm, static_cast<uint64_t>(kept.st.st_size), nullptr);
        !made) {
      return made;
    }
  }
  return {};
}

std::map<std::string, struct stat> PlaceholderFiles::takeKept() {
  std::map<std::string, struct stat> out;
  for (auto& [path, kept] : kept_) out.emplace(relativeTo(base_, path), kept.st);
  kept_.clear();
  return out;
}

}  // namespace wex
