// The strict reader of HTTP/1.1 request framing: one request at a time from bytes as they
// arrive, refusing every form whose length could be read two ways (duplicate or signed
// Content-Length, Transfer-Encoding with Content-Length or with a coding other than chunked,
// malformed chunk sizes, obsolete line folding, white space before a field's colon, a body on
// GET, HEAD or OPTIONS, a repeated Host). Holds no library type in its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace wex::http {

class RequestParser {
 public:
  enum class State {
    kHeader,   // reading the request line and header fields
    kBody,     // the header is in; the body (if any) is being read
    kDone,     // the message is complete
    kRefused,  // the bytes are no acceptable request: answer refusedStatus() and close
  };

  // `maxHeaderBytes`: the request line and all fields together; more is refused with 431.
  explicit RequestParser(size_t maxHeaderBytes);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Parses from `data`; returns how many bytes it took. In kHeader nothing is taken until the
  // whole header block is there: the caller keeps the bytes and calls again with more. After
  // the header (state kBody), body bytes go to the sink set by setBodySink; the message ends in
  // kDone, and any bytes after it belong to the next request.
  size_t feed(const char* data, size_t len);

  State state() const { return state_; }
  // For kRefused: 400, 431 or 501, and a short reason for the log.
  int refusedStatus() const { return refusedStatus_; }
  const std::string& refusedReason() const { return refusedReason_; }

  // The request line and header fields (filled once the header is in).
  Request& request() { return request_; }
  // After the header: whether a body follows, and its declared length (none when chunked).
  bool hasBody() const;
  bool chunked() const;
  std::optional<uint64_t> contentLength() const;
  // Whether the connection may carry another request after this one.
  bool keepAlive() const;

  // Receives body bytes (decoded from chunks); returning false stops the parser (kRefused is not
  // set: the caller decides what the stop means).
  void setBodySink(std::function<bool(const char*, size_t)> sink) { sink_ = std::move(sink); }
  // True when the sink stopped the parser.
  bool stopped() const { return stopped_; }

 private:
  class Impl;
  friend class Impl;
  void refuse(int status, std::string reason);
  // Checks the raw header block up to `len` for what the library reads leniently.
  bool scanHeaderBytes(const char* data, size_t len);
  bool checkHeader();

  std::unique_ptr<Impl> impl_;
  State state_ = State::kHeader;
  int refusedStatus_ = 0;
  std::string refusedReason_;
  Request request_;
  std::function<bool(const char*, size_t)> sink_;
  bool stopped_ = false;
  size_t maxHeaderBytes_;
  size_t scanned_ = 0;    // header bytes already checked by scanHeaderBytes
  size_t headerEnd_ = 0;  // the length of the header block, once its end is seen
  size_t contentLengths_ = 0;
  size_t transferEncodings_ = 0;
  bool teRefused_ = false;
  bool clRefused_ = false;  // a Content-Length that is not plain digits
};

// Splits a request target "/a%20b?x=1" into its decoded path and raw query; false when the path
// is not an origin form ("/...") or holds a broken escape.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);

}  // namespace wex::http
