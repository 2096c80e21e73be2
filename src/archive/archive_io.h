// File helpers shared by the archive readers and writers: the path rule for extracted entries,
// opening files without following symbolic links, and copying byte ranges between descriptors.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace wex {

// Where an archive entry lands.
struct EntryTarget {
  std::string path;      // the destination joined with the entry name, cleaned
  bool isDest = false;   // the entry names the destination itself ("./", "."): nothing to do
  bool escapes = false;  // the path lies outside the destination: the entry is refused
};

// The path rule: the entry name is joined to `dest` as a cleaned path (dot segments resolved,
// repeated slashes merged, an absolute name placed under `dest`); it must lie below `dest`.
EntryTarget resolveEntryPath(std::string_view dest, std::string_view name);

// "illegal file path: <path>", the refusal of an entry that escapes.
Error illegalPathError(const std::string& path);

// Creates or truncates `path` for writing with `mode` (before the umask). A symbolic link in the
// last component is refused (ELOOP) instead of followed. Errors: "open <path>: <reason>".
Result<UniqueFd> createOutputFile(const std::string& path, mode_t mode);

// Opens `path` for reading when it is a regular file, without following a symbolic link and
// without blocking on a FIFO. Errors: "open <path>: <reason>".
Result<UniqueFd> openRegularFile(const std::filesystem::path& path);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool isValidUtf8(std::string_view s);

// True when both describe the same file.
inline bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// How a copy between descriptors went: the bytes copied, and which side failed, if any.
struct CopyOutcome {
  uint64_t copied = 0;
  std::optional<Error> readError;
  std::optional<Error> writeError;
  bool ok() const { return !readError && !writeError; }
};

// Copies up to `length` bytes from `inFd` (at `inOffset`, or at its current position when
// `inOffset` is negative; a given offset leaves the descriptor's position alone, so one source
// may feed several copies at once) to the current position of `outFd`. Stops early, without an
// error, at the end of the source. Uses the kernel's in-place copy where the file systems allow.
CopyOutcome copyBytes(int inFd, int64_t inOffset, int outFd, uint64_t length,
                      const std::filesystem::path& inPath, const std::filesystem::path& outPath);

}  // namespace wex
