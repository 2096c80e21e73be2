// Temporary directories: made in the system temporary directory with a fixed prefix and a random
// decimal suffix, mode 0700, and removed with their contents by an RAII guard on every path.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace wex {

// $TMPDIR when set and not empty, else "/tmp".
std::filesystem::path systemTempDir();

// Creates <systemTempDir()>/<prefix><random decimal> with mode 0700.
// Errors: "mkdir <path>: <reason>".
Result<std::filesystem::path> makeTempDir(std::string_view prefix);

// Removes `path` (a file or a folder with everything below it) without following symbolic
// links. Folders that lack the owner's read, write or search permission get it first, so a tree
// extracted with folder modes such as 0555 or 000 can be removed by a normal user. Goes on past
// failures and returns the first ("unlink <path>: <reason>", "rmdir ...", "opendir ...").
Status removeTree(const std::filesystem::path& path);

// removeTree(path). Never throws; a failure is logged.
void removeAllQuietly(const std::filesystem::path& path) noexcept;

// Removes every directory that a TempDir owns right now. For an interrupted process: call it
// from the thread that handles the interruption, then end the process at once.
void removeAllTempDirs() noexcept;

// Owns a directory and removes it, with its contents, when destroyed. Every owned directory is
// also known to removeAllTempDirs().
class TempDir {
 public:
  // makeTempDir(prefix) under a guard.
  static Result<TempDir> create(std::string_view prefix);

  TempDir() = default;
  explicit TempDir(std::filesystem::path path);
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // Removes the directory now (idempotent).
  void remove() noexcept;
  // Gives the directory up to a process of its own that removes it, so that the caller need not
  // wait for a large tree to go; that process is in a session of its own, so an interruption of
  // this one does not stop it. Where no process can be started, removes it now, like remove().
  void removeDetached() noexcept;

 private:
  std::filesystem::path path_;
};

}  // namespace wex
