// The route table: {methods, path pattern, handler} rows, matched in order.
//
// A pattern is a path whose segments are literals, parameters (":sid": one non-empty segment) or,
// as the last segment, a catch-all ("*filepath": the rest of the path with its leading "/").
// Built once before serving and only read afterwards: safe to match from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wex::web {

class Context;
using Handler = std::function<void(Context&)>;

struct Route {
  std::vector<std::string> methods;  // "GET", "HEAD", "POST", ...
  std::string pattern;
  Handler handler;
};

class Router {
 public:
  void add(std::vector<std::string> methods, std::string pattern, Handler handler);

  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
  };
  // The first route for `method` whose pattern matches `path`.
  std::optional<Match> match(std::string_view method, std::string_view path) const;

  // When `path` has no route for `method` but the same path with a trailing slash added or
  // removed has one, that other path.
  std::optional<std::string> trailingSlashRedirect(std::string_view method,
                                                   std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace wex::web
