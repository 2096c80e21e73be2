/*
 * Checks how byte content is served over HTTP: reading and merging Range headers, single and
 * multipart range answers, conditional headers and their precedence, content types, and files on
 * disk. In most tests makeRequest builds a Request from a header map, serveContent or
 * serveDiskFile fills a Response, and bodyOf drains the source so that the bytes can be compared
 * with the headers. The in-memory tests share kData and change one property of memoryFile at a
 * time. The disk tests write into a temporary folder held by their fixture, and also check when
 * onDone runs relative to the life of the body. The last tests call the date, disposition and type
 * helpers directly.
 */
#include "http/file_serving.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "testing/test_util.h"

namespace wex::http {
namespace {

using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;  // start, length

// The bytes a response would send: its source read to the end in small reads, or its body.
std::string bodyOf(const Response& res) {
  if (!res.source) return res.body;
  std::string out;
  // Seven bytes is deliberately small: a longer body takes many reads, and their edges do not line
  // up with the parts of a multipart answer.
  char buf[7];
  while (out.size() < res.source->size()) {
    ssize_t n = res.source->read(buf, sizeof buf, out.size());
    // Zero counts as a failure too, because the loop asks only while promised bytes are
    // outstanding. Without the break a source that stops early would loop forever.
    if (n <= 0) {
      ADD_FAILURE() << "read stopped at " << out.size() << " of " << res.source->size();
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A header with an empty value is passed on as well. The cases without a range send Range that way
// and expect the whole file.
Request makeRequest(std::string method, const std::map<std::string, std::string>& headers) {
  Request req;
  req.method = std::move(method);
  for (const auto& [name, value] : headers) req.headers.add(name, value);
  return req;
}

// A file of 100 bytes "0123456789" repeated, tagged "v1", modified at kModTime.
constexpr std::time_t kModTime = 784111777;
// The byte at offset i is the digit i % 10, so expected bytes follow from the offsets: 50-51 must
// read "01" and 90-99 must read "0123456789".
const std::string kData = [] {
  std::string s;
  for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}();

// An empty etag gives a file without a tag. The .txt name is what leads to the text/plain type
// expected by the range tests.
FileSource memoryFile(std::string_view data = kData, std::string etag = "\"v1\"") {
  FileSource f;
  f.data = staticBytes(data);
  f.modTime = kModTime;
  f.etag = std::move(etag);
  f.name = "notes.txt";
  return f;
}

// Builds n one-byte ranges, step bytes apart: rangesOf(3, 2) is "bytes=0-0,2-2,4-4". A step of 2
// or more leaves gaps, so nothing merges; with a step of 1 the ranges touch and would become one
// if the header were honoured.
std::string rangesOf(size_t n, uint64_t step) {
  std::string h = "bytes=";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) h += ",";
    h += std::to_string(i * step) + "-" + std::to_string(i * step);
  }
  return h;
}

// One header applied to a file of the given size. No error together with no ranges means that the
// header has no effect and the whole file is due.
struct RangeCase {
  const char* name;
  std::string header;
  uint64_t size;
  RangeError error;
  Pairs ranges;
};

// Three outcomes are kept apart: kInvalid for a header that cannot be read, kNoOverlap for a
// readable one that names no byte of the file, and kNone otherwise. Header positions include both
// ends while results are start and length, so in a 10-byte file 0-3 gives {0, 4}, 8-100 gives {8,
// 2} and -3 gives {7, 3}.
TEST(ParseRange, Table) {
  const RangeCase cases[] = {
      {"none", "", 10, RangeError::kNone, {}},
      {"first bytes", "bytes=0-3", 10, RangeError::kNone, {{0, 4}}},
      {"open end", "bytes=4-", 10, RangeError::kNone, {{4, 6}}},
      {"end beyond size is cut", "bytes=8-100", 10, RangeError::kNone, {{8, 2}}},
      {"suffix", "bytes=-3", 10, RangeError::kNone, {{7, 3}}},
      {"suffix longer than file", "bytes=-30", 10, RangeError::kNone, {{0, 10}}},
      {"two ranges with spaces", "bytes= 0-1 , 5-6", 10, RangeError::kNone, {{0, 2}, {5, 2}}},
      {"empty specs skipped", "bytes=,0-1,", 10, RangeError::kNone, {{0, 2}}},
      {"only empty specs", "bytes=, ,", 10, RangeError::kNone, {}},
      {"start past the end", "bytes=10-", 10, RangeError::kNoOverlap, {}},
      {"start past the end, end not looked at", "bytes=20-5", 10, RangeError::kNoOverlap, {}},
      {"one of two past the end", "bytes=20-,0-0", 10, RangeError::kNone, {{0, 1}}},
      {"zero suffix", "bytes=-0", 10, RangeError::kNoOverlap, {}},
      {"any range of an empty file", "bytes=0-", 0, RangeError::kNoOverlap, {}},
      {"other unit", "items=0-1", 10, RangeError::kInvalid, {}},
      {"no dash", "bytes=5", 10, RangeError::kInvalid, {}},
      {"end before start", "bytes=5-4", 10, RangeError::kInvalid, {}},
      {"letters", "bytes=a-b", 10, RangeError::kInvalid, {}},
      {"bare dash", "bytes=-", 10, RangeError::kInvalid, {}},
      {"negative suffix", "bytes=--3", 10, RangeError::kInvalid, {}},
      {"two signs", "bytes=-+-0", 10, RangeError::kInvalid, {}},
      {"two signs at the end", "bytes=0-+-0", 10, RangeError::kInvalid, {}},
      {"two signs at the start", "bytes=+-0-1", 10, RangeError::kInvalid, {}},
      {"huge number", "bytes=0-99999999999999999999", 10, RangeError::kInvalid, {}},
      {"invalid after a good one", "bytes=0-1,x", 10, RangeError::kInvalid, {}},
      // Merging: the answer never names a byte twice and never splits a stretch.
      {"sorted ascending", "bytes=5-6,0-1", 10, RangeError::kNone, {{0, 2}, {5, 2}}},
      {"overlapping merged", "bytes=0-4,2-6", 10, RangeError::kNone, {{0, 7}}},
      {"adjacent merged", "bytes=0-1,2-3", 10, RangeError::kNone, {{0, 4}}},
      {"contained merged", "bytes=0-9,3-4", 10, RangeError::kNone, {{0, 10}}},
      {"suffix meets open end", "bytes=-3,0-1,7-", 10, RangeError::kNone, {{0, 2}, {7, 3}}},
      {"one gap byte keeps two", "bytes=0-1,3-4", 10, RangeError::kNone, {{0, 2}, {3, 2}}},
      {"duplicates", "bytes=2-3,2-3,2-3", 10, RangeError::kNone, {{2, 2}}},
      // The bound: kMaxRanges named ranges are read, one more and the header is ignored.
      {"64 ranges read", rangesOf(64, 2), 1000, RangeError::kNone, [] {
         // The header names bytes 0, 2, 4 and so on up to 126. One unnamed byte lies between
         // neighbours, so all 64 ranges must come back unmerged.
         Pairs p;
         for (uint64_t i = 0; i < 64; ++i) p.emplace_back(i * 2, 1);
         return p;
       }()},
      {"64 ranges with empty items read", rangesOf(64, 2) + ",,,", 1000, RangeError::kNone, [] {
         Pairs p;
         // The trailing commas add only empty items. These do not count towards the limit, so the
         // result is the same as without them.
         for (uint64_t i = 0; i < 64; ++i) p.emplace_back(i * 2, 1);
         return p;
       }()},
      {"65 ranges ignored", rangesOf(65, 2), 1000, RangeError::kNone, {}},
      {"900 ranges ignored", rangesOf(900, 2), 10000, RangeError::kNone, {}},
      {"too many ranges ignored even when one is broken", rangesOf(70, 2) + ",x", 1000,
       RangeError::kNone, {}},
      {"too many ranges ignored even when none overlaps", rangesOf(70, 2), 1, RangeError::kNone,
       {}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset to an error, so that a case expecting kNone passes only if parseRange writes the
    // outcome itself.
    RangeError err = RangeError::kInvalid;
    auto got = parseRange(c.header, c.size, err);
    EXPECT_EQ(err, c.error);
    Pairs pairs;
    for (const ByteRange& r : got) pairs.emplace_back(r.start, r.length);
    EXPECT_EQ(pairs, c.ranges);
  }
}

// Splits a multipart/byteranges body into its parts' Content-Range values and bytes.
std::vector<std::pair<std::string, std::string>> parseMultipart(const std::string& body,
                                                                const std::string& boundary) {
  // Walks from delimiter to delimiter; at the top of the loop, at is the position of one. The only
  // successful way out is the closing delimiter. Any other exit reaches the failure at the end, so
  // a body that is cut short is not taken for a complete one.
  std::vector<std::pair<std::string, std::string>> parts;
  std::string delim = "--" + boundary;
  size_t at = body.find(delim);
  EXPECT_EQ(at, 0u);
  while (at != std::string::npos) {
    at += delim.size();
    // After a delimiter come either two dashes, which close the body, or a line break and the
    // headers of the next part. The closing form must reach exactly to the end of the body.
    if (body.compare(at, 4, "--\r\n") == 0) {
      EXPECT_EQ(at + 4, body.size()) << "bytes after the closing boundary";
      return parts;
    }
    size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) break;
    std::string head = body.substr(at, headEnd - at);
    // The line break before a delimiter belongs to the delimiter, not to the data. Searching for
    // both together keeps it out of the part's bytes.
    size_t next = body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string::npos) break;
    std::string range;
    size_t cr = head.find("Content-Range: ");
    // 15 is the length of "Content-Range: ". When this is the last header, head has no further
    // line break; find then returns npos, the count becomes huge and substr stops at the end of
    // head.
    if (cr != std::string::npos) range = head.substr(cr + 15, head.find("\r\n", cr) - cr - 15);
    parts.emplace_back(range, body.substr(headEnd + 4, next - headEnd - 4));
    // next is the position of the line break, so the delimiter that the loop expects starts two
    // bytes later.
    at = next + 2;
  }
  ADD_FAILURE() << "broken multipart body";
  return parts;
}

// Which fields count depends on the answer. A 200 leaves contentRange and parts empty, a single
// range fills contentRange, and a multipart answer fills parts; the test tells the two kinds of
// 206 apart by whether parts is empty.
struct RangeAnswerCase {
  const char* name;
  std::string range;
  int status;
  std::string contentRange;  // of a single-range answer
  // Of a multipart answer: each part's Content-Range and bytes.
  std::vector<std::pair<std::string, std::string>> parts;
};

// Merging comes before the choice of form: 2-4 and 5-7 touch, so they give one plain 206 for 2-7
// rather than two parts.
TEST(ServeContent, Ranges) {
  const RangeAnswerCase cases[] = {
      {"no range", "", 200, "", {}},
      {"one range", "bytes=2-4", 206, "bytes 2-4/100", {}},
      {"suffix", "bytes=-2", 206, "bytes 98-99/100", {}},
      {"adjacent ranges become one", "bytes=2-4,5-7", 206, "bytes 2-7/100", {}},
      {"two ranges, sorted",
       "bytes=50-51,0-2",
       206,
       "",
       {{"bytes 0-2/100", "012"}, {"bytes 50-51/100", "01"}}},
      {"merged then multipart",
       "bytes=10-12,11-15,90-",
       206,
       "",
       {{"bytes 10-15/100", "012345"}, {"bytes 90-99/100", "0123456789"}}},
      // 40 one-byte parts of a 100-byte file: the part headers would outweigh the data.
      {"part headers too large for the file", rangesOf(40, 2), 200, "", {}},
      {"more than kMaxRanges ignored", rangesOf(65, 1), 200, "", {}},
  };
  for (const RangeAnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Response res;
    serveContent(makeRequest("GET", {{"Range", c.range}}), res, memoryFile());
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("Accept-Ranges"), "bytes");
    ASSERT_TRUE(res.source);
    std::string body = bodyOf(res);
    EXPECT_EQ(res.headers.get("Content-Length"), std::to_string(body.size()));
    // This bound holds for whatever form is chosen: however the ranges are cut, the answer may
    // cost at most twice the file plus a fixed allowance.
    EXPECT_LE(body.size(), 2 * kData.size() + kMultipartSlack);
    std::string type = res.headers.get("Content-Type");
    if (c.status == 200) {
      EXPECT_EQ(body, kData);
      EXPECT_FALSE(res.headers.has("Content-Range"));
      EXPECT_EQ(type, "text/plain; charset=utf-8");
    } else if (c.parts.empty()) {
      EXPECT_EQ(res.headers.get("Content-Range"), c.contentRange);
      size_t dash = c.contentRange.find('-');
      // The first 6 characters are "bytes ". For "bytes 2-4/100" the start is 2, and stoull stops
      // at the slash when reading "4/100", so the end is 4. Both ends are included, which makes
      // the length 4 - 2 + 1 = 3.
      uint64_t start = std::stoull(c.contentRange.substr(6, dash - 6));
      uint64_t end = std::stoull(c.contentRange.substr(dash + 1));
      EXPECT_EQ(body, kData.substr(start, end - start + 1));
    } else {
      const std::string prefix = "multipart/byteranges; boundary=";
      ASSERT_EQ(type.substr(0, prefix.size()), prefix);
      std::string boundary = type.substr(prefix.size());
      EXPECT_EQ(boundary.size(), 60u);
      EXPECT_EQ(parseMultipart(body, boundary), c.parts);
      // The outer Content-Type is taken up by the multipart form, so the file's own type has to
      // travel in the part headers.
      EXPECT_NE(body.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    }
  }
}

TEST(ServeContent, RangeErrors) {
  Response bad;
  serveContent(makeRequest("GET", {{"Range", "bytes=x"}}), bad, memoryFile());
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.body, "invalid range");
  EXPECT_FALSE(bad.source);
  EXPECT_FALSE(bad.headers.has("Content-Range"));

