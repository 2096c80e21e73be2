// Serving files the ordinary way of an HTTP file server: content type from the name's extension
// or else from the first bytes, Last-Modified and the conditional request headers, byte ranges
// (one range as 206 with Content-Range, several as multipart/byteranges), HEAD without a body.
// File data is streamed from its source while the answer is written, never held whole.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wex::web {

class Context;

// A file to send.
struct FileSource {
  uint64_t size = 0;
  std::optional<std::time_t> modTime;  // none: no Last-Modified and no date conditions
  std::string name;                    // its extension chooses the content type
  // Copies up to `len` bytes at `offset` into `buf`; returns the count, 0 at the end, -1 on error.
  // Called from the connection's thread while the answer is written; must not throw.
  std::function<ssize_t(char* buf, size_t len, uint64_t offset)> read;
  // Runs once when the answer is done with the file (sent, failed or never started).
  std::function<void()> onDone;
};

// Answers `ctx` with `file`.
void serveContent(Context& ctx, FileSource file);

// Answers with the regular file at `path`: 404 "404 page not found" when it does not exist or is
// not a regular file, 403 "403 Forbidden" when it may not be read, 500 otherwise.
// `onOpened` runs when the file has been opened (before anything is sent), for headers such as
// Content-Disposition. `onDone` is called exactly once in every case, after the answer.
void serveDiskFile(Context& ctx, const std::filesystem::path& path,
                   const std::function<void()>& onOpened = nullptr,
                   std::function<void()> onDone = nullptr);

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
// Parses a Range header value for a file of `size` bytes.
std::vector<ByteRange> parseRange(std::string_view value, uint64_t size, RangeError& error);

// Percent-encodes `s` as a URL query component, except that a space becomes "%20".
std::string escapeComponent(std::string_view s);
// Percent-encodes one path segment.
std::string escapePathSegment(std::string_view s);

}  // namespace wex::web
