// The handlers of the HTTP API, one per route. Each takes the request's Context (which names the
// Service: settings, platform, sessions' keeper) and writes exactly one answer; none throws on
// purpose (an escaped exception is answered 500 by the server).
#pragma once

#include <cstdint>
#include <optional>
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

// Runs the page follows (parameter "runId"): GET answers the run's progress, DELETE asks it to
// stop; 404 for a run that is unknown or ended more than a minute ago.
void progressHandler(Context& ctx);
void cancelRunHandler(Context& ctx);

// The run a request asks to follow with its "runId" (`runId`, null when the request has none)
// for `total` clones: an empty scope without one, the run the upload's body hook began
// (Request::routeState), or a new run in `phase`. None when it has answered: 400 for a malformed
// id, 409 for an id of a run that still goes on.
std::optional<RunScope> beginRun(Context& ctx, const std::string* runId, int64_t total,
                                 RunPhase phase);

// The upload route's body hook: begins the run named by a "runId" sent before the file, in phase
// "receiving", so that the page can follow it while the file arrives.
void beginUploadRun(Service& service, http::Request& req);

// The answer to a failed run: its own kind's status for a cancelled run (409, whose session and
// clones are then removed: no answer names them), else `otherwise`; {"error": prefix + message}.
void answerRunFailure(Context& ctx, RunScope& run, const Error& error, std::string_view prefix,
                      const Session* session, int otherwise = 500);

}  // namespace wex::web