  Response past;
  serveContent(makeRequest("GET", {{"Range", "bytes=100-"}}), past, memoryFile());
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.body, "invalid range: failed to overlap");
  EXPECT_EQ(past.headers.get("Content-Range"), "bytes */100");
  EXPECT_EQ(past.headers.get("Content-Type"), kTextType);

  // Nothing of an empty file can overlap a range: it is sent whole, empty.
  Response empty;
  serveContent(makeRequest("GET", {{"Range", "bytes=0-"}}), empty, memoryFile(""));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers.get("Content-Length"), "0");
  EXPECT_EQ(bodyOf(empty), "");
}

// Of the 64 ranges spaced 3 apart, only the 34 that start at 0 to 99 lie inside the 100-byte file,
// and even those cost more in part headers than they save.
TEST(ServeContent, ManyRangesCostNoMoreThanTheFile) {
  // 900 ranges: ignored. 64 scattered ones of a small file: too many part headers. Either way
  // the answer is the file.
  for (const std::string& header : {rangesOf(900, 1), rangesOf(64, 3)}) {
    Response res;
    serveContent(makeRequest("GET", {{"Range", header}}), res, memoryFile());
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(bodyOf(res), kData);
  }
  // The same 64 ranges of a large file are worth their headers.
  std::string big(100000, 'x');
  Response res;
  // The last range named is byte 63000, inside the 100000 bytes, so none is dropped and the answer
  // stays multipart.
  serveContent(makeRequest("GET", {{"Range", rangesOf(64, 1000)}}), res, memoryFile(big));
  EXPECT_EQ(res.status, 206);
  EXPECT_LE(bodyOf(res).size(), 2 * big.size() + kMultipartSlack);
}

