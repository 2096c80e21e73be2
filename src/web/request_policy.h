// Who may drive this service. It installs software on the user's home server and listens on
// every interface, so two kinds of request are refused before any handler runs:
//
// - requests under a host name that is not this service's own (a page whose name resolves to the
//   home server, DNS rebinding): 421, on every route;
// - requests that a browser marks as sent by another site or origin (a form or script of any
//   page the user has open): 403, on every route but the page, its static files and the install
//   route the platform fetches packages from.
//
// Requests without browser headers (scripts, the platform) are not affected by the second.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace wex::web {

struct HostPolicy {
  std::vector<std::string> allowedHosts;  // WEX_CLONER_ALLOWED_HOSTS; "*" allows any
  std::string serverAddress;              // SERVER_ADDRESS, when set
};

struct Refusal {
  int status = 0;
  std::string text;
};

// The host part of a Host header value ("[::1]:8080" -> "::1", "Example.LAN:80" -> "example.lan"),
// none when it does not parse.
std::optional<std::string> hostOfHeader(std::string_view value);

// True for a host this service answers to: an IP address, "localhost", a name without a dot, a
// name under ".local", ".lan", ".home.arpa" or ".internal", the server address, or an allowed
// host.
bool isOwnHost(std::string_view host, const HostPolicy& policy);

// 421 for a request whose Host is not one of this service's own names.
std::optional<Refusal> checkHost(const http::Request& req, const HostPolicy& policy);

// 403 for a request that a browser marks as coming from another site or origin:
// Sec-Fetch-Site other than "same-origin" or "none"; without it, an Origin (also "null") that is
// not the request's own "http://" + Host, nor under an allowed host.
std::optional<Refusal> checkSameOrigin(const http::Request& req, const HostPolicy& policy);

}  // namespace wex::web
