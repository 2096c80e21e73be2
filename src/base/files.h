// File and path helpers shared by every module: whole-file reads and writes, a file-descriptor
// owner, lexical path cleaning, and the map of replacement entries that the package writers take.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wex {

// Entry path inside a package ("/"-separated, relative to the package root, e.g. "manifest.yml")
// to the complete replacement bytes of that entry.
using ModifiedFiles = std::map<std::string, std::string, std::less<>>;

// Owns a file descriptor and closes it on destruction. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the close error, which a writer must not ignore.
  Status close();

 private:
  int fd_ = -1;
};

// Opens `path` read-only. Errors: "open <path>: <reason>" with errno kept.
Result<UniqueFd> openForRead(const std::filesystem::path& path);
// Creates or truncates `path` for writing with `mode` (before the umask).
Result<UniqueFd> createFile(const std::filesystem::path& path, unsigned mode = 0666);

// Writes all of `data` to `fd`; `path` only names the file in the error.
Status writeAll(int fd, std::string_view data, const std::filesystem::path& path);

// Reads the whole file. Errors: "open <path>: <reason>" / "read <path>: <reason>".
Result<std::string> readFile(const std::filesystem::path& path);
// Reads the whole file when it holds at most `maxBytes`; nothing of a larger one is read.
// Errors: as readFile, and "read <path>: larger than <maxBytes> bytes" with errno EFBIG.
Result<std::string> readFile(const std::filesystem::path& path, uint64_t maxBytes);
// Creates or truncates `path` (mode 0666 before the umask) and writes `data`.
Status writeFile(const std::filesystem::path& path, std::string_view data);

// Creates `path` and missing ancestors with `mode` (before the umask); an existing directory is
// kept as it is. Errors: "mkdir <path>: <reason>" (ENOTDIR when a component is a file).
Status makeDirectories(const std::filesystem::path& path, unsigned mode);

// Lexical cleaning: repeated slashes merged, "." removed, ".." resolved against the preceding
// element (at the root, ".." stays at the root), trailing slash dropped; "" becomes ".".
std::string cleanPath(std::string_view path);
// cleanPath(a + "/" + b).
std::string joinPath(std::string_view a, std::string_view b);
// The last element of `path`, trailing slashes ignored; "" gives ".", "/" gives "/".
std::string baseName(std::string_view path);

}  // namespace wex
