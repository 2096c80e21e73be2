/*
 * Wraps POSIX file calls so that failures come back as errors with their errno, and cleans paths
 * purely as text, without looking at the disk. Whole-file reads and writes share the same steps:
 * open into an owning descriptor, loop until all bytes are through, close. The owner closes the
 * descriptor on every early return, so error paths need no cleanup. Reads and writes interrupted
 * by a signal are tried again.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace wex {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten; the self check keeps an object
    // assigned to itself from closing its own file.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Status UniqueFd::close() {
  if (fd_ < 0) return {};
  // Given up before the close, so the destructor cannot close the same number again after another
  // thread has been handed it.
  int fd = release();
  // On Linux the descriptor is gone even after EINTR, so that counts as closed and is not retried.
  if (::close(fd) != 0 && errno != EINTR) return fail(systemError("close", "", errno));
  return {};
}

Result<UniqueFd> openForRead(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", path.native(), errno));
  return UniqueFd(fd);
}

Result<UniqueFd> createFile(const std::filesystem::path& path, unsigned mode) {
  // Truncated only when it holds data: ext4 takes a truncation to zero for a file about to be
  // replaced and writes all of it out when it is closed, which would make every close of a
  // freshly made (empty) output file wait for the disk.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(systemError("open", path.native(), errno));
  struct stat st {};
  // Only regular files are cut: ftruncate fails on a pipe or a terminal, which can still be
  // written to.
  if (::fstat(fd.get(), &st) != 0 ||
      (S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(fd.get(), 0) != 0)) {
    return fail(systemError("open", path.native(), errno));
  }
  return fd;
}

Status writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", path.native(), errno));
    }
    // One write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> readFile(const std::filesystem::path& path) {
  return readFile(path, UINT64_MAX);
}

Result<std::string> readFile(const std::filesystem::path& path, uint64_t maxBytes) {
  auto fd = openForRead(path);
  if (!fd) return fail(fd.error());
  std::string data;
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // Opening a directory read-only succeeds, so it has to be refused here.
    return fail(systemError("read", path.native(), EISDIR));
  }
  auto tooLarge = [&] {
    return fail(Error(
        "read " + path.native() + ": larger than " + std::to_string(maxBytes) + " bytes", EFBIG));
  };
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", path.native(), errno));
    }
    if (n == 0) break;
    // The size may grow while it is read, or a special file report none.
    if (static_cast<uint64_t>(n) > maxBytes - data.size()) return tooLarge();
    // Only a chunk that fits gets here, so data.size() stays at or below maxBytes and the
    // subtraction above cannot wrap.
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Status writeFile(const std::filesystem::path& path, std::string_view data) {
  auto fd = createFile(path);
  if (!fd) return fail(fd.error());
  if (auto st = writeAll(fd->get(), data, path); !st) return st;
  // Some file systems report a failed write only at close, so its result belongs to the write.
  return fd->close();
}

Status makeDirectories(const std::filesystem::path& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", path.native(), ENOTDIR));
  }
  std::filesystem::path parent = path.parent_path();
  // Ends the recursion: "/" is its own parent, and a relative path of one element has an empty
  // one.
  if (!parent.empty() && parent != path) {
    if (auto made = makeDirectories(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno.
    int err = errno;
    // Another thread or process may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", path.native(), err));
  }
  return {};
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." that was kept is not cancelled by the next one: "a/../../b" drops "a", keeps the
      // second ".." and gives "../b", while "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Joining an empty `a` would put a slash in front and turn the relative "b" into "/b".
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return cleanPath(s);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop stops at one character, so "///" has become "/" here.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace wex
