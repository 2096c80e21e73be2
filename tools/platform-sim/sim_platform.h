// The stand-in platform's state: the applications installed per user, the local package folder
// and the app store's catalogue. Thread-safe: one mutex guards the lists; package files are
// written under a temporary name and renamed.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "package_info.h"
#include "package_manager.pb.h"

namespace wex::sim {

class SimPlatform {
 public:
  // `packageDir` is the local package folder, `storeDir` holds the app store's packages.
  SimPlatform(std::filesystem::path packageDir, std::filesystem::path storeDir);

  // The applications installed for `uid`, in installation order.
  std::vector<cloud::tessaro::apis::sys::AppInfo> apps(const std::string& uid) const;

  // Reads the package at `wexPath` and lists it for `uid` (replacing an entry with the same
  // package id); with `keepLocal` the package is also put into the local package folder.
  Result<PackageInfo> install(const std::string& uid, const std::filesystem::path& wexPath,
                              bool keepLocal);

  // Lists an application for `uid` without a package (like a built-in one).
  void addApp(const std::string& uid, const PackageInfo& info);

  // Puts the package into the app store under its package id.
  Result<PackageInfo> publish(const std::filesystem::path& wexPath);

  // The store's package path for `packageId` ("packages/<id>.wex") and its version; false when
  // the store does not have it.
  bool storeEntry(const std::string& packageId, std::string* pkgPath, std::string* version) const;

  const std::filesystem::path& packageDir() const { return packageDir_; }
  const std::filesystem::path& storeDir() const { return storeDir_; }

 private:
  std::filesystem::path packageDir_;
  std::filesystem::path storeDir_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<cloud::tessaro::apis::sys::AppInfo>> apps_;
  std::map<std::string, std::string> storeVersions_;
};

// Copies `from` to `to` through a temporary name in the same folder.
Status copyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace wex::sim
