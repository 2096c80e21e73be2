/*
 * Fills in the response for the handlers. The JSON answers go through dumpJson, and jsonError
 * builds its object from an Error and leaves the choice of status to statusFor.
 */
#include "web/context.h"

#include "platform/platform.h"
#include "web/status.h"

namespace wex::web {

void Context::json(int status, const nlohmann::json& body) {
  res.status = status;
  res.setContent(dumpJson(body), kJsonType);
}

void Context::jsonOrdered(int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.setContent(dumpJson(body), kJsonType);
}

void Context::text(int status, std::string_view body) {
  res.status = status;
  res.setContent(std::string(body), kTextType);
}

void Context::empty(int status) {
  res.status = status;
  // Drops a body or source set earlier, so none goes out with this status.
  res.body.clear();
  res.source.reset();
}

void Context::redirect(int status, const std::string& location) {
  res.status = status;
  res.setHeader("Location", location);
}

void Context::jsonError(const Error& error, std::string_view prefix,
                        std::initializer_list<ErrorKind> answered) {
  json(statusFor(error, answered), {{"error", std::string(prefix) + error.message()}});
}

std::string dumpJson(const nlohmann::json& value) {
  // The library's default error handler throws on invalid UTF-8; this one substitutes.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dumpJson(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Qualified because this function hides the one in the outer namespace.
std::string getUID(const Context& ctx) { return wex::getUID(ctx.header("X-HC-User-ID")); }

}  // namespace wex::web
