/*
 * Keeps per-user application lists and store versions in memory, with the package files in two
 * folders on disk. Installing and publishing both read the package first and use its id as the
 * file name; installing then adds a list entry, publishing records a version. File work is done
 * outside the mutex, which is held only while the maps are read or changed.
 */
#include "sim_platform.h"

#include <system_error>

#include "base/random.h"

namespace wex::sim {

namespace pb = cloud::tessaro::apis::sys;

// The temporary file sits beside the target, so the rename stays within one folder and readers of
// `to` don't see a half-written package. The generated suffix keeps parallel copies to the same
// target apart.
Status copyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::path tmp = to;
  tmp += ".tmp-" + generateID();
  std::error_code ec;
  std::filesystem::copy_file(from, tmp, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::rename(tmp, to, ec);
  if (ec) {
    std::filesystem::remove(tmp);
    return fail("copy " + from.string() + " to " + to.string() + ": " + ec.message());
  }
  return {};
}

SimPlatform::SimPlatform(std::filesystem::path packageDir, std::filesystem::path storeDir)
    : packageDir_(std::move(packageDir)), storeDir_(std::move(storeDir)) {}

// Returns a copy, so the caller can go through it after the lock is released. An unknown user gets
// an empty list and no map entry.
std::vector<pb::AppInfo> SimPlatform::apps(const std::string& uid) const {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(uid);
  return it == apps_.end() ? std::vector<pb::AppInfo>() : it->second;
}

void SimPlatform::addApp(const std::string& uid, const PackageInfo& info) {
  pb::AppInfo app;
  app.set_appid(info.PackageID);
  app.set_deploy_id(info.PackageID);
  app.set_status(pb::Installed);
  app.set_instance_status(pb::Status_Running);
  app.set_title(info.Title);
  app.set_version(info.Version);
  if (!info.Icon.empty()) app.set_icon(info.Icon);
  // "org.example.notes" gives "notes". Without a dot, npos + 1 wraps to 0 and the whole id is
  // used.
  std::string sub = info.PackageID.substr(info.PackageID.rfind('.') + 1);
  app.set_subdomain(sub);
  app.set_owner(uid);
  std::lock_guard lock(mutex_);
  auto& list = apps_[uid];
  for (auto& existing : list) {
    // Replacing in place keeps the application's position in the list.
    if (existing.deploy_id() == info.PackageID) {
      existing = std::move(app);
      return;
    }
  }
  list.push_back(std::move(app));
}

Result<PackageInfo> SimPlatform::install(const std::string& uid,
                                         const std::filesystem::path& wexPath, bool keepLocal) {
  auto info = readPackageInfo(wexPath);
  if (!info) return info;
  if (keepLocal) {
    if (Status s = copyFileAtomically(wexPath, packageDir_ / (info->PackageID + ".wex")); !s) {
      return fail(s.error());
    }
  }
  // Listed only after the copy succeeded, so a failed copy leaves the list as it was. addApp takes
  // the non-recursive mutex itself, so it must not be held here.
  addApp(uid, *info);
  return info;
}

Result<PackageInfo> SimPlatform::publish(const std::filesystem::path& wexPath) {
  auto info = readPackageInfo(wexPath);
  if (!info) return info;
  if (Status s = copyFileAtomically(wexPath, storeDir_ / (info->PackageID + ".wex")); !s) {
    return fail(s.error());
  }
  // The version is recorded once the file is in place, so storeEntry does not announce a new
  // package before it can be read.
  std::lock_guard lock(mutex_);
  storeVersions_[info->PackageID] = info->Version;
  return info;
}

// On a miss both output strings are left untouched.
bool SimPlatform::storeEntry(const std::string& packageId, std::string* pkgPath,
                             std::string* version) const {
  std::lock_guard lock(mutex_);
  auto it = storeVersions_.find(packageId);
  if (it == storeVersions_.end()) return false;
  *pkgPath = "packages/" + packageId + ".wex";
  *version = it->second;
  return true;
}

}  // namespace wex::sim
