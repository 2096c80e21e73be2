// Raw request bytes through the request parser, fed the way the server feeds it: in the header
// phase the unconsumed bytes are kept and given again, from the request's start, with the next
// read; in the body phase what the parser takes is gone; after a complete request the remaining
// bytes start the next one.
//
// The first byte chooses the mode:
// - raw: the next bytes give the sizes of the reads (cycled) and the header bound; the rest is the
//   connection's bytes. Properties: no crash or sanitizer report; fed whole or in those reads,
//   the same requests come out (method, target, fields, body) and the connection ends the same
//   way (the same refusal, or the same request in the making); every request that is accepted
//   has framing that can be read only one way, checked on its raw bytes: every line ends in
//   CRLF, no field line begins with a blank, every field name is a token directly followed by
//   ":", the fields are exactly those lines, at most one Content-Length and it is plain digits,
//   Transfer-Encoding only once, only "chunked" and never with Content-Length, no body on GET,
//   HEAD or OPTIONS; the body has the declared length, or is what a plain chunked decoder reads
//   from exactly the bytes the parser took.
// - structured: the rest describes a well-formed request (method, target, fields, a body sent
//   with Content-Length or in chunks) that the target writes, followed by a second request.
//   Property: exactly these two requests come out, with their bodies, whatever the reads.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_util.h"
#include "http/message.h"
#include "http/request_parser.h"

namespace {

using wex::fuzz::check;
using wex::fuzz::Input;
using wex::fuzz::violated;
using wex::http::RequestParser;

struct Parsed {
  std::string method;
  std::string target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  bool chunked = false;
  std::optional<uint64_t> contentLength;
  std::string body;
  std::string rawHeader;  // the bytes of the request line and fields, with the blank line
  std::string rawBody;    // the bytes the parser took for the body