struct CondCase {
  const char* name;
  std::string method;
  std::map<std::string, std::string> headers;
  std::string etag;  // of the file
  int status;
};

// The order of precedence matters: If-Match hides If-Unmodified-Since, If-None-Match hides
// If-Modified-Since, and If-Range decides only whether Range is looked at. If-Match and If-Range
// need a strong match, so W/"v1" fails there, while If-None-Match accepts it. A match of
// If-None-Match gives 304 to GET and HEAD but 412 to POST.
TEST(ServeContent, Conditions) {
  // The exact time counts as unmodified for both Since headers. If-Modified-Since also accepts a
  // later date, whereas If-Range needs the very same second: a date one minute later sends the
  // whole file.
  const std::string at = httpDate(kModTime);
  const std::string before = httpDate(kModTime - 60);
  const std::string after = httpDate(kModTime + 60);
  const CondCase cases[] = {
      {"no condition", "GET", {}, "\"v1\"", 200},
      {"If-None-Match names the tag", "GET", {{"If-None-Match", "\"v1\""}}, "\"v1\"", 304},
      {"If-None-Match weak form matches", "GET", {{"If-None-Match", "W/\"v1\""}}, "\"v1\"", 304},
      {"If-None-Match in a list", "GET", {{"If-None-Match", "\"a\", ,\"v1\""}}, "\"v1\"", 304},
      {"If-None-Match star", "GET", {{"If-None-Match", "*"}}, "\"v1\"", 304},
      {"If-None-Match other tag", "GET", {{"If-None-Match", "\"v2\""}}, "\"v1\"", 200},
      {"If-None-Match unquoted is no tag", "GET", {{"If-None-Match", "v1"}}, "\"v1\"", 200},
      {"If-None-Match without a file tag", "GET", {{"If-None-Match", "\"v1\""}}, "", 200},
      {"If-None-Match match on POST", "POST", {{"If-None-Match", "\"v1\""}}, "\"v1\"", 412},
      {"If-None-Match match on HEAD", "HEAD", {{"If-None-Match", "\"v1\""}}, "\"v1\"", 304},
      {"If-Match the tag", "GET", {{"If-Match", "\"v1\""}}, "\"v1\"", 200},
      {"If-Match in a list", "GET", {{"If-Match", "\"x\", \"v1\""}}, "\"v1\"", 200},
      {"If-Match weak tag fails", "GET", {{"If-Match", "W/\"v1\""}}, "\"v1\"", 412},
      {"If-Match other tag", "GET", {{"If-Match", "\"v2\""}}, "\"v1\"", 412},
      {"If-Match star", "GET", {{"If-Match", "*"}}, "\"v1\"", 200},
      {"If-Match without a file tag", "GET", {{"If-Match", "\"v1\""}}, "", 412},
      {"If-Match before If-None-Match",
       "GET",
       {{"If-Match", "\"v2\""}, {"If-None-Match", "\"v1\""}},
       "\"v1\"",
       412},
      {"If-Match wins over If-Unmodified-Since",
       "GET",
       {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", before}},
       "\"v1\"",
       200},
      {"If-Unmodified-Since before", "GET", {{"If-Unmodified-Since", before}}, "\"v1\"", 412},
      {"If-Unmodified-Since at", "GET", {{"If-Unmodified-Since", at}}, "\"v1\"", 200},
      {"If-Unmodified-Since not a date", "GET", {{"If-Unmodified-Since", "soon"}}, "\"v1\"", 200},
      {"If-Modified-Since at", "GET", {{"If-Modified-Since", at}}, "\"v1\"", 304},
      {"If-Modified-Since after", "GET", {{"If-Modified-Since", after}}, "\"v1\"", 304},
      {"If-Modified-Since before", "GET", {{"If-Modified-Since", before}}, "\"v1\"", 200},
      {"If-Modified-Since on POST", "POST", {{"If-Modified-Since", at}}, "\"v1\"", 200},
      {"If-None-Match wins over If-Modified-Since",
       "GET",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", at}},
       "\"v1\"",
       200},
      {"If-Range with the tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, "\"v1\"",
       206},
      {"If-Range with a weak tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "W/\"v1\""}},
       "\"v1\"", 200},
      {"If-Range with another tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v2\""}},
       "\"v1\"", 200},
      {"If-Range with the date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", at}}, "\"v1\"", 206},
      {"If-Range with another date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", after}},
       "\"v1\"", 200},
      {"If-Range not a date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "x"}}, "\"v1\"", 200},
      {"If-Range hides a broken range", "GET", {{"Range", "bytes=x"}, {"If-Range", "\"v2\""}},
       "\"v1\"", 200},
  };
  for (const CondCase& c : cases) {
    SCOPED_TRACE(c.name);
    Response res;
    // Set by the caller before serving. These two must survive every outcome, including 304 and
    // 412, where the headers that describe a body have to go.
    res.setHeader("Cache-Control", "no-cache");
    res.setHeader("Vary", "Accept-Encoding");
    serveContent(makeRequest(c.method, c.headers), res, memoryFile(kData, c.etag));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("ETag"), c.etag);
    EXPECT_EQ(res.headers.get("Last-Modified"), at);
    EXPECT_EQ(res.headers.get("Cache-Control"), "no-cache");
    EXPECT_EQ(res.headers.get("Vary"), "Accept-Encoding");
    // Both statuses end without a body, so nothing may describe one, although the tag and the date
    // checked above are still sent.
    if (c.status == 304 || c.status == 412) {
      EXPECT_FALSE(res.source);
      EXPECT_EQ(res.body, "");
      EXPECT_FALSE(res.headers.has("Content-Type"));
      EXPECT_FALSE(res.headers.has("Content-Length"));
    } else if (c.method != "HEAD") {
      EXPECT_EQ(res.headers.get("Content-Length"), std::to_string(bodyOf(res).size()));
    }
  }
}

