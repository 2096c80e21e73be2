#include "http/request_parser.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <optional>

#include "base/url.h"

namespace wex::http {
namespace beasthttp = boost::beast::http;
using boost::beast::error_code;

namespace {

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The library's parser with our callbacks: fields go into the Request, body bytes to the sink.
class RequestParser::Impl : public beasthttp::basic_parser<true> {
 public:
  explicit Impl(RequestParser& owner) : owner_(owner) {}

 private:
  void on_request_impl(beasthttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code& ec) override {
    Request& r = owner_.request_;
    r.method.assign(method.data(), method.size());
    r.target.assign(target.data(), target.size());
    r.version = static_cast<unsigned>(version);
    if (!splitTarget(r.target, r.path, r.rawQuery)) ec = beasthttp::error::bad_target;
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
    ec = beasthttp::error::bad_version;
  }

  void on_field_impl(beasthttp::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, error_code&) override {
    if (name == beasthttp::field::content_length) {
      ++owner_.contentLengths_;
      // The library takes a list of equal lengths ("5, 5") as one; we take plain digits only.
      std::string_view digits = trimOws(std::string_view(value.data(), value.size()));
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        owner_.clRefused_ = true;
      }
    }
    if (name == beasthttp::field::transfer_encoding) {
      ++owner_.transferEncodings_;
      // Only "chunked" alone is a coding we read; anything else would leave the body's end
      // unknown (and the library would read such a body as empty).
      if (!iequals(trimOws(std::string_view(value.data(), value.size())), "chunked")) {
        owner_.teRefused_ = true;
      }
    }
    owner_.request_.headers.add(std::string(nameText.data(), nameText.size()),
                                std::string(value.data(), value.size()));
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    return deliver(body, ec);
  }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    return deliver(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t deliver(boost::beast::string_view body, error_code& ec) {
    if (owner_.sink_ && !owner_.sink_(body.data(), body.size())) {
      owner_.stopped_ = true;
      ec = beasthttp::error::body_limit;  // any error stops the parser; the flag says why
    }
    return body.size();
  }

  RequestParser& owner_;
};

RequestParser::RequestParser(size_t maxHeaderBytes)
    : impl_(std::make_unique<Impl>(*this)), maxHeaderBytes_(maxHeaderBytes) {
  impl_->header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
  impl_->body_limit(boost::none);  // each route bounds its own body
  impl_->eager(true);
}

RequestParser::~RequestParser() = default;

void RequestParser::refuse(int status, std::string reason) {
  state_ = State::kRefused;
  refusedStatus_ = status;
  refusedReason_ = std::move(reason);
}

bool RequestParser::scanHeaderBytes(const char* data, size_t len) {
  // Lines that begin with white space (obsolete folding, or a field name the library would take
  // with its leading blank) are refused; so is a bare CR or LF, which the library reads as a
  // line end in some places and not in others.
  for (size_t i = scanned_; i < len; ++i) {
    char c = data[i];
    if (c == '\n') {
      if (i == 0 || data[i - 1] != '\r') {
        refuse(400, "bare LF");
        return false;
      }
      if (i >= 3 && data[i - 2] == '\n' && data[i - 3] == '\r') {
        headerEnd_ = i + 1;
        return true;
      }
      if (i + 1 < len && (data[i + 1] == ' ' || data[i + 1] == '\t')) {
        refuse(400, "obsolete line folding");
        return false;
      }
    } else if (c == '\r' && i + 1 < len && data[i + 1] != '\n') {
      refuse(400, "bare CR");
      return false;
    }
  }
  // Stop short of a CR or LF that may pair with the next bytes.
  scanned_ = len >= 3 ? len - 3 : 0;
  return true;
}

namespace {

// A Content-Length of digits only whose value passes 64 bits is a length beyond any bound, not
// a malformed one: the header block with such values replaced by the largest length, or none
// when there is none.
std::optional<std::string> clampHugeLengths(std::string_view block) {
  constexpr std::string_view kMax = "18446744073709551615";
  std::optional<std::string> out;
  size_t lineStart = block.find("\r\n");  // after the request line
  while (lineStart != std::string_view::npos && lineStart + 2 < block.size()) {
    size_t begin = lineStart + 2;
    size_t end = block.find("\r\n", begin);
    if (end == std::string_view::npos) break;
    std::string_view line = block.substr(begin, end - begin);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), "content-length")) {
      std::string_view value = trimOws(line.substr(colon + 1));
      std::string_view digits = value;
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      const bool allDigits =
          !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
      if (allDigits &&
          (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax))) {
        if (!out) out.emplace(block);
        // One is enough: a second Content-Length is refused anyway.
        out->replace(static_cast<size_t>(value.data() - block.data()), value.size(), kMax);
        break;
      }
    }
    lineStart = end;
  }
  return out;
}

}  // namespace

