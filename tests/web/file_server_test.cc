/*
 * Pins down the pure helpers behind file answers: Range header parsing, HTTP dates, the
 * Content-Disposition value, content types and URL escaping. The tests pass literal input and
 * compare exact results, so no server, file or clock takes part and they can run in any order.
 * Range parsing is driven by a table; the other tests are lists of single calls.
 */
#include "web/file_server.h"

#include <gtest/gtest.h>

namespace wex::web {
namespace {

struct RangeCase {
  const char* name;
  const char* header;
  uint64_t size;
  RangeError error;
  // Left empty in the rows that expect an error, so these also check that no range comes back with
  // it.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // start, length
};

TEST(ParseRange, Table) {
  // Positions are inclusive and cut to the file: "bytes=8-100" of 10 bytes ends at byte 9, so it
  // is start 8, length 2. kNoOverlap is for a well-formed header none of whose ranges touches the
  // file; "bytes=20-,0-0" loses its first range and succeeds with the second.
  const RangeCase cases[] = {
      {"none", "", 10, RangeError::kNone, {}},
      {"first bytes", "bytes=0-3", 10, RangeError::kNone, {{0, 4}}},
      {"open end", "bytes=4-", 10, RangeError::kNone, {{4, 6}}},
      {"end beyond size is cut", "bytes=8-100", 10, RangeError::kNone, {{8, 2}}},
      {"suffix", "bytes=-3", 10, RangeError::kNone, {{7, 3}}},
      {"suffix longer than file", "bytes=-30", 10, RangeError::kNone, {{0, 10}}},
      {"two ranges with spaces", "bytes= 0-1 , 5-6", 10, RangeError::kNone, {{0, 2}, {5, 2}}},
      {"empty specs skipped", "bytes=,0-1,", 10, RangeError::kNone, {{0, 2}}},
      {"start past the end", "bytes=10-", 10, RangeError::kNoOverlap, {}},
      {"one of two past the end", "bytes=20-,0-0", 10, RangeError::kNone, {{0, 1}}},
      {"zero suffix", "bytes=-0", 10, RangeError::kNoOverlap, {}},
      {"other unit", "items=0-1", 10, RangeError::kInvalid, {}},
      {"no dash", "bytes=5", 10, RangeError::kInvalid, {}},
      {"end before start", "bytes=5-4", 10, RangeError::kInvalid, {}},
      {"letters", "bytes=a-b", 10, RangeError::kInvalid, {}},
      {"bare dash", "bytes=-", 10, RangeError::kInvalid, {}},
      {"negative suffix", "bytes=--3", 10, RangeError::kInvalid, {}},
      {"huge number", "bytes=0-99999999999999999999", 10, RangeError::kInvalid, {}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    RangeError err = RangeError::kNone;
    auto got = parseRange(c.header, c.size, err);
    EXPECT_EQ(err, c.error);
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (const ByteRange& r : got) pairs.emplace_back(r.start, r.length);
    EXPECT_EQ(pairs, c.ranges);
  }
}

TEST(HttpDate, RoundTripAndOtherForms) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<std::time_t>(784111777));
  // The two-digit year 94 has to come out as 1994 for the three forms to agree.
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), std::optional<std::time_t>(784111777));
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), std::optional<std::time_t>(784111777));
  EXPECT_EQ(parseHttpDate("yesterday"), std::nullopt);
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
}

TEST(ContentDisposition, Forms) {
  EXPECT_EQ(contentDisposition("a-clone1.wex"), "attachment; filename=\"a-clone1.wex\"");
  // Inside the quoted form, a quote and a backslash each get a backslash in front.
  EXPECT_EQ(contentDisposition("a\"b\\c.wex"), "attachment; filename=\"a\\\"b\\\\c.wex\"");
  EXPECT_EQ(contentDisposition("笔记 1.wex"),
            "attachment; filename*=UTF-8''%E7%AC%94%E8%AE%B0%201.wex");
  // A control character cannot stand in a header: the encoded form carries it.
  EXPECT_EQ(contentDisposition("a\r\nb"), "attachment; filename*=UTF-8''a%0D%0Ab");
}

TEST(ContentType, ByExtensionThenContent) {
  EXPECT_EQ(typeByExtension("x/loader.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(typeByExtension("BUNDLE.ZIP"), "application/zip");
  EXPECT_EQ(typeByExtension("a.wex"), "");
  EXPECT_EQ(typeByExtension("noext"), "");
  EXPECT_EQ(detectContentType(std::string("PK\x03\x04rest", 8)), "application/zip");
  // The explicit length keeps the three zero bytes, which a plain C string would lose; they make
  // this content binary.
  EXPECT_EQ(detectContentType(std::string("name\0\0\0", 7)), "application/octet-stream");
  EXPECT_EQ(detectContentType("package: a.b\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(detectContentType("  <html><body>"), "text/html; charset=utf-8");
  EXPECT_EQ(detectContentType("\x89PNG\r\n\x1A\n...."), "image/png");
  EXPECT_EQ(detectContentType(""), "text/plain; charset=utf-8");
}

TEST(Escape, ComponentAndSegment) {
  EXPECT_EQ(escapeComponent("a b+c/d?#%"), "a%20b%2Bc%2Fd%3F%23%25");
  EXPECT_EQ(escapeComponent("org.example_x-1~"), "org.example_x-1~");
  // Unlike escapeComponent, this is for text that stands as one segment of a path; a "?" or "#"
  // left bare would end the path there.
  EXPECT_EQ(escapePathSegment("a b?#"), "a%20b%3F%23");
  EXPECT_EQ(escapePathSegment("get-all-wex"), "get-all-wex");
}

}  // namespace
}  // namespace wex::web
