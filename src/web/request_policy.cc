/*
 * Decides from the headers alone whether a request may go on; no state is kept between calls. Both
 * checks return a Refusal to send, or none to let the request pass. The host check reduces the
 * Host header to a bare lower-case name and compares it with the names the service answers to. The
 * origin check trusts the browser's own Sec-Fetch-Site first, and otherwise brings Origin and Host
 * to one form so that they can be compared as text.
 */
#include "web/request_policy.h"

#include <arpa/inet.h>

#include <algorithm>

namespace wex::web {
namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The comparison is strict, so the suffix alone does not count: "nas.local" ends with ".local",
// but ".local" does not.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The 16 bytes fit an IPv6 address, the larger of the two. inet_pton takes only the full dotted
// form of IPv4, so "127.1" is no address here.
bool isIpAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// `wildcard`: whether "*" counts. It does for the names this service answers to, never for the
// origins it trusts: "answer to any name" must not become "obey any page".
bool isAllowed(std::string_view host, const HostPolicy& policy, bool wildcard) {
  return std::any_of(
      policy.allowedHosts.begin(), policy.allowedHosts.end(),
      [&](const std::string& a) { return (wildcard && a == "*") || lowerAscii(a) == host; });
}

// "http://host[:port]" -> the host and port as a Host header would give them ("host:port"),
// with the default port dropped; none for anything else.
std::optional<std::string> originAuthority(std::string_view origin) {
  std::string o = lowerAscii(origin);
  std::string_view rest = o;
  if (rest.substr(0, 7) == "http://") {
    rest.remove_prefix(7);
    if (rest.size() > 3 && rest.substr(rest.size() - 3) == ":80") rest.remove_suffix(3);
  } else if (rest.substr(0, 8) == "https://") {
    rest.remove_prefix(8);
    if (rest.size() > 4 && rest.substr(rest.size() - 4) == ":443") rest.remove_suffix(4);
    return "https:" + std::string(rest);  // never this plain HTTP service's own origin
  } else {
    return std::nullopt;
  }
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

std::string authorityOfHost(std::string_view hostHeader) {
  std::string h = lowerAscii(hostHeader);
  if (h.size() > 3 && h.substr(h.size() - 3) == ":80") h.resize(h.size() - 3);
  return h;
}

}  // namespace

std::optional<std::string> hostOfHeader(std::string_view value) {
  std::string v = lowerAscii(value);
  std::string_view s = v;
  if (s.empty()) return std::nullopt;
  std::string_view host;
  std::string_view port;
  // The brackets set off the colons of an IPv6 address from the port: "[::1]:8080" gives the host
  // "::1" and the port "8080". Only a valid IPv6 address is taken inside them.
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = s.substr(1, close - 1);
    std::string_view after = s.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    std::string h(host);
    unsigned char buf[16];
    if (::inet_pton(AF_INET6, h.c_str(), buf) != 1) return std::nullopt;
  } else {
    size_t colon = s.rfind(':');
    host = s.substr(0, colon);
    if (colon != std::string_view::npos) port = s.substr(colon + 1);
    // A second colon means an IPv6 address without brackets, where the port cannot be told apart.
    // "::1" splits into ":" and "1" and is turned down here.
    if (host.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // An empty port passes, so "nas.lan:" is read as "nas.lan". The digits are not checked for
  // range.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::string out(host);
  if (!out.empty() && out.back() == '.') out.pop_back();  // "example.lan." is "example.lan"
  if (out.empty()) return std::nullopt;
  return out;
}

bool isOwnHost(std::string_view host, const HostPolicy& policy) {
  const std::string h = lowerAscii(host);
  // The dot test comes after the address test, as IPv4 addresses have dots too. A name such as
  // "nas" passes; "example.com" goes on to the lists below.
  if (isIpAddress(h) || h == "localhost" || h.find('.') == std::string::npos) return true;
  for (std::string_view suffix : {".local", ".lan", ".home.arpa", ".internal"}) {
    if (endsWith(h, suffix)) return true;
  }
  // Compared as a whole with a host that has no port, so the setting matches only when it is a
  // bare host as well.
  if (!policy.serverAddress.empty() && lowerAscii(policy.serverAddress) == h) return true;
  return isAllowed(h, policy, true);
}

std::optional<Refusal> checkHost(const http::Request& req, const HostPolicy& policy) {
  const std::string* value = req.headers.find("Host");
  if (value == nullptr) return std::nullopt;  // no browser sends a request without one
  auto host = hostOfHeader(*value);
  // A header that does not parse is refused just like a foreign name.
  if (host && isOwnHost(*host, policy)) return std::nullopt;
  return Refusal{421, "This service does not answer to the host name \"" + *value +
                          "\". To reach it under that name, add the name to the setting "
                          "WEX_CLONER_ALLOWED_HOSTS (comma separated; \"*\" allows any name).\n"};
}

std::optional<Refusal> checkSameOrigin(const http::Request& req, const HostPolicy& policy) {
  const Refusal refused{403,
                        "This request was sent by a page of another site and is refused. "
                        "Open this service's own page to use it.\n"};
  // When this header is present it decides alone, and neither Origin nor the allowed hosts are
  // looked at. "same-site" is refused along with "cross-site".
  if (const std::string* site = req.headers.find("Sec-Fetch-Site")) {
    std::string s = lowerAscii(*site);
    if (s == "same-origin" || s == "none") return std::nullopt;
    return refused;
  }
  const std::string* origin = req.headers.find("Origin");
  if (origin == nullptr) return std::nullopt;
  auto authority = originAuthority(*origin);
  if (!authority) return refused;  // "null", or no origin of this kind
  if (*authority == authorityOfHost(req.header("Host"))) return std::nullopt;
  // hostOfHeader drops the port, so an allowed host is accepted on any port. Passing false keeps
  // "*" from matching.
  if (auto host = hostOfHeader(*authority); host && isAllowed(*host, policy, false)) {
    return std::nullopt;
  }
  return refused;
}

}  // namespace wex::web