// With a modification time either date would change the answer: the later one alone would give 304
// and the epoch alone 412. Without a time there is nothing to compare, so both are ignored.
TEST(ServeContent, NoModTimeMeansNoDateConditions) {
  FileSource f = memoryFile();
  f.modTime.reset();
  Response res;
  serveContent(makeRequest("GET", {{"If-Modified-Since", httpDate(kModTime + 60)},
                                   {"If-Unmodified-Since", httpDate(0)}}),
               res, f);
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(res.headers.has("Last-Modified"));
}

// The given type comes first, then the extension, then the leading bytes. All three cases hold
// HTML bytes, so a wrong order would show up as text/html.
TEST(ServeContent, ContentType) {
  struct Case {
    const char* name;
    std::string fileName;
    std::string contentType;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"by extension", "a.js", "", "<html> ", "text/javascript; charset=utf-8"},
      {"sniffed", "a.bin", "", "<html> ", "text/html; charset=utf-8"},
      {"given wins over name and bytes", "a.js", "application/x-wex", "<html> ",
       "application/x-wex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSource f = memoryFile(c.data);
    f.name = c.fileName;
    f.contentType = c.contentType;
    Response res;
    serveContent(makeRequest("GET", {}), res, f);
    EXPECT_EQ(res.headers.get("Content-Type"), c.want);
  }
}

