#include "base/temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "base/log.h"
#include "base/random.h"

namespace wex {
namespace {

// The directories owned by TempDir objects, for removeAllTempDirs().
struct Registry {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: usable until the process ends
  return *r;
}

void registerDir(const std::filesystem::path& path) {
  if (path.empty()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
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

void removeAllQuietly(const std::filesystem::path& path) noexcept {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    try {
      logf("[cleanup] failed to remove {}: {}", path.native(), ec.message());
    } catch (...) {
      // nothing left to do: the log line itself failed
    }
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

std::filesystem::path TempDir::release() noexcept {
  unregisterDir(path_);
  std::filesystem::path path = std::move(path_);
  path_.clear();
  return path;
}

Result<TempDir> TempDir::create(std::string_view prefix) {
  auto path = makeTempDir(prefix);
  if (!path) return fail(path.error());
  return TempDir(std::move(*path));
}

}  // namespace wex