  bool operator==(const Parsed& o) const {
    return method == o.method && target == o.target && version == o.version &&
           fields == o.fields && chunked == o.chunked && contentLength == o.contentLength &&
           body == o.body && rawHeader == o.rawHeader && rawBody == o.rawBody;
  }
};

struct Outcome {
  std::vector<Parsed> requests;  // the complete ones
  RequestParser::State end = RequestParser::State::kHeader;
  int refusedStatus = 0;
  std::optional<Parsed> partial;  // the one in its body when the bytes ran out
  std::string unread;             // bytes given and not taken at the end
};

std::string describe(const Outcome& o) {
  std::string out = std::to_string(o.requests.size()) + " requests, end state " +
                    std::to_string(static_cast<int>(o.end)) + ", refused " +
                    std::to_string(o.refusedStatus) + ", unread " + std::to_string(o.unread.size());
  for (const Parsed& p : o.requests) {
    out += "\n  " + p.method + " " + p.target + " body " + std::to_string(p.body.size());
  }
  return out;
}

// Feeds `bytes` in reads whose sizes cycle through `reads` (empty: all at once).
Outcome parseStream(std::string_view bytes, const std::vector<size_t>& reads, size_t maxHeader) {
  Outcome out;
  size_t pos = 0;
  size_t next = 0;
  std::string buf;  // what has been read and not taken
  auto readMore = [&]() {
    if (pos == bytes.size()) return false;
    size_t n = bytes.size() - pos;
    if (!reads.empty()) n = std::min(n, reads[next++ % reads.size()]);
    buf.append(bytes.substr(pos, n));
    pos += n;
    return true;
  };
  auto parser = std::make_unique<RequestParser>(maxHeader);
  Parsed cur;
  parser->setBodySink([&cur](const char* d, size_t n) {
    cur.body.append(d, n);
    return true;
  });
  for (;;) {
    const RequestParser::State state = parser->state();
    if (state == RequestParser::State::kRefused) {
      out.end = state;
      out.refusedStatus = parser->refusedStatus();
      break;
    }
    if (state == RequestParser::State::kDone) {
      out.requests.push_back(std::move(cur));
      cur = Parsed();
      parser = std::make_unique<RequestParser>(maxHeader);
      parser->setBodySink([&cur](const char* d, size_t n) {
        cur.body.append(d, n);
        return true;
      });
      continue;
    }
    if (buf.empty() && !readMore()) {
      out.end = state;
      if (state == RequestParser::State::kBody) out.partial = std::move(cur);
      break;
    }
    size_t taken = parser->feed(buf.data(), buf.size());
    check(taken <= buf.size(), "the parser took more than it was given");
    if (state == RequestParser::State::kHeader) {
      if (parser->state() == RequestParser::State::kHeader) {
        check(taken == 0, "bytes taken while the header is still in the making");
        if (!readMore()) {
          out.end = RequestParser::State::kHeader;
          break;
        }
        continue;
      }
      if (parser->state() == RequestParser::State::kRefused) continue;
      wex::http::Request& r = parser->request();
      cur.method = r.method;
      cur.target = r.target;
      cur.version = r.version;
      for (const auto& f : r.headers) cur.fields.push_back(f);
      cur.chunked = parser->chunked();
      cur.contentLength = parser->contentLength();
      // The same call may have taken the first body bytes too.
      const size_t headerEnd = buf.find("\r\n\r\n");
      check(headerEnd != std::string::npos && headerEnd + 4 <= taken,
            "a header accepted before its blank line", buf);
      cur.rawHeader = buf.substr(0, headerEnd + 4);
      cur.rawBody = buf.substr(headerEnd + 4, taken - headerEnd - 4);
      buf.erase(0, taken);
      continue;
    }
    // The body: what is taken is gone.
    cur.rawBody += buf.substr(0, taken);
    buf.erase(0, taken);
    if (parser->state() == RequestParser::State::kBody && taken == 0 && !readMore()) {
      out.end = RequestParser::State::kBody;
      out.partial = std::move(cur);
      break;
    }
  }
  out.unread = buf + std::string(bytes.substr(pos));
  return out;
}

bool isTchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view kMaxLength = "18446744073709551615";

// Whether the decimal `digits` stand for a number beyond 64 bits.
bool exceeds64Bits(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits.size() > kMaxLength.size() ||
         (digits.size() == kMaxLength.size() && digits > kMaxLength);
}

// A plain chunked decoder: hex size, an optional extension after ";", CRLF, the data, CRLF; after
// the last chunk, trailer lines up to an empty one. None unless it reads exactly all of `raw`.
std::optional<std::string> decodeChunked(std::string_view raw) {
  std::string out;
  for (;;) {
    size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = raw.substr(0, eol);
    raw.remove_prefix(eol + 2);
    size_t digits = 0;
    uint64_t size = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
      if (size >> 60) return std::nullopt;
      char c = line[digits];
      size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    std::string_view ext = trimOws(line.substr(digits));
    if (!ext.empty() && ext.front() != ';') return std::nullopt;
    if (size == 0) break;
    if (raw.size() < size + 2 || raw.substr(size, 2) != "\r\n") return std::nullopt;
    out.append(raw.substr(0, size));
    raw.remove_prefix(size + 2);
  }
  for (;;) {
    size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    raw.remove_prefix(eol + 2);
    if (eol == 0) break;
  }
  if (!raw.empty()) return std::nullopt;
  return out;
}

// The framing of an accepted request, checked on its raw bytes.
void checkFraming(const Parsed& p, bool complete) {
  std::string_view raw = p.rawHeader;
  check(raw.ends_with("\r\n\r\n"), "the header does not end in a blank line", raw);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n') check(i > 0 && raw[i - 1] == '\r', "a bare LF in an accepted header", raw);
    if (raw[i] == '\r') check(i + 1 < raw.size() && raw[i + 1] == '\n', "a bare CR", raw);
  }
  // The field lines, between the request line and the blank line.
  std::string_view rest = raw.substr(raw.find("\r\n") + 2);
  rest.remove_suffix(2);
  std::vector<std::pair<std::string, std::string>> lines;
  size_t lengths = 0;
  size_t codings = 0;
  std::string_view length;
  std::string_view coding;
  while (!rest.empty()) {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    check(!line.empty() && line.front() != ' ' && line.front() != '\t',
          "an accepted field line begins with a blank", raw);
    size_t colon = line.find(':');
    check(colon != std::string_view::npos && colon > 0, "a field line without a name", raw);
    std::string_view name = line.substr(0, colon);
    check(std::all_of(name.begin(), name.end(), isTchar), "a field name that is no token", raw);
    std::string_view value = trimOws(line.substr(colon + 1));
    // Digits beyond 64 bits are handed on as the largest length.
    const bool hugeLength = wex::http::iequals(name, "Content-Length") && allDigits(value) &&
                            exceeds64Bits(value);
    lines.emplace_back(std::string(name), hugeLength ? std::string(kMaxLength) : std::string(value));
    if (wex::http::iequals(name, "Content-Length")) {
      ++lengths;
      length = value;
    }
    if (wex::http::iequals(name, "Transfer-Encoding")) {
      ++codings;
      coding = value;
    }
  }
  check(lines == p.fields, "the fields differ from the header's lines", raw);
  check(lengths <= 1, "more than one Content-Length accepted", raw);
  if (lengths == 1) check(allDigits(length), "a Content-Length that is not plain digits", raw);
  if (codings > 0) {
    check(codings == 1, "more than one Transfer-Encoding accepted", raw);
    check(lengths == 0, "Transfer-Encoding together with Content-Length", raw);
    check(wex::http::iequals(coding, "chunked"), "a transfer coding other than chunked", raw);
    check(p.chunked, "Transfer-Encoding: chunked, but the body is not read in chunks", raw);
  } else {
    check(!p.chunked, "a chunked body without Transfer-Encoding", raw);
  }
  if (lengths == 1) {
    // Digits beyond 64 bits read as the largest length: beyond every bound.
    std::string_view digits = length.substr(std::min(length.find_first_not_of('0'),
                                                     length.size() - 1));
    check(p.contentLength.has_value() &&
              std::to_string(*p.contentLength) ==
                  (exceeds64Bits(digits) ? std::string(kMaxLength) : std::string(digits)),
          "the declared length differs from the field", raw);
  }
  if (p.method == "GET" || p.method == "HEAD" || p.method == "OPTIONS") {
    check(!p.chunked && p.contentLength.value_or(0) == 0, "a body on " + p.method, raw);
  }
  if (!complete) return;
  if (p.chunked) {
    std::optional<std::string> decoded = decodeChunked(p.rawBody);
    check(decoded.has_value(), "a chunked body that a plain decoder does not read",
          std::string(raw) + p.rawBody);
    check(*decoded == p.body, "the chunked body differs from a plain decoder's",
          std::string(raw) + p.rawBody);
  } else {
    check(p.body.size() == p.contentLength.value_or(0), "the body differs from its length", raw);
    check(p.body == p.rawBody, "the body is not the bytes after the header", raw);
  }
}

