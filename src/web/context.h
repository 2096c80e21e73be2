// One HTTP request as the handlers see it: the request with the body the server has read for its
// route, its path parameters, and the answer being built. A thin product-side view over the HTTP
// layer's types (answers in this service's JSON and text forms).
//
// A Context lives for one request on the thread that runs its handler and is never shared; the
// Service it names outlives every request.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "http/message.h"

namespace wex::web {

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = http::kTextType;
inline constexpr std::string_view kNotFoundText = "404 page not found";

struct Service;

class Context {
 public:
  Context(http::Request& request, http::Response& response, Service& svc)
      : req(request), res(response), service(svc) {}

  http::Request& req;
  http::Response& res;
  // The settings, the platform and the sessions' keeper (web/service.h).
  Service& service;

  // Path parameter `name`, "" when the route has none of that name.
  const std::string& param(const std::string& name) const { return req.param(name); }
  // First value of the query option `name`, "" when absent.
  std::string query(const std::string& name) const { return req.query(name); }
  // First value of header `name` (matched without regard to case), "" when absent.
  std::string header(const std::string& name) const { return req.header(name); }

  // Answers.
  void json(int status, const nlohmann::json& body);
  void jsonOrdered(int status, const nlohmann::ordered_json& body);
  void text(int status, std::string_view body);
  void empty(int status);
  void redirect(int status, const std::string& location);
  // {"error": `prefix` + the error's message}, with statusFor(error, answered) (web/status.h):
  // 500 unless the route answers the error's kind with a status of its own.
  void jsonError(const Error& error, std::string_view prefix,
                 std::initializer_list<ErrorKind> answered = {});
};

// Compact JSON text, invalid UTF-8 replaced by U+FFFD (keys come out sorted: objects are
// std::map based).
std::string dumpJson(const nlohmann::json& value);
std::string dumpJson(const nlohmann::ordered_json& value);

// The calling user's id: the header "X-HC-User-ID", "c" when absent or empty.
std::string getUID(const Context& ctx);

}  // namespace wex::web
