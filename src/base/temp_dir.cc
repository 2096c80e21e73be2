#include "base/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/random.h"

namespace wex {
namespace {

// The directories owned by TempDir objects, for removeAllTempDirs().
struct Registry {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
  bool closed = false;  // removeAllTempDirs() ran: the process is ending
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: usable until the process ends
  return *r;
}

void registerDir(const std::filesystem::path& path) {
  if (path.empty()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // A folder or file made while the process is being torn down (its maker may have waited for
  // the lock while everything else was removed) goes at once.
  if (r.closed) {
    removeAllQuietly(path);
    return;
  }
  r.paths.insert(path);
}

void unregisterDir(const std::filesystem::path& path) noexcept {
  if (path.empty()) return;
  Registry& r = registry();
  try {
    std::lock_guard lock(r.mutex);
    r.paths.erase(path);
  } catch (...) {
    // a failed lock leaves a stale entry: removing a missing directory later is harmless
  }
}

}  // namespace

void removeAllTempDirs() noexcept {
  Registry& r = registry();
  try {
    std::lock_guard lock(r.mutex);
    for (const auto& path : r.paths) removeAllQuietly(path);
    r.paths.clear();
    r.closed = true;
  } catch (...) {
    // nothing more can be done while the process is ending
  }
}

TempDir::TempDir(std::filesystem::path path) : path_(std::move(path)) { registerDir(path_); }

std::filesystem::path systemTempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

Result<std::filesystem::path> makeTempDir(std::string_view prefix) {
  const std::filesystem::path base = systemTempDir();
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name(prefix);
    name += std::to_string(randomUint64() % 10000000000ULL);
    std::filesystem::path path = base / name;
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return fail(systemError("mkdir", path.native(), errno));
  }
  return fail(systemError("mkdir", (base / std::string(prefix)).native(), EEXIST));
}

Status removeTree(const std::filesystem::path& path) {
  // Iterative, holding no descriptors: an extracted tree may be as deep as path lengths allow.
  struct Frame {
    std::string path;
    bool expanded;
  };
  std::vector<Frame> stack{{path.native(), false}};
  Status first;
  auto keep = [&first](Error e) {
    if (first) first = tl::unexpected<Error>(std::move(e));
  };
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    const char* p = frame.path.c_str();
    if (frame.expanded) {
      if (::rmdir(p) != 0 && errno != ENOENT) keep(systemError("rmdir", frame.path, errno));
      continue;
    }
    struct stat st {};
    if (::lstat(p, &st) != 0) {
      if (errno != ENOENT) keep(systemError("stat", frame.path, errno));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlink(p) != 0 && errno != ENOENT) keep(systemError("unlink", frame.path, errno));
      continue;
    }
    // A folder extracted with mode 0555 or 000 must become writable and searchable before its
    // entries can be listed and removed (root does not need it, a normal user does).
    if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::chmod(p, (st.st_mode & 07777) | S_IRWXU);
    DIR* dir = ::opendir(p);
    if (dir == nullptr) {
      keep(systemError("opendir", frame.path, errno));
      continue;
    }
    stack.push_back({frame.path, true});
    while (const struct dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      stack.push_back({frame.path + "/" + std::string(name), false});
    }
    ::closedir(dir);
  }
  return first;
}

void removeAllQuietly(const std::filesystem::path& path) noexcept {
  if (path.empty()) return;
  try {
    if (auto st = removeTree(path); !st) {
      logf("[cleanup] failed to remove {}: {}", path.native(), st.error().message());
    }
  } catch (...) {
    // out of memory while removing: nothing more can be done here
  }
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  removeAllQuietly(path_);
  unregisterDir(path_);
  path_.clear();
}

void TempDir::removeDetached() noexcept {
  if (path_.empty()) return;
  // Two forks: the first child starts a session and the remover and ends at once, so this
  // process waits only for it and the remover never becomes its zombie.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    // Nothing of this process stays open in the remover: not a reader's pipe, not its files.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::close_range(3, ~0U, 0);
    const pid_t remover = ::fork();
    if (remover == 0) {
      (void)removeTree(path_);  // no logging here: only this thread exists in the child
      ::_exit(0);
    }
    ::_exit(remover > 0 ? 0 : 1);
  }
  int status = 0;
  if (child > 0) {
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    remove();
    return;
  }
  unregisterDir(path_);
  path_.clear();
}

std::filesystem::path TempDir::release() noexcept {
  unregisterDir(path_);
  std::filesystem::path path = std::move(path_);
  path_.clear();
  return path;
}

bool StagedFile::isTemporaryName(std::string_view fileName) {
  // "." + final name + "." + 16 hexadecimal digits + ".tmp", the final name not empty.
  constexpr std::string_view kSuffix = ".tmp";
  constexpr size_t kDigits = 16;
  if (fileName.size() < 1 + 1 + 1 + kDigits + kSuffix.size() || fileName.front() != '.' ||
      !fileName.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view tail = fileName.substr(fileName.size() - kSuffix.size() - kDigits - 1);
  return tail.front() == '.' &&
         std::all_of(tail.begin() + 1, tail.begin() + 1 + kDigits,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<StagedFile> StagedFile::create(const std::filesystem::path& finalPath) {
  const std::filesystem::path dir = finalPath.parent_path();
  const std::string base = finalPath.filename().native();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path temp =
        dir / fmt::format(".{}.{:016x}.tmp", base, static_cast<unsigned long long>(randomUint64()));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return StagedFile(finalPath, TempDir(std::move(temp)));
    }
    if (errno != EEXIST) return fail(systemError("open", finalPath.native(), errno));
  }
  return fail(systemError("open", finalPath.native(), EEXIST));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : finalPath_(std::move(other.finalPath_)), temp_(std::move(other.temp_)) {}

StagedFile::~StagedFile() = default;

Status StagedFile::commit() {
  if (::rename(temp_.path().c_str(), finalPath_.c_str()) != 0) {
    Error e = systemError("rename", temp_.path().native() + " to " + finalPath_.native(), errno);
    temp_.remove();
    return fail(std::move(e));
  }
  temp_.release();
  return {};
}

Result<TempDir> TempDir::create(std::string_view prefix) {
  auto path = makeTempDir(prefix);
  if (!path) return fail(path.error());
  return TempDir(std::move(*path));
}

}  // namespace wex
