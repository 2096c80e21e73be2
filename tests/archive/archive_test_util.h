// Helpers for the archive tests: independent checks through Python, directory snapshots, log
// capture and running a step without root's privileges.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace wex::testing {

// Runs a Python snippet with `args` as sys.argv[1:] and returns its standard output. A non-zero
// exit fails the current test with the snippet's standard error.
std::string python(const std::string& code, const std::vector<std::string>& args = {});

// Every path below `dir`: relative path -> file content, or "<dir>" for a directory, or
// "<link>" for a symbolic link.
std::map<std::string, std::string> snapshotTree(const std::filesystem::path& dir);

// The permission bits (07777) of `path`, or -1 when it cannot be read.
int modeOf(const std::filesystem::path& path);

// Runs `fn` and returns the log lines it wrote to standard error, without their time stamps.
std::vector<std::string> captureLogLines(const std::function<void()>& fn);

// Sets the umask for the lifetime of the guard.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask);
  ~UmaskGuard();
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

// Runs `fn` in a child process that has dropped root's privileges (user and group "nobody")
// when the tests run as root, so that permission bits are enforced; otherwise in this process.
// Returns what `fn` returns (an exit code below 256).
int runUnprivileged(const std::function<int()>& fn);

}  // namespace wex::testing
