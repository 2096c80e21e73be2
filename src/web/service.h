// What the handlers reach beyond their request, held in one object: the settings, the platform
// (installed applications, package sources, installation), the sessions' keeper and the runs
// in progress. The server
// makes one Service at start and hands it to every handler through its Context; nothing in the
// handlers reaches a process global for these.
//
// Platform is the seam to the platform module, an interface so that handlers can be run against
// a fake one. Its calls are safe from concurrent requests (see platform/platform.h).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/session.h"
#include "base/settings.h"
#include "package_manager.pb.h"
#include "web/runs.h"
#include "web/sessions.h"

namespace wex::web {

using AppInfo = cloud::tessaro::apis::sys::AppInfo;

class Platform {
 public:
  virtual ~Platform() = default;
  // The applications installed for `uid` (GetAllApps).
  virtual Result<std::vector<AppInfo>> installedApps(const std::string& uid) = 0;
  // A new session holding the package of `pageId` as its source package (fetchPackage).
  virtual Result<Session> fetchPackage(const std::string& pageId) = 0;
  // Installs the package at `wexPath`, below the session base directory (InstallApp).
  virtual Status install(const std::string& uid, const std::filesystem::path& wexPath) = 0;
  // Installs the installed applications' own packages (InstallApps).
  virtual Result<std::map<std::string, Status>> installAll(
      const std::string& uid, const std::vector<std::string>& pageIds) = 0;
};

// The platform module's own calls, over the process's gateway.
std::unique_ptr<Platform> gatewayPlatform();

struct Service {
  const Settings& settings;
  Platform& platform;
  SessionKeeper& sessions;
  RunRegistry& runs;  // the progress of the runs the page follows
};

}  // namespace wex::web