void compareOutcomes(const Outcome& whole, const Outcome& pieces, std::string_view bytes) {
  std::string detail = "whole: " + describe(whole) + "\nin pieces: " + describe(pieces) +
                       "\nbytes: " + std::string(bytes.substr(0, 2048));
  check(whole.requests == pieces.requests, "the requests depend on the reads", detail);
  check(whole.end == pieces.end, "the end depends on the reads", detail);
  check(whole.refusedStatus == pieces.refusedStatus, "the refusal depends on the reads", detail);
  check(whole.partial.has_value() == pieces.partial.has_value() &&
            (!whole.partial || *whole.partial == *pieces.partial),
        "the request in the making depends on the reads", detail);
}

std::vector<size_t> readSizes(Input& in) {
  std::vector<size_t> reads;
  const size_t count = 1 + in.byte() % 4;
  for (size_t i = 0; i < count; ++i) {
    uint8_t b = in.byte();
    reads.push_back(b < 128 ? 1 + b % 8 : 1 + (size_t{b} - 128) * 13);
  }
  return reads;
}

void rawMode(Input& in) {
  std::vector<size_t> reads = readSizes(in);
  const size_t maxHeader = 64 + size_t{in.byte()} * 16;
  std::string_view bytes = in.rest();
  Outcome whole = parseStream(bytes, {}, maxHeader);
  Outcome pieces = parseStream(bytes, reads, maxHeader);
  compareOutcomes(whole, pieces, bytes);
  for (const Parsed& p : whole.requests) checkFraming(p, true);
  if (whole.partial) checkFraming(*whole.partial, false);
}