TEST(ServeContent, ContentEncodingOnlyWithTheBody) {
  FileSource f = memoryFile();
  f.contentEncoding = "gzip";
  Response ok;
  serveContent(makeRequest("GET", {}), ok, f);
  EXPECT_EQ(ok.headers.get("Content-Encoding"), "gzip");
  Response notModified;
  // Set beforehand so that the test proves a 304 removes the header, not merely that it does not
  // add one.
  notModified.setHeader("Content-Encoding", "gzip");
  serveContent(makeRequest("GET", {{"If-None-Match", "\"v1\""}}), notModified, f);
  EXPECT_EQ(notModified.status, 304);
  EXPECT_FALSE(notModified.headers.has("Content-Encoding"));
}

// HEAD has no bytes to count, so the body of the matching GET is the measure for its
// Content-Length. The pair runs once for the whole file and once for a range, because the status
// and length differ.
TEST(ServeContent, HeadHasTheHeadersOfGetWithoutABody) {
  for (const char* range : {"", "bytes=0-9"}) {
    SCOPED_TRACE(range);
    Response get;
    Response head;
    serveContent(makeRequest("GET", {{"Range", range}}), get, memoryFile());
    serveContent(makeRequest("HEAD", {{"Range", range}}), head, memoryFile());
    EXPECT_EQ(head.status, get.status);
    EXPECT_FALSE(head.source);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(bodyOf(get).size()));
    EXPECT_EQ(head.headers.get("Content-Range"), get.headers.get("Content-Range"));
    EXPECT_EQ(head.headers.get("Content-Type"), get.headers.get("Content-Type"));
  }
}

