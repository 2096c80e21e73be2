// HTTP messages as handlers see them: the request (method, target, header fields, the body the
// server has read for its route) and the answer being built (status, header fields, a body in
// memory or streamed from a source). Free of any library type: handlers never see the parser or
// the socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wex::http {

// ASCII case-insensitive comparison (header names, tokens).
bool iequals(std::string_view a, std::string_view b);

// Header fields in arrival order; names are compared without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  // The first value of `name`, or null.
  const std::string* find(std::string_view name) const;
  // The first value of `name`, "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  size_t count(std::string_view name) const;

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// How the body of a request was read for its route.
enum class BodyStatus {
  kOk,        // read to its end (or there was none)
  kTooLarge,  // beyond the route's bound: not read (or read no further), the connection closes
  kBroken,    // cut short: the client stalled or went away, or a form broke its own framing
};

// A file part of a multipart form, written to disk as it arrived.
struct FormFile {
  std::string field;           // the form field ("file")
  std::string filename;        // the name the client sent (filename*= decoded)
  std::filesystem::path path;  // the copy; removed after the answer unless moved away
  uint64_t size = 0;           // bytes received
  std::string error;           // why the copy could not be written, "" when it was
};

// A form body: multipart/form-data or application/x-www-form-urlencoded.
struct Form {
  bool multipart = false;                     // the body was a multipart form
  std::map<std::string, std::string> values;  // text values, the first per name
  std::vector<FormFile> files;                // the file parts the route keeps, in order
};

class Request {
 public:
  std::string method;     // "GET"
  std::string target;     // as sent: "/a%20b?x=1"
  std::string path;       // the target's path, percent-decoded
  std::string rawQuery;   // after "?", as sent
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::string remoteAddr;                     // "127.0.0.1"
  std::map<std::string, std::string> params;  // the route's path parameters

  // The body as the route asked for it (see BodyPolicy): whole in `body`, or parsed in `form`.
  BodyStatus bodyStatus = BodyStatus::kOk;
  std::string body;
  Form form;

  // What a route's body hooks (BodyPolicy::onFileStart) keep for its handler; lives as long as
  // the request, so it is released however the request ends.
  std::shared_ptr<void> routeState;

  // First value of header `name`, "" when absent.
  std::string header(std::string_view name) const { return headers.get(name); }
  // First value of the query option `name` (decoded), "" when absent.
  std::string query(std::string_view name) const;
  // Path parameter `name`, "" when the route has none.
  const std::string& param(const std::string& name) const;
};

// A streamed answer body of known size. read() is called on a serving thread while the answer is
// written: it must not block for long (a local file is fine) and must not throw.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual uint64_t size() const = 0;
  // Copies up to `len` bytes at `offset` into `buf`: the count, or -1 when the data cannot be
  // had (the connection is then cut, as its length was promised).
  virtual ssize_t read(char* buf, size_t len, uint64_t offset) = 0;
  // The whole body when it lies in memory that outlives the answer: then it is written from
  // there, without a copy. Empty otherwise.
  virtual std::string_view memory() const { return {}; }
};

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;                    // the body, unless `source` is set
  std::shared_ptr<BodySource> source;  // a streamed body
  bool close = false;                  // end the connection after this answer
  // Runs exactly once when the answer is done with (sent, failed or never started).
  std::function<void()> onDone;

  void setContent(std::string content, std::string_view type);
  void setHeader(std::string_view name, std::string value) { headers.set(name, std::move(value)); }
};

inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// Decodes "a=1&b=two+words" (a query string or a URL-encoded form) into `out`, the first value
// per name; malformed pairs are skipped.
void parseUrlEncoded(std::string_view text, std::map<std::string, std::string>& out);

// The standard reason phrase of `status` ("Not Found"), "" for an unknown one.
std::string_view reasonPhrase(int status);

}  // namespace wex::http
