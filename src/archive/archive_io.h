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

// The path `target` of resolveEntryPath relative to the cleaned destination `base`.
std::string relativeTo(const std::string& base, const std::string& target);

// "illegal file path: <path>", the refusal of an entry that escapes.
Error illegalPathError(const std::string& path);

// Creates or truncates `path` for writing with `mode` (before the umask). A symbolic link in the
// last component is refused (ELOOP) instead of followed. Errors: "open <path>: <reason>".
Result<UniqueFd> createOutputFile(const std::string& path, mode_t mode);

// Gives the placeholder of an extracted entry (the open file `fd`, named `path` in errors) its
// size without writing data: a sparse file that holds nothing. Errors: "truncate <path>: <reason>".
Status sizePlaceholder(int fd, const std::string& path, uint64_t size);

// Opens `path` for reading when it is a regular file, without following a symbolic link and
// without blocking on a FIFO. Errors: "open <path>: <reason>".
Result<UniqueFd> openRegularFile(const std::filesystem::path& path);

// An anonymous read-write file in `dir`: it has no name from the start (or loses it at once), so
// it is gone when closed, even after a crash. Errors: "open <dir>/wex-spill-XXXXXX: <reason>".
Result<UniqueFd> openAnonymousFile(const std::filesystem::path& dir);

// True when `unzip` takes a ZIP entry for a directory: its name ends in "/", or its external
// attributes say so (the Unix file type for Unix and macOS hosts, the MS-DOS directory bit for
// the MS-DOS family).
bool zipEntryIsDirectory(std::string_view name, uint8_t host, uint32_t attrs);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool isValidUtf8(std::string_view s);

// True when both describe the same file.
inline bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A byte range of an open file. The descriptor is borrowed and read at explicit offsets, so one
// span can feed several writers at the same time.
struct FileSpan {
  int fd = -1;
  std::filesystem::path path;  // names the file in errors
  uint64_t offset = 0;
  uint64_t length = 0;
};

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

// True when an unchanged entry's `bytes` of data are worth copying once into a template file
// that already holds `laidOut` bytes and that `copies` packages are written from. There a run of
// neighbouring entries is one kernel copy per package; left where they lie, the data cost each
// package a copy or two of their own. A copy call costs about as much as copying 16 KiB, so data
// are laid out when they are smaller than 32 KiB per package written, or while the template
// stays within 64 MiB (where the extra copy is cheap however few packages are written); never
// from 1 MiB on, where the call is cheap beside the data.
inline bool worthLayingOut(uint64_t bytes, size_t copies, uint64_t laidOut) {
  constexpr uint64_t kPerCopy = uint64_t{32} << 10;
  constexpr uint64_t kLargest = uint64_t{1} << 20;
  constexpr uint64_t kAlwaysWorth = uint64_t{64} << 20;
  return bytes < kLargest && (bytes < kPerCopy * copies || laidOut + bytes <= kAlwaysWorth);
}

// The output of an archive writer: a buffered sink over a borrowed descriptor that counts the
// archive's bytes and keeps the first write error. After an error every later write is dropped
// and status() keeps returning it (writers report it when they finish). One thread uses it.
class ArchiveOutput {
 public:
  ArchiveOutput(int fd, std::filesystem::path path);
  ArchiveOutput(const ArchiveOutput&) = delete;
  ArchiveOutput& operator=(const ArchiveOutput&) = delete;

  void emit(std::string_view bytes);
  // Copies up to `length` bytes of `inFd` (at `inOffset`, or from its current position when
  // negative) into the output: small ranges through the buffer, large ones by the kernel's
  // in-place copy. Stops early at the end of the source. A write failure becomes the output's
  // error; a read failure is only returned.
  CopyOutcome copyFrom(int inFd, int64_t inOffset, uint64_t length,
                       const std::filesystem::path& inPath);
  // Copies `length` bytes of `inFd` at `inOffset` into the output later, as one kernel copy
  // together with the ranges that continue it (the same file, the next offset), so that a run of
  // adjacent ranges costs one call. The range counts in offset() at once. A source that ends
  // early, or fails to read, becomes the output's error ("read <path>: ..."): the ranges come
  // from files this program laid out and keeps open.
  void copyLater(int inFd, uint64_t inOffset, uint64_t length, const std::filesystem::path& inPath);
  // Writes out what is buffered and the pending range.
  void flush();
  // Records `error` unless an earlier one is kept.
  void setError(Error error);

  const Status& status() const { return status_; }
  bool ok() const { return static_cast<bool>(status_); }
  // Bytes emitted so far, buffered ones included.
  uint64_t offset() const { return offset_; }

 private:
  int fd_;
  std::filesystem::path path_;
  // Writes the pending range of copyLater, after what is buffered.
  void copyPending();

  Status status_;
  std::string buf_;
  uint64_t offset_ = 0;
  struct PendingCopy {
    int fd = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::filesystem::path path;
  } pending_;
};

}  // namespace wex
