// Helpers for the platform tests: an environment-variable guard, the settings and session base
// directory a test installs, and a listing of session directories.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/session.h"
#include "base/settings.h"
#include "platform/platform_settings.h"

namespace wex::testing {

// Sets (or, with nullopt, unsets) an environment variable for the guard's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Installs `settings` and `sessionBase` for the platform module until destruction.
class ScopedPlatformSettings {
 public:
  ScopedPlatformSettings(const Settings& settings, const std::filesystem::path& sessionBase)
      : settings_(settings) {
    setPlatformSettingsForTesting(&settings_);
    setSessionBaseDir(sessionBase);
  }
  ~ScopedPlatformSettings() {
    setPlatformSettingsForTesting(nullptr);
    setSessionBaseDir({});
  }
  Settings& settings() { return settings_; }

 private:
  Settings settings_;
};

// The names of the entries directly in `dir`.
inline std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

}  // namespace wex::testing
