// The applications installed for a user, as the platform lists them and as the page shows them.
#include <algorithm>

#include "base/log.h"
#include "package_manager.grpc.pb.h"
#include "platform/gateway.h"
#include "platform/platform.h"
#include "platform/platform_settings.h"

namespace wex {

namespace pb = cloud::tessaro::apis::sys;

// An empty header value becomes the uid "c", so the result is never empty.
std::string getUID(std::string_view headerValue) {
  return headerValue.empty() ? std::string("c") : std::string(headerValue);
}

// Keys come out in the order they are assigned here, as ordered_json keeps it. Icon, appid,
// package and deploy_id are left out when empty; the other keys are written even for an empty
// string, false or 0.
nlohmann::ordered_json toJson(const appListItem& item) {
  nlohmann::ordered_json j;
  j["title"] = item.Title;
  j["version"] = item.Version;
  if (!item.Icon.empty()) j["icon"] = item.Icon;
  if (!item.AppID.empty()) j["appid"] = item.AppID;
  if (!item.Package.empty()) j["package"] = item.Package;
  if (!item.DeployID.empty()) j["deploy_id"] = item.DeployID;
  j["isClone"] = item.IsClone;
  j["basePackageId"] = item.BasePackageID;
  j["cloneIndex"] = item.CloneIndex;
  return j;
}

// A null `info` yields an item with empty texts that is not a clone. The clone fields are worked
// out from the deploy id alone: "a.b.clone2" gives IsClone true, base "a.b" and index 2, while
// "a.b.clone0" does not match the scheme and stays whole as its own base with index 0.
appListItem buildAppListItem(const AppInfo* info) {
  std::string packageId = info != nullptr ? info->deploy_id() : std::string();
  CloneAppInfo clone = parseCloneAppID(packageId);
  appListItem item;
  if (info != nullptr) {
    item.Title = info->title();
    item.Version = info->version();
    item.Icon = info->icon();
    // An application without an appid of its own is shown under its deploy id.
    item.AppID = info->appid().empty() ? packageId : info->appid();
  }
  item.Package = packageId;
  item.DeployID = packageId;
  item.IsClone = clone.IsClone;
  item.BasePackageID = std::move(clone.BasePackageID);
  item.CloneIndex = clone.CloneIndex;
  return item;
}

Result<std::vector<AppInfo>> GetAllApps(const std::string& uid) {
  logf("[GetAllApps] 开始查询应用, uid={}", uid);
  APIGateway* api = qvxApi();
  if (api == nullptr) {
    logLine("[GetAllApps] 错误: qvx api 未初始化");
    return fail(ErrorKind::Unavailable, "qvx api not initialized");
  }
  // Must come before AddMetadata, since the uid travels as a metadata value and gRPC refuses
  // control and non-ASCII bytes there. An empty uid passes.
  if (!validUserID(uid)) return fail(ErrorKind::Invalid, "invalid user id");
  grpc::ClientContext context;
  context.AddMetadata("x-hc-user-id", uid);
  logLine("[GetAllApps] 调用 PkgManager.QueryApplication");
  pb::QueryApplicationRequest request;
  pb::QueryApplicationResponse response;
  grpc::Status status = api->PkgManager->QueryApplication(&context, request, &response);
  if (!status.ok()) {
    Error err = grpcError(status);
    logf("[GetAllApps] QueryApplication 失败: {}", err.message());
    return fail(wrap("query application failed", std::move(err)));
  }
  logf("[GetAllApps] QueryApplication 成功, 原始应用数量={}", response.info_list_size());

  const std::vector<std::string>& hidden = platformSettings().HiddenApps;
  std::vector<AppInfo> kept;
  kept.reserve(static_cast<size_t>(response.info_list_size()));
  int64_t dropped = 0;
  for (auto& info : *response.mutable_info_list()) {
    // Whole ids are compared, so hiding "a.b" still lists its clone "a.b.clone2", which needs an
    // entry of its own.
    if (std::find(hidden.begin(), hidden.end(), info.deploy_id()) != hidden.end()) {
      logf("[GetAllApps] 过滤应用: {}", info.deploy_id());
      ++dropped;
      continue;
    }
    // Moving is fine because `response` is local and not read for this entry again; the platform's
    // order is kept.
    kept.push_back(std::move(info));
  }
  logf("[GetAllApps] 过滤完成, 过滤数量={}, 返回数量={}", dropped, kept.size());
  return kept;
}

}  // namespace wex
