// One HTTP request as the handlers see it: the parsed request, its path parameters, the body
// (read on demand, streamed where it may be large), and the answer being built.
//
// A Context lives on the thread of its connection for the duration of one request and is never
// shared.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace wex::web {

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kNotFoundText = "404 page not found";

// The header of one part of a multipart form.
struct FormPart {
  std::string name;      // the form field
  std::string filename;  // empty for a plain value
};

class Context {
 public:
  // `reader` is cpp-httplib's reader of a body not yet read, or null when the server has read
  // the body into `req.body` (or there is none).
  Context(const httplib::Request& req, httplib::Response& res,
          const httplib::ContentReader* reader);

  const httplib::Request& req;
  httplib::Response& res;

  // Path parameter `name`, "" when the route has none of that name.
  const std::string& param(const std::string& name) const;
  void setParams(std::map<std::string, std::string> params) { params_ = std::move(params); }

  // First value of the query option `name`, "" when absent.
  std::string query(const std::string& name) const;
  // First value of header `name` (matched without regard to case), "" when absent.
  std::string header(const std::string& name) const;

  enum class BodyStatus {
    kOk,
    kTooLarge,  // more than the limit: the rest was discarded
    kBroken,    // the connection failed or the framing was invalid
  };
  // Reads the whole body into `out`; at most `limit` bytes are kept.
  BodyStatus readBody(std::string& out, size_t limit);
  // Streams the body to `onData`, which returns false to stop (counted as kBroken).
  BodyStatus streamBody(const std::function<bool(const char*, size_t)>& onData);

  // True when the body is a multipart form with a usable boundary.
  bool isMultipart() const;
  // Streams a multipart body: `onPart` at the start of each part, then `onData` with its bytes.
  // Either callback returns false to stop.
  BodyStatus readMultipart(const std::function<bool(const FormPart&)>& onPart,
                           const std::function<bool(const char*, size_t)>& onData);

  // Leaves the body unread: it cannot be read to its end (its declared length is beyond any
  // bound), so the answer closes the connection instead of draining it.
  void leaveBodyUnread() {
    bodyTaken_ = true;
    bodyCut_ = true;
  }

  // Discards any unread body so that the connection can carry the next request. When reading
  // stopped part-way, the answer asks the client to close the connection instead.
  void drainBody();

  // Answers.
  void json(int status, const nlohmann::json& body);
  void jsonOrdered(int status, const nlohmann::ordered_json& body);
  void text(int status, std::string_view body);
  void empty(int status);
  void redirect(int status, const std::string& location);

 private:
  bool hasBody() const;

  const httplib::ContentReader* reader_;
  bool bodyTaken_ = false;
  bool bodyCut_ = false;  // reading stopped before the end of the body
  std::map<std::string, std::string> params_;
};

// Compact JSON text, invalid UTF-8 replaced by U+FFFD (keys come out sorted: objects are
// std::map based).
std::string dumpJson(const nlohmann::json& value);
std::string dumpJson(const nlohmann::ordered_json& value);

// The calling user's id: the header "X-HC-User-ID", "c" when absent or empty.
std::string getUID(const Context& ctx);

}  // namespace wex::web
