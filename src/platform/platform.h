// Platform access: the gateway to the platform's package manager (gRPC), the installed
// applications, installation by URL, and the package sources (the local package folder first,
// the app store second).
//
// Every function is safe to call from concurrent requests: they share only the gateway (whose
// gRPC channel allows concurrent calls) and read-only start-up data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clone_id.h"
#include "base/error.h"
#include "base/session.h"
#include "package_manager.pb.h"  // AppInfo: lists of it are returned by value

namespace wex {

using AppInfo = cloud::tessaro::apis::sys::AppInfo;

// ---- gateway ----

// Connects to the platform's gateway (blocking until it answers) and keeps the connection for
// the life of the process. On failure writes "Initial Qvx Api failed: <error>" to the log,
// removes the temporary folders (the session base directory among them) and exits with 1.
void initQvxApi();

// ---- installed applications ----

// The user id of a web request from the value of its "X-HC-User-ID" header: the value itself,
// or "c" when it is empty (absent).
std::string getUID(std::string_view headerValue);

// The clone-id scheme (CloneAppInfo, parseCloneAppID) is base/clone_id.h, included above.

// One application as the page shows it.
struct appListItem {
  std::string Title;
  std::string Version;
  std::string Icon;      // omitted from JSON when empty
  std::string AppID;     // omitted when empty
  std::string Package;   // omitted when empty
  std::string DeployID;  // omitted when empty
  bool IsClone = false;
  std::string BasePackageID;
  int64_t CloneIndex = 0;
};

// The record as JSON, keys in member order.
nlohmann::ordered_json toJson(const appListItem& item);

// `info` may be null: every string empty, not a clone.
appListItem buildAppListItem(const AppInfo* info);

// The applications installed for `uid`, without the hidden ones, in the platform's order.
// Errors: "qvx api not initialized" (Unavailable), "invalid user id" (Invalid),
// "query application failed: <rpc error>".
Result<std::vector<AppInfo>> GetAllApps(const std::string& uid);

// SERVER_ADDRESS, else the first non-loopback IPv4 interface address, else "localhost".
std::string getServerAddress();

// Asks the platform to install the package at `wexPath` (absolute, below the session base
// directory) from this service's install route; returns when the platform has fetched it.
Status InstallApp(const std::string& uid, const std::filesystem::path& wexPath);

// Installs the installed applications' own packages one after another; the value per page id is
// that id's outcome. Error for the whole call: "pageIds list is empty".
Result<std::map<std::string, Status>> InstallApps(const std::string& uid,
                                                  const std::vector<std::string>& pageIds);

// ---- package sources ----

// A new session directory holding the package of `pageId` as its source package
// (Session::sourcePackage) and an empty output folder, from the local package folder or else the
// app store. Error of its own (Invalid): "invalid page id: <pageId>" (checkPageID, kFetched),
// before any file is touched.
Result<std::filesystem::path> GetAppWex(const std::string& pageId);

// GetAppWex, as the session it made.
Result<Session> fetchPackage(const std::string& pageId);

}  // namespace wex
