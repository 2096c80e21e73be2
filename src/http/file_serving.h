// Serving files the way an HTTP file server does: content type from the name's extension or else
// from the first bytes (or fixed by the caller), validators (Last-Modified, ETag) and the
// conditional request headers, byte ranges (one range as 206 with Content-Range, several as
// multipart/byteranges, read by a bounded parser), HEAD without a body. File data is streamed
// from its source while the answer is written, never held whole.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace wex::http {

// A file to send.
struct FileSource {
  std::shared_ptr<BodySource> data;    // its bytes (data->size() is its size)
  std::optional<std::time_t> modTime;  // none: no Last-Modified and no date conditions
  std::string etag;                    // a strong tag with its quotes, "" for none
  std::string name;                    // its extension chooses the content type
  std::string contentType;             // when set, sent as it is (no guess from name or bytes)
  std::string contentEncoding;         // "gzip" when `data` is the compressed form
};

// Answers `req` with `file` into `res` (status, headers, body). Ranges apply to the bytes of
// `data` as they are.
void serveContent(const Request& req, Response& res, FileSource file);

struct DiskFileOptions {
  std::string contentType;     // fixed content type, "" to choose by name and bytes
  std::string attachmentName;  // when set: Content-Disposition attachment with this name
  std::function<void()> onDone;  // runs once after the answer, in every case
};

// Answers with the regular file at `path`: 404 "404 page not found" when it does not exist or is
// not a regular file, 403 "403 Forbidden" when it may not be read, 500 otherwise.
void serveDiskFile(const Request& req, Response& res, const std::filesystem::path& path,
                   DiskFileOptions options = {});

// A body source over bytes that live as long as the process (embedded files).
std::shared_ptr<BodySource> staticBytes(std::string_view data);

// The value of Content-Disposition for a download named `name`.
std::string contentDisposition(std::string_view name);

// The content type for a file name's extension, "" when the extension is unknown.
std::string typeByExtension(std::string_view name);
// The content type that the first bytes of a file suggest (at most 512 are looked at).
std::string detectContentType(std::string_view head);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::time_t t);
// Parses the three date forms of HTTP; none when the text is not a date.
std::optional<std::time_t> parseHttpDate(std::string_view text);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};
enum class RangeError { kNone, kInvalid, kNoOverlap };
// The most ranges one Range header may name; a header with more is ignored (the whole file is
// sent), whatever its length, without storing them.
inline constexpr size_t kMaxRanges = 64;
// Parses a Range header value for a file of `size` bytes: the ranges in ascending order with
// overlapping and adjacent ones merged. None ("" or ignored): an empty list and kNone.
std::vector<ByteRange> parseRange(std::string_view value, uint64_t size, RangeError& error);

// Percent-encodes `s` as a URL query component, except that a space becomes "%20".
std::string escapeComponent(std::string_view s);
// Percent-encodes one path segment.
std::string escapePathSegment(std::string_view s);

}  // namespace wex::http
