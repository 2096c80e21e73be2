/*
 * Finds the handler row for a request by a linear scan of the table, so the order of the add calls
 * decides between overlapping patterns. Patterns and paths are cut at slashes and compared segment
 * by segment, with parameters captured on the way. The slash redirect runs the same lookup on an
 * altered path.
 */
#include "http/router.h"

#include <algorithm>

namespace wex::http {
namespace {

// Empty segments are kept: "/a/" gives "a" and "", "/a" just "a", so the two never match the same
// literal pattern. The path must not be empty, as substr(1) would throw.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 1;  // paths start with "/"
  while (true) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      return out;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
}

bool matchPattern(std::string_view pattern, std::string_view path,
                  std::map<std::string, std::string>& params) {
  if (path.empty() || path.front() != '/') return false;
  size_t star = pattern.find("/*");
  if (star != std::string_view::npos) {
    std::string_view prefix = pattern.substr(0, star + 1);  // up to and with the "/"
    if (path.substr(0, prefix.size()) != prefix) return false;
    if (!matchPattern(pattern.substr(0, star), path.substr(0, star), params)) return false;
    params[std::string(pattern.substr(star + 2))] = std::string(path.substr(star));
    return true;
  }
  std::vector<std::string_view> want = splitSegments(pattern);
  std::vector<std::string_view> got = splitSegments(path);
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (!want[i].empty() && want[i].front() == ':') {
      if (got[i].empty()) return false;
      params[std::string(want[i].substr(1))] = std::string(got[i]);
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

void Router::add(std::vector<std::string> methods, std::string pattern, Handler handler,
                 RouteOptions options) {
  routes_.push_back(
      Route{std::move(methods), std::move(pattern), std::move(options), std::move(handler)});
}

std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
  for (const Route& route : routes_) {
    if (std::find(route.methods.begin(), route.methods.end(), method) == route.methods.end()) {
      continue;
    }
    // Fresh for each route, because a failed match may leave parameters behind.
    Match m;
    if (matchPattern(route.pattern, path, m.params)) {
      // Points into routes_; a later add may reallocate and leave it dangling.
      m.route = &route;
      return m;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Router::trailingSlashRedirect(std::string_view method,
                                                         std::string_view path) const {
  if (path.empty()) return std::nullopt;
  std::string other(path);
  // The size check keeps "/" from becoming empty.
  if (other.size() > 1 && other.back() == '/') {
    other.pop_back();
  } else {
    other.push_back('/');
  }
  if (match(method, other)) return other;
  return std::nullopt;
}

}  // namespace wex::http
