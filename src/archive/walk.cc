#include "archive/walk.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace wex {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in `dir` (without "." and ".."), byte-wise ascending.
Result<std::vector<std::string>> listNames(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) return fail(systemError("open", dir.native(), errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(handle.get());
    if (ent == nullptr) {
      if (errno != 0) return fail(systemError("readdir", dir.native(), errno));
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  // std::string compares as unsigned bytes, which is the order the packages are written in.
  std::sort(names.begin(), names.end());
  return names;
}

struct Frame {
  std::string relDir;  // "" for the root
  std::vector<std::string> names;
  size_t next = 0;
};

// Folders that a package gives no read or search right for their owner (mode 000 or 0100) can
// still be walked by that owner: they are opened up while the walk runs and get their own modes
// back when it ends, deepest first. The visitor sees each folder's mode as it was.
class OpenedFolders {
 public:
  ~OpenedFolders() {
    for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) {
      (void)::chmod(it->first.c_str(), it->second);
    }
  }
  void letIn(const std::filesystem::path& dir, const struct stat& st) {
    constexpr mode_t kNeeded = S_IRUSR | S_IXUSR;
    if ((st.st_mode & kNeeded) == kNeeded || st.st_uid != ::geteuid()) return;
    const mode_t mode = st.st_mode & 07777;
    if (::chmod(dir.c_str(), mode | S_IRWXU) == 0) opened_.emplace_back(dir, mode);
  }

 private:
  std::vector<std::pair<std::filesystem::path, mode_t>> opened_;
};

}  // namespace

bool walksBefore(std::string_view a, std::string_view b) {
  // Byte order with "/" below every other byte: where one component ends before the other, the
  // shorter name comes first, as it does in a folder's sorted list.
  const auto key = [](char c) {
    return c == '/' ? 0 : static_cast<int>(static_cast<unsigned char>(c)) + 1;
  };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return key(x) < key(y); });
}

Status walkTree(const std::filesystem::path& root, const TreeVisitor& visit) {
  return walkTree(root, {}, visit);
}

Status walkTree(const std::filesystem::path& root, const std::map<std::string, struct stat>& absent,
                const TreeVisitor& visit) {
  std::vector<const std::pair<const std::string, struct stat>*> pending;
  pending.reserve(absent.size());
  for (const auto& file : absent) pending.push_back(&file);
  std::sort(pending.begin(), pending.end(),
            [](const auto* a, const auto* b) { return walksBefore(a->first, b->first); });
  size_t nextAbsent = 0;
  // Visits the absent files that come before `relPath` in walk order (all of them when null).
  auto visitAbsent = [&](const std::string* relPath) -> Status {
    for (; nextAbsent < pending.size(); ++nextAbsent) {
      const auto& [rel, st] = *pending[nextAbsent];
      if (relPath != nullptr && !walksBefore(rel, *relPath)) break;
      if (auto visited = visit(TreeEntry{rel, root / rel, st}); !visited) return visited;
    }
    return {};
  };
  // An explicit stack: a hostile package can nest directories deeply enough to matter.
  std::vector<Frame> stack;
  OpenedFolders opened;
  auto rootNames = listNames(root);
  if (!rootNames) return fail(rootNames.error());
  stack.push_back(Frame{"", std::move(*rootNames), 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      stack.pop_back();
      continue;
    }
    TreeEntry entry;
    const std::string& name = frame.names[frame.next++];
    entry.relPath = frame.relDir.empty() ? name : frame.relDir + "/" + name;
    entry.path = root / entry.relPath;
    if (::lstat(entry.path.c_str(), &entry.st) != 0) {
      return fail(systemError("lstat", entry.path.native(), errno));
    }
    if (S_ISDIR(entry.st.st_mode)) opened.letIn(entry.path, entry.st);
    if (auto st = visitAbsent(&entry.relPath); !st) return st;
    if (auto st = visit(entry); !st) return st;
    if (S_ISDIR(entry.st.st_mode)) {
      auto names = listNames(entry.path);
      if (!names) return fail(names.error());
      stack.push_back(Frame{std::move(entry.relPath), std::move(*names), 0});
    }
  }
  return visitAbsent(nullptr);
}

}  // namespace wex
