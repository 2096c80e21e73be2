// Installation internals, visible for tests.
#pragma once

#include <string>

#include "package_manager.pb.h"

namespace wex {

// The request InstallApp sends: `wex_url` set and `wait_unit_done` set to true, nothing else.
cloud::tessaro::apis::sys::InstallWEXRequest installWEXRequest(const std::string& url);

}  // namespace wex