size_t RequestParser::feed(const char* data, size_t len) {
  if (state_ == State::kRefused || state_ == State::kDone || len == 0) return 0;
  size_t taken = 0;
  if (state_ == State::kHeader) {
    // The library is given the header block only when it is whole, so that it takes it in one
    // piece (and our checks above see it first).
    if (!scanHeaderBytes(data, std::min(len, maxHeaderBytes_))) return 0;
    if (headerEnd_ == 0) {
      if (len > maxHeaderBytes_) refuse(431, "header too large");
      return 0;
    }
    std::string_view block(data, headerEnd_);
    std::optional<std::string> clamped = clampHugeLengths(block);
    if (clamped) block = *clamped;
    error_code ec;
    impl_->eager(false);
    taken = impl_->put(boost::asio::const_buffer(block.data(), block.size()), ec);
    impl_->eager(true);
    if (!ec && taken != block.size()) ec = beasthttp::error::need_more;
    if (ec) {
      if (ec == beasthttp::error::header_limit) {
        refuse(431, "header too large");
      } else {
        refuse(400, ec.message());
      }
      return 0;
    }
    taken = headerEnd_;
    if (!impl_->is_header_done()) return taken;
    if (!checkHeader()) return 0;
    // The body waits for the caller, who sets its sink after looking at the header.
    state_ = impl_->is_done() ? State::kDone : State::kBody;
    return taken;
  }
  while (len > 0 && state_ == State::kBody) {
    error_code ec;
    size_t n = impl_->put(boost::asio::const_buffer(data, len), ec);
    taken += n;
    data += n;
    len -= n;
    if (stopped_) return taken;
    if (ec == beasthttp::error::need_more) break;
    if (ec) {
      refuse(400, ec.message());
      return taken;
    }
    if (impl_->is_done()) state_ = State::kDone;
    if (n == 0) break;
  }
  return taken;
}

bool RequestParser::checkHeader() {
  if (contentLengths_ > 1) {
    refuse(400, "repeated Content-Length");
    return false;
  }
  if (clRefused_) {
    refuse(400, "malformed Content-Length");
    return false;
  }
  // Two hosts would let a check read one and a router the other.
  if (request_.headers.count("Host") > 1) {
    refuse(400, "repeated Host");
    return false;
  }
  if (transferEncodings_ > 0) {
    if (transferEncodings_ > 1 || teRefused_) {
      refuse(501, "unsupported Transfer-Encoding");
      return false;
    }
    if (request_.version < 11) {
      refuse(400, "Transfer-Encoding in HTTP/1.0");
      return false;
    }
  }
  const std::string& m = request_.method;
  if ((m == "GET" || m == "HEAD" || m == "OPTIONS") && hasBody()) {
    refuse(400, "body on " + m);
    return false;
  }
  return true;
}

bool RequestParser::hasBody() const {
  if (impl_->chunked()) return true;
  auto n = impl_->content_length();
  return n && *n > 0;
}

bool RequestParser::chunked() const { return impl_->chunked(); }

std::optional<uint64_t> RequestParser::contentLength() const {
  auto n = impl_->content_length();
  if (!n) return std::nullopt;
  return *n;
}

bool RequestParser::keepAlive() const { return impl_->keep_alive(); }

bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (target.empty() || target.front() != '/') return false;
  size_t q = target.find('?');
  rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  path = percentDecodePath(target.substr(0, q));
  return true;
}

}  // namespace wex::http