// ---- Files on disk ----

class DiskFile : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // before the path is returned. Binary mode keeps the bytes exactly as given.
  std::filesystem::path write(const std::string& name, const std::string& data) {
    std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  // GoogleTest builds a new fixture object for each test, so every test has a ScopedTempDir of its
  // own.
  testing::ScopedTempDir dir_;
};

// The name says nothing about the type here: application/zip comes from the leading PK bytes. A
// disk file gets Last-Modified but no ETag, so a client can revalidate it only by date.
TEST_F(DiskFile, ServesTheFileWithItsOptions) {
  auto path = write("report.data", "PK\x03\x04 zip-like bytes");
  Response res;
  DiskFileOptions opts;
  opts.attachmentName = "a b.wex";
  serveDiskFile(makeRequest("GET", {}), res, path, opts);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(bodyOf(res), "PK\x03\x04 zip-like bytes");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(res.headers.get("Content-Disposition"), "attachment; filename=\"a b.wex\"");
  EXPECT_TRUE(res.headers.has("Last-Modified"));
  EXPECT_FALSE(res.headers.has("ETag"));

  Response typed;
  // A given type replaces the sniffed one, for a partial answer as well.
  opts.contentType = "application/octet-stream";
  serveDiskFile(makeRequest("GET", {{"Range", "bytes=0-1"}}), typed, path, opts);
  EXPECT_EQ(typed.status, 206);
  EXPECT_EQ(typed.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(bodyOf(typed), "PK");
}

// These paths fail in different ways in the file system, yet each gets the same 404, so the answer
// does not tell a folder from a missing file.
TEST_F(DiskFile, Errors) {
  std::filesystem::create_directory(dir_ / "folder");
  // The link points to its own name, so resolving it never reaches a file and the system gives up
  // with an error.
  std::filesystem::create_symlink("loop", dir_ / "loop");
  auto file = write("plain.txt", "x");
  struct Case {
    const char* name;
    std::filesystem::path path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"missing", dir_ / "nope.txt", 404, "404 page not found"},
      {"a folder", dir_ / "folder", 404, "404 page not found"},
      {"below a file", file / "x", 404, "404 page not found"},
      {"a symlink loop", dir_ / "loop", 404, "404 page not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    {
      // The block destroys the Response before the calls are counted. An error answer has no
      // source to wait for, but the callback must still run, and only once.
      Response res;
      DiskFileOptions opts;
      // Set to show that an error page is not offered as a download: no Content-Disposition may
      // appear.
      opts.attachmentName = "x.wex";
      opts.onDone = [&calls] { ++calls; };
      serveDiskFile(makeRequest("GET", {}), res, c.path, opts);
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.body, c.body);
      EXPECT_EQ(res.headers.get("Content-Type"), kTextType);
      EXPECT_FALSE(res.headers.has("Content-Disposition"));
      EXPECT_FALSE(res.source);
    }
    EXPECT_EQ(calls, 1);
  }
}

