// The Range header parser and the answers built from it, on arbitrary header bytes and file sizes.
//
// Input: two bytes choose the file size and a mode, the rest is the header value.
// - byte 0 and the low 6 bits of byte 1: the size, 0 to 16383; bit 0x40 of byte 1 instead
//   chooses a size near 2^62 (arithmetic at the edges of 64 bits);
// - bit 0x80 of byte 1 puts "bytes=" before the rest, so most inputs reach the ranges.
//
// Properties: parseRange never returns more than kMaxRanges ranges; they are non-empty, inside
// [0, size), ascending, and neither overlap nor touch. Its outcome (kNone, kInvalid, kNoOverlap)
// is the one a plain model predicts, and for sizes up to 16383 the bytes its ranges cover are
// exactly the bytes the model's set covers. For sizes up to 4096 the answer of serveContent
// agrees: 416 on an error, the whole file (200) without ranges, one range as 206 with its bytes,
// several as 206 multipart whose length is what Content-Length says and at most twice the file
// plus kMultipartSlack, or else the whole file.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "http/file_serving.h"

namespace {

using wex::fuzz::check;
using wex::http::ByteRange;
using wex::http::RangeError;

constexpr uint64_t kModelMaxSize = 16383;
constexpr uint64_t kServeMaxSize = 4096;

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// [+-]? digits that fit a signed 64-bit integer.
std::optional<__int128> number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  bool tooLarge = false;  // leading zeros may make the text long, not the value
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (!tooLarge) v = v * 10 + (c - '0');
    if (v > (static_cast<__int128>(1) << 64)) tooLarge = true;
  }
  if (tooLarge) return std::nullopt;
  if (negative) v = -v;
  __int128 lo = -(static_cast<__int128>(1) << 63);
  __int128 hi = (static_cast<__int128>(1) << 63) - 1;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

struct Model {
  RangeError error = RangeError::kNone;
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // [first, last], as named, unmerged
};

// The rules read plainly: split at every comma, drop empty items, more than kMaxRanges items
// ignore the header, then each item on its own.
Model model(std::string_view header, uint64_t size) {
  Model m;
  if (header.empty()) return m;
  if (header.substr(0, 6) != "bytes=") {
    m.error = RangeError::kInvalid;
    return m;
  }
  std::vector<std::string_view> items;
  std::string_view rest = header.substr(6);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (items.size() > wex::http::kMaxRanges) return m;
  bool noOverlap = false;
  for (std::string_view item : items) {
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      m.error = RangeError::kInvalid;
      return m;
    }
    std::string_view first = trim(item.substr(0, dash));
    std::string_view last = trim(item.substr(dash + 1));
    if (first.empty()) {
      auto n = last.empty() || last[0] == '-' ? std::nullopt : number(last);
      if (!n || *n < 0) {
        m.error = RangeError::kInvalid;
        return m;
      }
      __int128 len = std::min<__int128>(*n, size);
      if (len == 0) {
        noOverlap = true;
      } else {
        m.spans.emplace_back(size - static_cast<uint64_t>(len), size - 1);
      }
      continue;
    }
    auto start = number(first);
    if (!start || *start < 0) {
      m.error = RangeError::kInvalid;
      return m;
    }
    if (*start >= static_cast<__int128>(size)) {
      noOverlap = true;
      continue;
    }
    __int128 end = static_cast<__int128>(size) - 1;
    if (!last.empty()) {
      auto e = number(last);
      if (!e || *start > *e) {
        m.error = RangeError::kInvalid;
        return m;
      }
      end = std::min(end, *e);
    }
    m.spans.emplace_back(static_cast<uint64_t>(*start), static_cast<uint64_t>(end));
  }
  if (m.spans.empty() && noOverlap) m.error = RangeError::kNoOverlap;
  return m;
}

std::string describe(std::string_view header, uint64_t size, const std::vector<ByteRange>& got) {
  std::string out = "size " + std::to_string(size) + ", header [" + std::string(header) + "]:";
  for (const ByteRange& r : got) {
    out += " " + std::to_string(r.start) + "+" + std::to_string(r.length);
  }
  return out;
}

std::string drain(const wex::http::Response& res) {
  if (!res.source) return res.body;
  std::string out(res.source->size(), '\0');
  size_t at = 0;
  while (at < out.size()) {
    ssize_t n = res.source->read(out.data() + at, out.size() - at, at);
    check(n > 0, "a body source stopped before its size");
    at += static_cast<size_t>(n);
  }
  return out;
}

