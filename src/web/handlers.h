// The handlers of the HTTP API, one per route. Each takes the request's Context (which names the
// Service: settings, platform, sessions' keeper) and writes exactly one answer; none throws on
// purpose (an escaped exception is answered 500 by the server).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

#include "web/context.h"
#include "web/service.h"

namespace wex::web {

// Session file handlers.
void uploadHandler(Context& ctx);
void downloadHandler(Context& ctx);
void downloadAllHandler(Context& ctx);
void installFromSessionHandler(Context& ctx);
void cleanupSessionHandler(Context& ctx);

// Installed applications.
// The highest clone number among the applications `platform` lists for `uid` whose page id is
// `basePackageId` + ".clone" + decimal digits (highestCloneIndex: leading zeros allowed); 0 when
// none. Error: the listing's.
Result<int64_t> findMaxCloneIndex(Platform& platform, const std::string& uid,
                                  const std::string& basePackageId);
void getAllWex(Context& ctx);
void cloneWex(Context& ctx);
void syncClonesHandler(Context& ctx);
void installAppsHandler(Context& ctx);

// Manifest editor.
void getManifestHandler(Context& ctx);
void saveManifestHandler(Context& ctx);

// The install route: files below the session base directory (parameter "filepath").
void wexInstallHandler(Context& ctx);

}  // namespace wex::web