// Unlike the paths in Errors, this file exists but cannot be opened, and that is answered with 403
// instead of 404.
TEST_F(DiskFile, UnreadableIsForbidden) {
  auto path = write("secret.txt", "x");
  std::filesystem::permissions(path, std::filesystem::perms::none);
  if (::access(path.c_str(), R_OK) == 0) {
    GTEST_SKIP() << "permissions do not stop this user (root): no way to make EACCES here";
  }
  Response res;
  serveDiskFile(makeRequest("GET", {}), res, path);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "403 Forbidden");
}

TEST_F(DiskFile, OnDoneRunsExactlyOnce) {
  auto path = write("a.txt", "hello");
  int calls = 0;
  // Returns the Response on the heap so that each part below picks the moment of its destruction.
  // The counter is shared and set back to zero between parts, so a part must be rid of its
  // Response before the next one starts counting.
  auto serve = [&](const std::string& method) {
    auto res = std::make_unique<Response>();
    DiskFileOptions opts;
    opts.onDone = [&calls] { ++calls; };
    serveDiskFile(makeRequest(method, {}), *res, path, opts);
    return res;
  };

  // The server calls onDone after the answer; destroying the Response adds no second call.
  auto sent = serve("GET");
  EXPECT_EQ(bodyOf(*sent), "hello");
  EXPECT_EQ(calls, 0);
  sent->onDone();
  EXPECT_EQ(calls, 1);
  // A repeated explicit call must have no effect either.
  sent->onDone();
  sent.reset();
  EXPECT_EQ(calls, 1);

  // Never sent: it runs when the Response goes, unless the body is still held.
  calls = 0;
  auto dropped = serve("GET");
  // This second owner keeps the body alive after the Response is gone. The callback therefore
  // waits for the last holder of the source, which matters if it deletes the file being read.
  std::shared_ptr<BodySource> held = dropped->source;
  dropped.reset();
  EXPECT_EQ(calls, 0) << "ran while the file could still be read";
  EXPECT_EQ(held->size(), 5u);
  held.reset();
  EXPECT_EQ(calls, 1);

  // A HEAD answer holds no body.
  calls = 0;
  serve("HEAD").reset();
  EXPECT_EQ(calls, 1);

  // An onDone already set on the Response keeps running too.
  calls = 0;
  int earlier = 0;
  {
    Response res;
    res.onDone = [&earlier] { ++earlier; };
    DiskFileOptions opts;
    opts.onDone = [&calls] { ++calls; };
    // The new callback has to be joined to the one already on the Response, not put in its place.
    // The single call below reaches both, and leaving the block runs neither again.
    serveDiskFile(makeRequest("GET", {}), res, path, opts);
    res.onDone();
  }
  EXPECT_EQ(earlier, 1);
  EXPECT_EQ(calls, 1);
}

