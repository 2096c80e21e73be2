// Helpers shared by the fuzz targets: a scratch folder per process, input files written into it,
// a clean-up that works whatever modes the extracted folders have, and the abort that turns a
// broken property into a finding libFuzzer records.
#pragma once

#include <sys/resource.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace wex::fuzz {

// Reports a broken property with the values that show it and stops the run; libFuzzer saves
// the input as a crash file.
[[noreturn]] inline void violated(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "\nPROPERTY VIOLATED: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) violated(what, detail);
}

inline void removeTree(const std::filesystem::path& path);

// A folder of this process under $TMPDIR (or /tmp), created at first use and removed when the
// run ends normally (after a finding it stays, with whatever the input left in it).
inline const std::filesystem::path& scratchDir() {
  static const std::filesystem::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::filesystem::path d = base / ("wex-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  static const bool cleanupRegistered = [] {
    std::atexit([] { removeTree(dir); });
    return true;
  }();
  (void)cleanupRegistered;
  return dir;
}

// Bounds every file this process writes, so that a package that unpacks without limit fails
// its write (EFBIG) instead of filling the disk.
inline void limitFileSize(rlim_t bytes) {
  struct rlimit limit = {bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, SIG_IGN);
}

inline void writeInput(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) violated("cannot write the fuzz input", path.native());
}

// Removes `path` and everything below it, making every folder searchable and writable first.
inline void removeTree(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
  chmod(path.c_str(), 0700);
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path, ec);
  if (ec) violated("cannot remove the scratch tree", path.native() + ": " + ec.message());
}

// The fuzz input read front to back: bytes, then pieces of it; past its end, zeros and empty
// pieces.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  bool empty() const { return rest_.empty(); }
  uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // The next `n` bytes (fewer at the end).
  std::string_view take(size_t n) {
    n = std::min(n, rest_.size());
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }
  // What is left, without taking it.
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace wex::fuzz
