// Helpers shared by the test suites: scratch directories, file fixtures, running programs.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace wex::testing {

// A fresh directory under the system temporary directory, removed with its contents on scope exit.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `files` (relative path -> content) under `dir`, creating parent directories.
void writeTree(const std::filesystem::path& dir, const std::map<std::string, std::string>& files);

// The whole content of a file; fails the current test (and returns "") when it cannot be read.
std::string readAll(const std::filesystem::path& path);

// Points TMPDIR at a fresh, watched folder for the guard's lifetime, so a test can check that
// every temporary folder a run makes is removed again; the old value comes back on destruction.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const std::filesystem::path& dir);
  ~ScopedTmpDir();
  ScopedTmpDir(const ScopedTmpDir&) = delete;
  ScopedTmpDir& operator=(const ScopedTmpDir&) = delete;
  // True when nothing is left in the folder.
  bool empty() const;

 private:
  std::filesystem::path dir_;
  std::string old_;
  bool hadOld_ = false;
};

// Writes a package at `path` with the end-to-end tests' fixture writers (Python's zipfile or
// tarfile): `kind` is "zip" or "tar", `files` a Python dict expression of name -> bytes.
void writeFixturePackage(const std::filesystem::path& path, const std::string& kind,
                         const std::string& files);

struct CommandResult {
  int exitCode = -1;  // the exit status, or 128 + signal number
  std::string out;    // standard output
  std::string err;    // standard error
};

// Runs argv[0] (looked up in PATH) with the given arguments in `cwd`, with standard input closed,
// and collects its output.
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::filesystem::path& cwd = std::filesystem::current_path());

// Runs a Python 3 snippet with `args` as sys.argv[1:]; the snippet's stdout is returned.
CommandResult runPython(const std::string& code, const std::vector<std::string>& args = {});

}  // namespace wex::testing
