// Installation internals, visible for tests.
#pragma once

#include <ifaddrs.h>

#include <string>

#include "package_manager.pb.h"

namespace wex {

// The first IPv4 address of `list` (in list order) that is not a loopback address, in dotted
// decimal; "localhost" when there is none. Entries without an address and other families are
// skipped.
std::string firstServerAddress(const ifaddrs* list);

// The request InstallApp sends: `wex_url` set and `wait_unit_done` set to true, nothing else.
cloud::tessaro::apis::sys::InstallWEXRequest installWEXRequest(const std::string& url);

}  // namespace wex