void checkAnswer(std::string_view header, uint64_t size, RangeError error,
                 const std::vector<ByteRange>& ranges) {
  std::string data(size, '\0');
  for (uint64_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
  wex::http::Request req;
  req.method = "GET";
  req.headers.add("Range", std::string(header));
  wex::http::Response res;
  wex::http::FileSource file;
  file.data = wex::http::staticBytes(data);
  file.name = "f.bin";
  wex::http::serveContent(req, res, file);
  std::string detail = describe(header, size, ranges) + " status " + std::to_string(res.status);
  bool emptyFileNoOverlap = error == RangeError::kNoOverlap && size == 0;
  if (error != RangeError::kNone && !emptyFileNoOverlap) {
    check(res.status == 416 && !res.source, "a range error is not answered 416", detail);
    return;
  }
  std::string body = drain(res);
  check(res.headers.get("Content-Length") == std::to_string(body.size()),
        "Content-Length differs from the body", detail);
  if (res.status == 200) {
    check(body == data, "a 200 answer is not the whole file", detail);
    check(ranges.size() != 1, "one range answered with the whole file", detail);
    return;
  }
  check(res.status == 206, "unexpected status", detail);
  if (ranges.size() == 1) {
    check(body == data.substr(ranges[0].start, ranges[0].length), "206 with the wrong bytes",
          detail);
    return;
  }
  check(ranges.size() > 1, "206 without ranges", detail);
  check(body.size() <= 2 * size + wex::http::kMultipartSlack, "multipart answer too large", detail);
  // Every range's bytes follow its part header, in order.
  size_t at = 0;
  for (const ByteRange& r : ranges) {
    std::string head = "Content-Range: bytes " + std::to_string(r.start) + "-" +
                       std::to_string(r.start + r.length - 1) + "/" + std::to_string(size) +
                       "\r\n";
    size_t h = body.find(head, at);
    check(h != std::string::npos, "a part header is missing", detail);
    size_t dataAt = body.find("\r\n\r\n", h);
    check(dataAt != std::string::npos, "a part header does not end", detail);
    dataAt += 4;
    check(body.compare(dataAt, r.length, data, r.start, r.length) == 0, "a part's bytes differ",
          detail);
    at = dataAt + r.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  if (len < 2) return 0;
  uint64_t size = data[0] | (static_cast<uint64_t>(data[1] & 0x3F) << 8);
  bool huge = (data[1] & 0x40) != 0;
  if (huge) size = (uint64_t{1} << 62) + data[0];
  std::string header((data[1] & 0x80) != 0 ? "bytes=" : "");
  header.append(reinterpret_cast<const char*>(data) + 2, len - 2);

  RangeError error = RangeError::kNone;
  std::vector<ByteRange> got = wex::http::parseRange(header, size, error);
  std::string detail = describe(header, size, got);

  check(got.size() <= wex::http::kMaxRanges, "more ranges than kMaxRanges", detail);
  check(error == RangeError::kNone || got.empty(), "ranges returned with an error", detail);
  for (size_t i = 0; i < got.size(); ++i) {
    check(got[i].length > 0 && got[i].start < size && got[i].length <= size - got[i].start,
          "a range outside the file", detail);
    if (i > 0) {
      check(got[i].start > got[i - 1].start + got[i - 1].length,
            "ranges not ascending, overlapping or touching", detail);
    }
  }

  Model m = model(header, size);
  check(m.error == error, "the outcome differs from the model",
        detail + " model error " + std::to_string(static_cast<int>(m.error)));
  if (error == RangeError::kNone && m.spans.empty()) {
    check(got.empty(), "ranges where the model has none", detail);
  }
  if (error == RangeError::kNone && size <= kModelMaxSize) {
    std::vector<bool> want(size), have(size);
    for (auto [first, last] : m.spans) {
      for (uint64_t b = first; b <= last; ++b) want[b] = true;
    }
    for (const ByteRange& r : got) {
      for (uint64_t b = r.start; b < r.start + r.length; ++b) have[b] = true;
    }
    check(want == have, "covered bytes differ from the model", detail);
  }
  if (!huge && size <= kServeMaxSize) checkAnswer(header, size, error, got);
  return 0;
}
