// Plain HTTP GET requests on libcurl, streamed: redirects followed up to 10 times, the proxy
// environment variables honoured (HTTP_PROXY, HTTPS_PROXY, NO_PROXY and their lower-case forms;
// never for localhost and loopback addresses), http and https only, no headers of our own. No
// limit on the whole transfer, but a connection that takes kHttpStallSeconds to open, or a
// server that sends nothing for that long, fails the request ("Operation too slow ...").
// Safe to call concurrently: each call has its own handle.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wex {

inline constexpr int kHttpStallSeconds = 30;

struct HttpGetHandlers {
  // Called once with the final response's status and announced body length (-1 when none is
  // announced), before any body byte. Returning false ends the request without reading the body.
  std::function<bool(long status, int64_t contentLength)> onResponse;
  // Called with each piece of the body in order. An error ends the request.
  std::function<Status(std::string_view data)> onData;
};

struct HttpGetOutcome {
  // The final response arrived (onResponse was called).
  bool responded = false;
  // The request failed: before the response ("Get \"<url>\": <reason>"), while the body was read
  // ("read \"<url>\": <reason>") or in onData (its error as it stands).
  std::optional<Error> error;
};

HttpGetOutcome httpGet(const std::string& url, const HttpGetHandlers& handlers);

}  // namespace wex
