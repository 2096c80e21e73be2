/*
 * Forwards the Platform interface's calls to the platform module's free functions, handing their
 * results and errors back unchanged.
 */
#include "web/service.h"

#include "platform/platform.h"

namespace wex::web {
namespace {

class GatewayPlatform final : public Platform {
 public:
  Result<std::vector<AppInfo>> installedApps(const std::string& uid) override {
    return GetAllApps(uid);
  }
  // The wex:: qualifier is needed: the bare name would find this method first and recurse without
  // end.
  Result<Session> fetchPackage(const std::string& pageId) override {
    return wex::fetchPackage(pageId);
  }
  Status install(const std::string& uid, const std::filesystem::path& wexPath) override {
    return InstallApp(uid, wexPath);
  }
  Result<std::map<std::string, Status>> installAll(
      const std::string& uid, const std::vector<std::string>& pageIds) override {
    return InstallApps(uid, pageIds);
  }
};

}  // namespace

// The caller owns the result; startWebServer releases it into a Service that is never destroyed.
std::unique_ptr<Platform> gatewayPlatform() { return std::make_unique<GatewayPlatform>(); }

}  // namespace wex::web