std::string tokenFrom(std::string_view bytes, std::string_view fallback) {
  std::string out;
  for (char c : bytes) {
    if (isTchar(c)) out.push_back(c);
  }
  return out.empty() ? std::string(fallback) : out;
}

void structuredMode(Input& in) {
  static const char* const kMethods[] = {"POST", "PUT", "PATCH", "DELETE", "GET", "HEAD",
                                         "OPTIONS", "PROPFIND"};
  std::vector<size_t> reads = readSizes(in);
  const std::string method = kMethods[in.byte() % 8];
  const bool bodiless = method == "GET" || method == "HEAD" || method == "OPTIONS";
  std::string target = "/";
  for (char c : in.take(in.byte() % 24)) {
    target.push_back(c > 0x20 && c < 0x7f ? c : 'a');
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: a\r\n";
  const size_t fields = in.byte() % 6;
  for (size_t i = 0; i < fields; ++i) {
    std::string name = "X-" + tokenFrom(in.take(in.byte() % 8), "f");
    std::string value;
    for (char c : in.take(in.byte() % 16)) {
      auto u = static_cast<unsigned char>(c);
      value.push_back(u >= 0x21 && u != 0x7f ? c : (value.empty() ? 'v' : ' '));
    }
    while (!value.empty() && value.back() == ' ') value.pop_back();
    request += name + ":" + (in.byte() % 2 ? " " : "") + value + "\r\n";
  }
  const uint8_t framing = bodiless ? 0 : in.byte() % 3;  // 0: none, 1: length, 2: chunked
  std::string body(in.take(in.byte() % 200));
  if (framing == 0) body.clear();
  if (framing == 1) {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  } else if (framing == 2) {
    request += "Transfer-Encoding: chunked\r\n\r\n";
    size_t at = 0;
    while (at < body.size()) {
      size_t n = std::min(body.size() - at, size_t{1} + in.byte() % 64);
      char size[32];
      std::snprintf(size, sizeof size, in.byte() % 2 ? "%zx" : "%zX", n);
      request += size;
      if (in.byte() % 4 == 0) request += ";ext=\"a b\"";
      request += "\r\n" + body.substr(at, n) + "\r\n";
      at += n;
    }
    request += "0\r\n";
    if (in.byte() % 4 == 0) request += "X-Trailer: t\r\n";
    request += "\r\n";
  } else {
    request += "\r\n";
  }
  const std::string secondBody(in.byte() % 8, 'z');
  request += "POST /second HTTP/1.1\r\nHost: b\r\nContent-Length: " +
             std::to_string(secondBody.size()) + "\r\n\r\n" + secondBody;

  Outcome pieces = parseStream(request, reads, size_t{64} << 10);
  Outcome whole = parseStream(request, {}, size_t{64} << 10);
  compareOutcomes(whole, pieces, request);
  check(pieces.requests.size() == 2, "a well-formed pair is not two requests",
        describe(pieces) + "\n" + request);
  check(pieces.end == RequestParser::State::kHeader && pieces.unread.empty(),
        "bytes left after a well-formed pair", request);
  const Parsed& first = pieces.requests[0];
  check(first.method == method && first.target == target, "the request line differs", request);
  check(first.body == body, "the first body differs", request);
  check(pieces.requests[1].target == "/second" && pieces.requests[1].body == secondBody,
        "the second request differs", request);
  for (const Parsed& p : pieces.requests) checkFraming(p, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  if (in.byte() % 4 == 0) {
    structuredMode(in);
  } else {
    rawMode(in);
  }
  return 0;
}