// The size is fixed at 10 when the file is served. After the cut to 4 bytes, a read at 0 returns
// the 4 that remain, and a read at 4 gives -1, because the bytes already promised in
// Content-Length can no longer be delivered. Only at 10 is zero the normal end.
TEST_F(DiskFile, AFileThatShrinksFailsTheRead) {
  auto path = write("a.txt", "0123456789");
  Response res;
  serveDiskFile(makeRequest("GET", {}), res, path);
  ASSERT_TRUE(res.source);
  ASSERT_EQ(::truncate(path.c_str(), 4), 0);
  char buf[16];
  EXPECT_EQ(res.source->read(buf, sizeof buf, 0), 4);
  EXPECT_EQ(res.source->read(buf, sizeof buf, 4), -1);
  EXPECT_EQ(res.source->read(buf, sizeof buf, 10), 0) << "past the promised end";
}

// ---- Codecs ----

TEST(HttpDate, RoundTripAndOtherForms) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<std::time_t>(784111777));
  // HTTP also allows this older form with a two-digit year, where 94 means 1994, and the C asctime
  // form below, which pads the day with a space. All three name the same second.
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), std::optional<std::time_t>(784111777));
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), std::optional<std::time_t>(784111777));
  EXPECT_EQ(parseHttpDate("yesterday"), std::nullopt);
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
}

// Printable ASCII names go into a quoted string, with quotes and backslashes escaped. Other names
// switch to filename* with percent-encoded UTF-8: the first character of the Chinese name is the
// three bytes E7 AC 94, and the space becomes %20.
TEST(ContentDisposition, Forms) {
  EXPECT_EQ(contentDisposition("a-clone1.wex"), "attachment; filename=\"a-clone1.wex\"");
  EXPECT_EQ(contentDisposition("a\"b\\c.wex"), "attachment; filename=\"a\\\"b\\\\c.wex\"");
  EXPECT_EQ(contentDisposition("笔记 1.wex"),
            "attachment; filename*=UTF-8''%E7%AC%94%E8%AE%B0%201.wex");
  // A control character cannot stand in a header: the encoded form carries it.
  EXPECT_EQ(contentDisposition("a\r\nb"), "attachment; filename*=UTF-8''a%0D%0Ab");
}

// The extension is matched without regard to case. An unknown or missing one gives an empty
// result, which leaves the decision to the content.
TEST(ContentType, ByExtensionThenContent) {
  EXPECT_EQ(typeByExtension("x/loader.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(typeByExtension("BUNDLE.ZIP"), "application/zip");
  EXPECT_EQ(typeByExtension("a.wex"), "");
  EXPECT_EQ(typeByExtension("noext"), "");
  EXPECT_EQ(detectContentType(std::string("PK\x03\x04rest", 8)), "application/zip");
  // The length is explicit because the literal holds zero bytes, at which a plain conversion would
  // stop: 4 letters and 3 zeros make 7. Those zeros are what turns text into
  // application/octet-stream.
  EXPECT_EQ(detectContentType(std::string("name\0\0\0", 7)), "application/octet-stream");
  EXPECT_EQ(detectContentType("package: a.b\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(detectContentType("  <html><body>"), "text/html; charset=utf-8");
  EXPECT_EQ(detectContentType("\x89PNG\r\n\x1A\n...."), "image/png");
  EXPECT_EQ(detectContentType(""), "text/plain; charset=utf-8");
}

// A read is cut at the end of the data: 4 bytes asked for at offset 4 of 6 give 2. At offset 6 the
// result is 0, the normal end and not an error.
TEST(StaticBytes, ReadsWithinItsData) {
  auto src = staticBytes("abcdef");
  char buf[4];
  EXPECT_EQ(src->size(), 6u);
  EXPECT_EQ(src->read(buf, 4, 4), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(src->read(buf, 4, 6), 0);
}

}  // namespace
}  // namespace wex::http
