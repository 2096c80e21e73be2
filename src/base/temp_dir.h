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

// Removes every directory that a TempDir owns right now; one made afterwards is removed as soon
// as it is registered. For an interrupted process: call it from the thread that handles the
// interruption, then end the process at once.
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
  // Gives up ownership: the directory stays and its path is returned.
  std::filesystem::path release() noexcept;

 private:
  std::filesystem::path path_;
};

// A package file written under a temporary name in its final folder and renamed over the final
// name when complete, so that a failed or interrupted write leaves nothing that looks like a
// package, and readers never see a partial one. Until commit() the temporary file is removed by
// the destructor and by removeAllTempDirs(). The temporary name is "." + the final name + "." +
// 16 random hexadecimal digits + ".tmp". Not thread-safe; one writer owns it.
class StagedFile {
 public:
  // Whether `fileName` (no folder) has the form of a temporary name: a write in progress, or
  // one that a killed process left behind.
  static bool isTemporaryName(std::string_view fileName);

  // Reserves a temporary name beside `finalPath` (the file is created empty, mode 0666 before
  // the umask). Errors: "open <finalPath>: <reason>" (for example a missing folder).
  static Result<StagedFile> create(const std::filesystem::path& finalPath);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Where to write.
  const std::filesystem::path& path() const { return temp_.path(); }
  // Renames the file to its final name, replacing a file of that name.
  // Errors: "rename <temp> to <final>: <reason>" (the temporary file is then removed).
  Status commit();

 private:
  StagedFile(std::filesystem::path finalPath, TempDir temp)
      : finalPath_(std::move(finalPath)), temp_(std::move(temp)) {}
  std::filesystem::path finalPath_;
  TempDir temp_;  // owns the temporary name until commit()
};

}  // namespace wex
