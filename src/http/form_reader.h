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
// parameter names in lower case, values unquoted (quoted-pair undone). Blanks are allowed around
// ";" and "=", and empty parameters (";;", a trailing ";"). An extended parameter
// "name*=UTF-8''%E2%82%AC" (UTF-8, US-ASCII or ISO-8859-1) is decoded into "name" and preferred
// to a plain "name"; one that does not decode stands for "" unless a plain one is given. None
// when the text is not a media type or a parameter repeats.
struct MediaType {
  std::string type;                           // "multipart/form-data"
  std::map<std::string, std::string> params;  // "boundary" -> "a b"
};
std::optional<MediaType> parseMediaType(std::string_view value);

// "form-data; name=file; filename=\"a.wex\"", with RFC 5987/2231 "filename*=UTF-8''a%20b.wex"
// decoded (and preferred over "filename" when both are given and it decodes; one that does not
// decode, alone, gives an empty file name). Quoted names keep their bytes as sent: browsers do not
// escape a backslash, so inside quotes a backslash escapes only a quote or a backslash, and when
// that leaves the quotes unbalanced (a name ending in "\") every backslash is taken as text. None
// when it does not parse or a parameter repeats.
struct ContentDisposition {
  std::string type;                     // "form-data", lower case
  std::optional<std::string> name;      // the field
  std::optional<std::string> filename;  // present (perhaps empty) for a file part
};
std::optional<ContentDisposition> parseContentDisposition(std::string_view value);

// A streaming multipart body parser: feed it the body in pieces of any size; the parts and their
// bytes come out the same whatever the pieces. The preamble before the first delimiter and the
// epilogue after the close delimiter are dropped; transport padding (blanks) may follow a
// delimiter. A part's bytes are passed on as soon as they cannot be the start of a delimiter: the
// parser holds back at most the boundary's length plus 3 bytes, and a part's header block, at most
// 16 KiB. Not thread-safe.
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

// Reads a form body for BodyPolicy::kForm into `out`, by the request's Content-Type:
// - multipart/form-data: text parts (no filename) give out.values, the first per name; the bytes
//   of every text part, repeated names included, count against policy.maxValueBytes. The first
//   file part of each field in policy.fileFields is written to a new file
//   "<policy.spoolDir()>/.upload-<16 hex digits>.part" (mode 0600, created exclusively) and listed
//   in out.files as soon as it begins; when the file cannot be created or written, its entry has
//   `error` set (and an empty path when nothing was created) and the rest of the part is dropped
//   while reading goes on. Other file parts are read and dropped. A boundary that is missing,
//   empty or longer than 70 characters, or a body that breaks the framing, is kBroken.
// - application/x-www-form-urlencoded (parameters allowed): the body, at most
//   policy.maxValueBytes, decoded with parseUrlEncoded at the end.
// - anything else, or no Content-Type: the body is read and dropped (kOk, no values).
// Every file it created stays listed in out.files whatever the outcome, so that the server can
// remove them all; out.values hold something only with kOk. Files are closed by finish(), or by
// the destructor when the body never ended. The server feeds every body byte, then calls
// finish() at its end. Not thread-safe; `out` must outlive the reader.
class FormReader {
 public:
  // `onFileStart`, when set, is called as each kept file part begins (out.values then hold the
  // text values before it).
  FormReader(const Headers& requestHeaders, const BodyPolicy& policy, Form& out,
             std::function<void()> onFileStart = nullptr);
  ~FormReader();

  // False when reading should stop: the values passed their bound (status kTooLarge) or the
  // form broke its framing (kBroken); later calls return false too.
  bool feed(const char* data, size_t len);
  // The status of the form once the body has ended (the same on every call): kTooLarge or kBroken
  // as feed() found, kBroken for a multipart body without its close delimiter, else kOk.
  BodyStatus finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace wex::http
