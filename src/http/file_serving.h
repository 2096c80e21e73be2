// Serving files the way an HTTP file server does: content type from the name's extension or else
// from the first bytes (or fixed by the caller), validators (Last-Modified, ETag) and the
// conditional request headers, byte ranges (one range as 206 with Content-Range, several as
// multipart/byteranges, read by a bounded parser), HEAD without a body. File data is streamed
// from its source while the answer is written, never held whole.
//
// What an answer holds (the server relies on it):
// - 200 and 206 answers get `res.source` (the bytes to send: the file, one range of it, or the
//   multipart body) and a "Content-Length" header set here to that source's size. The server
//   keeps that header as it is and adds no other.
// - A HEAD request gets the same status and headers, Content-Length included, but no source and
//   no body: the server writes the headers given and nothing after them.
// - 304 carries no body and none of Content-Type, Content-Length, Content-Encoding; the
//   validators and other headers already set (ETag, Last-Modified, Cache-Control, Vary) stay.
//   412 carries no body either. The server must not add a Content-Length to a 304.
// - Errors (404, 403, 416, 500) are short texts in `res.body` (kTextType), whose length the
//   server adds.
// Functions here only fill the Response; they run on the handler's thread and are safe to call
// from several threads at once. Nothing here throws.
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
  // The tag of the same content in another encoding (with its quotes), "" for none: an
  // If-None-Match that names it is answered 304 as well.
  std::string sameContentEtag;
};

// Answers `req` with `file` into `res` (status, headers, body). Ranges apply to the bytes of
// `data` as they are. Conditions are checked in this order: If-Match (strong comparison; "*"
// matches any) or else If-Unmodified-Since, failing with 412; If-None-Match (weak comparison)
// or else If-Modified-Since, giving 304 for GET and HEAD (412 for other methods when
// If-None-Match matched); then If-Range (an entity tag compared strongly, or a date equal to
// modTime) decides whether Range applies. Range errors give 416 "invalid range", or, when no
// range overlaps the data, 416 "invalid range: failed to overlap" with Content-Range
// "bytes */<size>". Several ranges whose multipart answer would exceed twice the data's size
// plus kMultipartSlack bytes are answered with the whole data (200).
void serveContent(const Request& req, Response& res, FileSource file);

// The part headers a multipart answer may add to the ranges' bytes beyond twice the file size.
inline constexpr uint64_t kMultipartSlack = 4096;

struct DiskFileOptions {
  std::string contentType;     // fixed content type, "" to choose by name and bytes
  std::string attachmentName;  // when set: Content-Disposition attachment with this name
  // Runs exactly once in every case (errors included): when the server calls `res.onDone`
  // after the answer, or else when the last of the Response's onDone and the body source is
  // destroyed (an answer never sent). Must not throw.
  std::function<void()> onDone;
};

// Answers with the regular file at `path` (no ETag; Last-Modified from its mtime): 404 "404 page
// not found" when it does not exist or is not a regular file, 403 "403 Forbidden" when it may
// not be read, 500 "500 Internal Server Error" otherwise. Content-Disposition is set only once
// the file is open. The file is read with pread while the answer is written, never whole. Any
// `res.onDone` set before is kept and runs first.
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
// kInvalid: not "bytes=", or a range that does not parse; kNoOverlap: every range starts past
// the end (or is an empty suffix). Ranges that start past the end are dropped when others
// remain. A header naming more than kMaxRanges ranges (empty items between commas do not count)
// is ignored whatever they hold. Memory use does not grow with the header.
std::vector<ByteRange> parseRange(std::string_view value, uint64_t size, RangeError& error);

}  // namespace wex::http
