// The web service: the HTTP server on port 8080 (WEX_CLONER_PORT), its routes, the request log
// and the recovery of failed handlers.
//
// Handlers that block run on the HTTP layer's workers, which grow on demand: an install request
// waits until the platform has fetched the package from this same server (answered on the
// serving threads), so nothing may wait behind it.
#pragma once

#include <string>

#include "http/embedded.h"
#include "http/router.h"

namespace wex::web {

struct Service;

// Sets up the service (the settings, the platform over the process's gateway, the sessions'
// keeper) and runs the server. Returns only when setting up or serving fails, with the exit
// status (1) after printing the reason on standard output; the caller removes the session base
// directory on the way out.
int startWebServer();

// Registers the page, the handler routes in their fixed order, the editor files under "/static"
// (GET and HEAD) and, last, the install route over the session base directory. The handlers
// reach `service` (which must outlive the router) through their Context.
void setupRoutes(http::Router& r, Service& service, http::EmbeddedFile page,
                 http::EmbeddedTree staticTree);

}  // namespace wex::web
