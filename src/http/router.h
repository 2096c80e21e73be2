// The route table: {methods, path pattern, options, handler} rows, matched in order.
//
// A pattern is a path whose segments are literals, parameters (":sid": one non-empty segment) or,
// as the last segment, a catch-all ("*filepath": the rest of the path with its leading "/").
// Built once before serving and only read afterwards: safe to match from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace wex::http {

using Handler = std::function<void(Request&, Response&)>;

// What the server reads of a request's body before the handler runs. The handler always runs,
// with Request::bodyStatus saying how the reading went; a body above `maxBytes` (by its
// Content-Length, before any of it is read, or as it arrives) is kTooLarge and the connection
// closes after the answer.
struct BodyPolicy {
  enum class Kind {
    kNone,    // no body expected: a small one is read and dropped
    kBuffer,  // the whole body in Request::body
    kForm,    // a form in Request::form: text values in memory, kept file parts on disk
  };
  Kind kind = Kind::kNone;
  uint64_t maxBytes = 0;
  // kForm: the most the text values may hold together (more is kTooLarge).
  size_t maxValueBytes = 0;
  // kForm: the fields whose first file part is kept; other file parts are read and dropped.
  std::vector<std::string> fileFields;
  // kForm: the folder that kept file parts are written into (asked once per kept part).
  std::function<std::filesystem::path()> spoolDir;
  // When set: runs on the serving thread once the header is in, before any of the body is read
  // (and before 100 Continue). False when it has answered: the handler does not run, the body
  // is not read and the connection closes.
  std::function<bool(const Request&, Response&)> admit;
  // kForm, multipart: runs on the serving thread when a kept file part begins, with the text
  // values sent before it already in Request::form.values, so that a route can act on them
  // while the file is still arriving.
  std::function<void(Request&)> onFileStart;

  static BodyPolicy none() { return {}; }
  static BodyPolicy buffer(uint64_t max) {
    return {Kind::kBuffer, max, 0, {}, nullptr, nullptr, nullptr};
  }
  static BodyPolicy form(uint64_t max, size_t maxValues, std::vector<std::string> fileFields = {},
                         std::function<std::filesystem::path()> spoolDir = nullptr) {
    return {Kind::kForm,         max,     maxValues, std::move(fileFields),
            std::move(spoolDir), nullptr, nullptr};
  }
};

struct RouteOptions {
  // True: the handler may block (disk work, calls to other services) and runs on a worker
  // thread. False: it answers at once (file serving, embedded files) on the serving thread.
  bool blocking = true;
  BodyPolicy body;
};

struct Route {
  std::vector<std::string> methods;  // "GET", "HEAD", "POST", ...
  std::string pattern;
  RouteOptions options;
  Handler handler;
};

class Router {
 public:
  void add(std::vector<std::string> methods, std::string pattern, Handler handler,
           RouteOptions options = {});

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

}  // namespace wex::http
