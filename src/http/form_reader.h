// Reading form bodies as they arrive: media types and Content-Disposition as the MIME and HTTP
// standards write them, a streaming multipart/form-data parser, and the form reader that the
// server feeds a request body to (text values kept in memory within a bound, kept file parts
// written to disk as they arrive, nothing held whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/router.h"

namespace wex::http {

// "Multipart/Form-Data; Boundary=\"a b\"; charset=utf-8": type and subtype in lower case,
// parameter names in lower case, values unquoted (quoted-pair undone). None when the text is not
// a media type.
struct MediaType {
  std::string type;                           // "multipart/form-data"
  std::map<std::string, std::string> params;  // "boundary" -> "a b"
};
std::optional<MediaType> parseMediaType(std::string_view value);

// "form-data; name=file; filename=\"a.wex\"", with RFC 5987/2231 "filename*=UTF-8''a%20b.wex"
// decoded (and preferred over "filename" when both are given). None when it does not parse.
struct ContentDisposition {
  std::string type;                     // "form-data", lower case
  std::optional<std::string> name;      // the field
  std::optional<std::string> filename;  // present (perhaps empty) for a file part
};
std::optional<ContentDisposition> parseContentDisposition(std::string_view value);

// Decodes "a=1&b=two+words" into `out` (first value per name); malformed pairs are skipped.
void parseUrlEncoded(std::string_view text, std::map<std::string, std::string>& out);

// A streaming multipart body parser: feed it the body in pieces of any size.
class MultipartParser {
 public:
  struct Part {
    Headers headers;
    std::string name;                     // from Content-Disposition, "" when none
    std::optional<std::string> filename;  // set for a file part
  };
  // onPart at the start of each part, then onData with its bytes (any number of calls). Either
  // returns false to stop the parser (feed then returns false).
  MultipartParser(std::string boundary, std::function<bool(const Part&)> onPart,
                  std::function<bool(const char*, size_t)> onData);
  ~MultipartParser();

  // False when the body breaks the multipart framing (also a part header block above 16 KiB),
  // or a callback stopped it; later calls then return false too.
  bool feed(const char* data, size_t len);
  // The body has ended: true when the closing delimiter was seen and nothing was wrong.
  bool finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads a form body for BodyPolicy::kForm into `out`. The server feeds every body byte, then
// calls finish() at its end.
class FormReader {
 public:
  FormReader(const Headers& requestHeaders, const BodyPolicy& policy, Form& out);
  ~FormReader();

  // False when reading should stop: the values passed their bound (status kTooLarge) or the
  // form broke its framing (kBroken). A form that is neither multipart nor URL-encoded is read
  // and dropped (no values).
  bool feed(const char* data, size_t len);
  // The status of the form once the body has ended.
  BodyStatus finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace wex::http
