// Form bodies: media types, Content-Disposition, the streaming multipart parser and the form
// reader that keeps values in memory and file parts on disk.
#include "http/form_reader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace wex::http {
namespace {

namespace fs = std::filesystem;
using wex::testing::readAll;
using wex::testing::ScopedTempDir;
using Params = std::map<std::string, std::string>;
using namespace std::string_literals;

// ---------------------------------------------------------------------------------------------
// Media types

TEST(ParseMediaType, Accepted) {
  // The expected type is written in lower case whatever the input used. Params is a map, so the
  // order of the parameters in the text plays no part in the comparison.
  struct Case {
    std::string text;
    std::string type;
    Params params;
  };
  // Extended values come back as UTF-8 whatever charset they name: the single Latin-1 byte E9 is
  // expected as the two bytes C3 A9. Where decoding fails, for an unsupported charset, a truncated
  // sequence or a half-written escape, the header as a whole still parses, and only that one
  // parameter falls back.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "multipart/form-data", {{"boundary", "abc"}}},
      {"multipart/form-data; boundary=\"a b:c\"", "multipart/form-data", {{"boundary", "a b:c"}}},
      {"Multipart/Form-Data; BOUNDARY=abc", "multipart/form-data", {{"boundary", "abc"}}},
      {"multipart/form-data; boundary=abc; charset=utf-8",
       "multipart/form-data",
       {{"boundary", "abc"}, {"charset", "utf-8"}}},
      // Values keep their case; names do not.
      {"application/x-www-form-urlencoded; charset=UTF-8",
       "application/x-www-form-urlencoded",
       {{"charset", "UTF-8"}}},
      {"APPLICATION/X-WWW-FORM-URLENCODED", "application/x-www-form-urlencoded", {}},
      // Blanks around ";" and "=", before and after.
      {" \ttext/plain ;\tcharset = utf-8 ; q=1 \t", "text/plain", {{"charset", "utf-8"}, {"q", "1"}}},
      // Empty parameters are allowed.
      {"text/plain;", "text/plain", {}},
      {"text/plain;;a=b;", "text/plain", {{"a", "b"}}},
      // Quoted strings: a backslash escapes any character; an empty string is a value.
      {R"(a/b; x="q\"u\\o\te"; y="")", "a/b", {{"x", "q\"u\\ote"}, {"y", ""}}},
      {"a/b; x=\"semi;colon=equals\"", "a/b", {{"x", "semi;colon=equals"}}},
      {"a/b; x=\"\xE5\x90\x8D\"", "a/b", {{"x", "\xE5\x90\x8D"}}},
      // Extended values: decoded, stored without "*", preferred to the plain form.
      {"multipart/form-data; boundary*=UTF-8''a%20b", "multipart/form-data", {{"boundary", "a b"}}},
      {"a/b; t*=utf-8'en'%E2%82%AC; t=x", "a/b", {{"t", "\xE2\x82\xAC"}}},
      {"a/b; t=x; t*=US-ASCII''%41", "a/b", {{"t", "A"}}},
      {"a/b; t*=iso-8859-1''%E9", "a/b", {{"t", "\xC3\xA9"}}},
      // An extended value that does not decode: the plain one, else an empty value.
      {"a/b; t*=koi8-r''%E9; t=x", "a/b", {{"t", "x"}}},
      {"a/b; t*=utf-8''%FF", "a/b", {{"t", ""}}},
      {"a/b; t*=utf-8''%E2%82", "a/b", {{"t", ""}}},
      {"a/b; t*=utf-8''%C0%AF", "a/b", {{"t", ""}}},  // overlong "/"
      {"a/b; t*=us-ascii''%80", "a/b", {{"t", ""}}},
      {"a/b; t*=utf-8''a%4", "a/b", {{"t", ""}}},
      {"a/b; t*=nocharset", "a/b", {{"t", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseMediaType(c.text);
    // A fatal check, because the lines below dereference the optional. The first text that fails
    // to parse therefore ends the whole test, and the trace above names it.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->params, c.params);
  }
}

// One bad parameter refuses the whole text; there is no result holding just the type.
// FormReader.ContentTypes relies on this not being the last word: a URL-encoded body whose
// parameters do not parse is still read there.
TEST(ParseMediaType, Refused) {
  const char* cases[] = {
      "",
      "   ",
      "multipart",                              // no subtype
      "multipart/",                             // empty subtype
      "/form-data",                             // empty type
      "multi part/form-data",                   // a blank inside the type
      "multipart/form-data boundary=abc",       // no ";"
      "multipart/form-data; boundary",          // no "="
      "multipart/form-data; boundary=",         // no value
      "multipart/form-data; =abc",              // no name
      "multipart/form-data; boundary=\"abc",    // unterminated quotes
      "multipart/form-data; boundary=\"abc\\\"",  // the last quote is escaped
      "multipart/form-data; boundary=a b",      // two tokens
      "multipart/form-data; boundary=\"a\"b",   // text after quotes
      "multipart/form-data; boundary=a/b",      // "/" is no token character
      "multipart/form-data; boundary=\xE5",     // nor is a byte above 0x7F
      "multipart/form-data; boundary=a; BOUNDARY=b",  // repeated
      "a/b; t*=x; t*=y",                        // repeated extended value
      "a/b/c",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseMediaType(text).has_value());
  }
}

// ---------------------------------------------------------------------------------------------
// Content-Disposition

TEST(ParseContentDisposition, Accepted) {
  // Name and filename are optional because absent and empty differ: `form-data` alone expects no
  // filename at all, while `filename=""` expects an empty one.
  struct Case {
    std::string text;
    std::string type;
    std::optional<std::string> name;
    std::optional<std::string> filename;
  };
  // Escapes differ from those of parseMediaType, where a backslash escapes any character. Take the
  // value `"a\"; x=1`: read with escapes, the second quote is escaped and the string never closes.
  // So backslashes are taken as text, the string closes at that quote, the filename is `a\` and
  // x=1 is a further parameter.
  const Case cases[] = {
      {"form-data; name=\"file\"; filename=\"a.wex\"", "form-data", "file", "a.wex"},
      {"form-data; name=file; filename=a.wex", "form-data", "file", "a.wex"},
      {"Form-Data; NAME=\"count\"", "form-data", "count", std::nullopt},
      {"form-data", "form-data", std::nullopt, std::nullopt},
      {"attachment; filename=x", "attachment", std::nullopt, "x"},
      {"form-data; name=\"file\"; filename=\"\"", "form-data", "file", ""},
      {"form-data; name=file; filename*=UTF-8''%E5%90%8D.wex", "form-data", "file",
       "\xE5\x90\x8D.wex"},
      // filename* wins whichever comes first, when it decodes.
      {"form-data; name=f; filename=\"plain.wex\"; filename*=UTF-8''%E5%90%8D.wex", "form-data",
       "f", "\xE5\x90\x8D.wex"},
      {"form-data; name=f; filename*=utf-8''x%20y.wex; filename=\"plain.wex\"", "form-data", "f",
       "x y.wex"},
      {"form-data; name=f; filename=\"plain.wex\"; filename*=UTF-8''%ZZ", "form-data", "f",
       "plain.wex"},
      {"form-data; name=f; filename*=windows-1252''%80.wex", "form-data", "f", ""},
      // A quote or a backslash may be escaped; other backslashes are the name's own.
      {R"(form-data; name="f"; filename="a\"b.wex")", "form-data", "f", "a\"b.wex"},
      {R"(form-data; name="f"; filename="a\\b.wex")", "form-data", "f", "a\\b.wex"},
      {R"(form-data; name="f"; filename="dir\..\..\x.wex")", "form-data", "f",
       R"(dir\..\..\x.wex)"},
      // A name ending in a backslash leaves the quotes unbalanced under that rule: then every
      // backslash is text.
      {R"(form-data; name="f"; filename="dir\")", "form-data", "f", R"(dir\)"},
      {R"(form-data; name="f"; filename="a\"; x=1)", "form-data", "f", R"(a\)"},
      {"form-data; name=\"f\"; filename=\"a%22b.wex\"", "form-data", "f", "a%22b.wex"},
      {"form-data; name=\"a;b=c\"", "form-data", "a;b=c", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseContentDisposition(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->name, c.name);
    // An extended filename that cannot be decoded, with no plain one beside it, is expected as an
    // empty string and not as nullopt. The part therefore still counts as having a filename.
    EXPECT_EQ(got->filename, c.filename);
  }
}

TEST(ParseContentDisposition, Refused) {
  // The last two texts hold a single quote after filename=, so reading backslashes as text cannot
  // balance them either. That second reading rescues only values which do have a closing quote.
  const char* cases[] = {
      "",
      "; name=x",                               // no type
      "form-data name=x",                       // no ";"
      "form-data; name=\"x",                    // unterminated
      "form-data; name=x; name=y",              // repeated
      "form-data; filename=a; FILENAME=b",      // repeated without regard to case
      "form-data; filename=a b.wex",            // blanks need quotes
      "form-data; name=",                       // no value
      "form-data; name=x; filename=\"",          // a quote that opens and never closes
      "form-data; name=x; filename=\"a",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseContentDisposition(text).has_value());
  }
}

// File names as a browser or a script writes them (raw bytes between quotes) come back as sent.
TEST(ParseContentDisposition, HostileFileNamesComeThroughAsSent) {
  // The parser cleans nothing: separators, dots, control bytes and NULs reach the caller
  // unchanged, so a filename must not be used as a path as it stands. The s suffix matters for the
  // two names with a NUL, since a plain literal would be cut at that byte when converted to
  // std::string.
  const std::string names[] = {
      R"(dir\..\..\x.wex)",
      "../../../canary.wex",
      "/etc/passwd",
      "%2e%2e%2fx.wex",
      "tab\there.wex",
      "bell\x07\x1b[31m.wex",
      "\xE5\x90\x8D\xE5\xAD\x97.wex",
      "nul\0.wex"s,
      "x.wex\0/../../canary"s,
      "a;b=c; filename=d",
      "..",
      // A quote the client did not escape: the name runs to the header's last quote.
      "q\"b.wex",
      "\"quoted\".wex",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The name is pasted in without any escaping, which is the point of the test. For `a;b=c;
    // filename=d` the quotes must keep the inner text from being read as a second filename
    // parameter, which would be refused as a repeat.
    auto got = parseContentDisposition("form-data; name=\"file\"; filename=\"" + name + "\"");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->name, "file");
    EXPECT_EQ(got->filename, name);
  }
}

// ---------------------------------------------------------------------------------------------
// URL-encoded bodies

TEST(ParseUrlEncoded, Table) {
  // Pairs are split before they are decoded. In `a%3D=%26` the only separator is the bare equals
  // sign, so the key decodes to `a=` and the value to `&`. Similarly `a=b=c` is split at its first
  // equals sign only.
  const std::pair<std::string, Params> cases[] = {
      {"", {}},
      {"a=1&b=two+words", {{"a", "1"}, {"b", "two words"}}},
      {"a=1&a=2", {{"a", "1"}}},  // the first value stays
      {"k&=v&&", {{"k", ""}, {"", "v"}}},
      {"x=%41%42%e5%90%8d", {{"x", "AB\xE5\x90\x8D"}}},
      {"%zz=1&b=%4&c=%41", {{"c", "A"}}},  // broken escapes skip their pair
      {"a;b=1&c=2", {{"c", "2"}}},         // a pair with ";" is skipped
      {"a=b=c", {{"a", "b=c"}}},
      {"a%3D=%26", {{"a=", "&"}}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // A new map for each case: parseUrlEncoded adds to the map it is given and leaves the first
    // value of a key in place, so leftovers from an earlier case would hide a wrong result.
    Params got;
    parseUrlEncoded(text, got);
    EXPECT_EQ(got, want);
  }
}

// ---------------------------------------------------------------------------------------------
// The multipart parser

struct ParsedPart {
  // A vector of pairs, so that the order of the header fields and the spelling of their names are
  // part of the comparison.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string name;
  std::optional<std::string> filename;
  std::string data;
  bool operator==(const ParsedPart&) const = default;
};

// Keeping the two flags apart tells two kinds of failure from each other. A body that is merely
// cut short feeds without complaint and fails at finish(), giving true and false; a body with
// wrong syntax is refused while it is being fed, giving false and false.
struct Parsed {
  std::vector<ParsedPart> parts;
  bool fed = true;        // every feed returned true
  bool finished = false;  // finish() returned true
  bool operator==(const Parsed&) const = default;
};

// Lets EXPECT_EQ print readable values, with unprintable data bytes escaped. Header fields are
// left out, so two results that differ only in those print the same text.
std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  os << "{fed " << p.fed << ", finished " << p.finished << ", parts:";
  for (const ParsedPart& part : p.parts) {
    os << " [" << part.name << "|" << part.filename.value_or("<none>") << "|"
       << ::testing::PrintToString(part.data) << "]";
  }
  return os << "}";
}

// Parses `body` fed in pieces of `chunk` bytes (0: whole).
Parsed parse(const std::string& boundary, const std::string& body, size_t chunk = 0) {
  Parsed out;
  // Both callbacks write into the local result by reference, so it is declared before the parser
  // and outlives it.
  MultipartParser parser(
      boundary,
      [&](const MultipartParser::Part& part) {
        // Data starts out empty and is filled by the second callback. A part with an empty body
        // stays that way, as no data call is expected for it.
        ParsedPart p{{}, part.name, part.filename, {}};
        for (const auto& field : part.headers) p.headers.push_back(field);
        out.parts.push_back(std::move(p));
        return true;
      },
      [&](const char* data, size_t len) {
        // The parser must not report empty pieces. An empty part shows as a part callback with no
        // data callback after it.
        EXPECT_GT(len, 0u);
        // Relies on the order of the callbacks: a part is announced before its first data byte, so
        // back() is the part the bytes belong to.
        out.parts.back().data.append(data, len);
        return true;
      });
  if (chunk == 0) chunk = std::max<size_t>(body.size(), 1);
  // Feeding stops at the first refusal. The last piece may be short: 10 bytes in pieces of 7 are
  // fed as 7 and 3. An empty body is not fed at all and goes straight to finish().
  for (size_t i = 0; i < body.size() && out.fed; i += chunk) {
    out.fed = parser.feed(body.data() + i, std::min(chunk, body.size() - i));
  }
  // Asked even after a refused feed, because the broken cases also expect finish() to report
  // failure then.
  out.finished = parser.finish();
  return out;
}

// The line break after the data belongs to the next delimiter and not to the data. Something must
// follow, either another part or a close delimiter, for the part to be complete; without it the
// parser still holds those two bytes back, and the part's data ends where `data` does.
std::string formPart(const std::string& boundary, const std::string& disposition,
                     const std::string& data) {
  return "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + data + "\r\n";
}

// Counterpart of formPart: the part as the parser should report it, with Content-Disposition as
// its single header field. Parts with other fields are spelled out in the table.
ParsedPart expectPart(const std::string& disposition, std::string name,
                      std::optional<std::string> filename, std::string data) {
  return {{{"Content-Disposition", disposition}}, std::move(name), std::move(filename),
          std::move(data)};
}

TEST(MultipartParser, SameResultForEveryChunking) {
  const std::string kValue = "form-data; name=\"count\"";
  const std::string kFile = "form-data; name=\"file\"; filename=\"a.wex\"";
  struct Case {
    const char* what;
    std::string boundary;
    std::string body;
    Parsed want;
  };
  // A delimiter counts only at the start of a line ended by CRLF. In the case with boundary
  // `boundary`, the full `--boundary` appears once in the middle of a line and once after a bare
  // LF, and both are data; `--boundarz` does follow a CRLF but differs in its last letter. Broken
  // bodies still list the parts that were announced before the fault.
  const Case cases[] = {
      {"a value and a file",
       "b",
       formPart("b", kValue, "3") + formPart("b", kFile, "PK\x03\x04") + "--b--\r\n",
       {{expectPart(kValue, "count", std::nullopt, "3"),
         expectPart(kFile, "file", "a.wex", "PK\x03\x04")},
        true,
        true}},
      {"preamble and epilogue are dropped",
       "bnd",
       "preamble --bnd\r\n-bnd\r\n--bn\r\n" + formPart("bnd", kValue, "v") +
           "--bnd--epilogue\r\n--bnd\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nx",
       {{expectPart(kValue, "count", std::nullopt, "v")}, true, true}},
      {"delimiter-like bytes inside the data",
       "boundary",
       formPart("boundary", kFile,
                "a\r\n--bo\r\n--boundar--boundary\r\r\n-\r\n--boundarz\n--boundary\r\n--bound") +
           "--boundary--",
       {{expectPart(kFile, "file", "a.wex",
                    "a\r\n--bo\r\n--boundar--boundary\r\r\n-\r\n--boundarz\n--boundary\r\n--bound")},
        true,
        true}},
      {"data ending in CR and CRLF",
       "b",
       formPart("b", kValue, "x\r") + formPart("b", kValue, "y\r\n") + "--b--",
       {{expectPart(kValue, "count", std::nullopt, "x\r"),
         expectPart(kValue, "count", std::nullopt, "y\r\n")},
        true,
        true}},
      {"transport padding after delimiters, empty parts, a part without header fields",
       "b",
       "--b \t \r\nContent-Disposition: " + kValue + "\r\n\r\n\r\n--b\t\r\n\r\nraw\r\n--b--",
       {{expectPart(kValue, "count", std::nullopt, ""), {{}, "", std::nullopt, "raw"}}, true, true}},
      {"header fields: blanks trimmed, case kept, no Content-Disposition",
       "b",
       "--b\r\nX-A:1\r\ncontent-disposition:  form-data; name=n \t\r\nX-Empty:\r\n\r\nd\r\n--b--",
       {{{{{"X-A", "1"}, {"content-disposition", "form-data; name=n"}, {"X-Empty", ""}},
          "n",
          std::nullopt,
          "d"}},
        true,
        true}},
      {"a Content-Disposition that does not parse gives no name",
       "b",
       formPart("b", "form-data; name=\"x", "d") + "--b--",
       {{expectPart("form-data; name=\"x", "", std::nullopt, "d")}, true, true}},
      {"a boundary of 70 characters with blanks",
       std::string(34, 'x') + "  " + std::string(34, 'y'),
       formPart(std::string(34, 'x') + "  " + std::string(34, 'y'), kValue, "z") + "--" +
           std::string(34, 'x') + "  " + std::string(34, 'y') + "--",
       {{expectPart(kValue, "count", std::nullopt, "z")}, true, true}},
      {"the close delimiter alone", "b", "--b--\r\n", {{}, true, true}},
      {"the body begins with a line break", "b", "\r\n--b--", {{}, true, true}},
      // Broken bodies.
      {"empty body", "b", "", {{}, true, false}},
      {"no delimiter at all", "b", "just text --b-- here", {{}, true, false}},
      {"missing close delimiter",
       "b",
       formPart("b", kValue, "3"),
       {{expectPart(kValue, "count", std::nullopt, "3")}, true, false}},
      {"cut inside the header block", "b", "--b\r\nContent-Disposition: form-da", {{}, true, false}},
      {"cut after a delimiter", "b", "--b", {{}, true, false}},
      {"cut inside the close delimiter", "b", formPart("b", kValue, "3") + "--b-",
       {{expectPart(kValue, "count", std::nullopt, "3")}, true, false}},
      {"a delimiter followed by other text", "b",
       formPart("b", kValue, "3") + "--bx\r\n\r\n--b--",
       {{expectPart(kValue, "count", std::nullopt, "3")}, false, false}},
      {"a single dash after a delimiter", "b", "--b-\r\n", {{}, false, false}},
      {"a bare LF after a delimiter", "b", "--b\n\r\n", {{}, false, false}},
      {"text after transport padding", "b", "--b  x\r\n\r\n", {{}, false, false}},
      {"a header line without a colon", "b", "--b\r\nno colon\r\n\r\nd\r\n--b--",
       {{}, false, false}},
      {"a header name that is no token", "b", "--b\r\nX Y: 1\r\n\r\nd\r\n--b--", {{}, false, false}},
      {"an empty header name", "b", "--b\r\n: 1\r\n\r\nd\r\n--b--", {{}, false, false}},
      {"a folded header line", "b", "--b\r\nX-A: 1\r\n 2\r\n\r\nd\r\n--b--", {{}, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Pieces of one byte put a cut at every position, so each state of the parser has to survive
    // between two feeds. The sizes 2 and 7 put cuts inside delimiters and line breaks at shifting
    // places, and 0 gives the result without any cut.
    for (size_t chunk : {0, 1, 2, 7, 64}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      // The whole result is compared, flags included, so a broken body must be refused in the same
      // way and after the same parts however it was cut.
      EXPECT_EQ(parse(c.boundary, c.body, chunk), c.want);
    }
  }
}

TEST(MultipartParser, PartHeaderBlockBound) {
  // The block counts from after the delimiter line to the end of its empty line.
  auto body = [](size_t blockBytes) {
    // The fixed text is 12 bytes: 8 for the name, colon and blank, 4 for the two line breaks. The
    // filler brings the block to exactly blockBytes, which must be at least 12 or the unsigned
    // subtraction wraps.
    const std::string fixed = "X-Long: \r\n\r\n";
    return "--b\r\n" + std::string("X-Long: ") + std::string(blockBytes - fixed.size(), 'a') +
           "\r\n\r\nd\r\n--b--";
  };
  for (size_t chunk : {0, 1, 1000}) {
    SCOPED_TRACE(chunk);
    Parsed atBound = parse("b", body(16 * 1024), chunk);
    EXPECT_TRUE(atBound.fed);
    EXPECT_TRUE(atBound.finished);
    ASSERT_EQ(atBound.parts.size(), 1u);
    EXPECT_EQ(atBound.parts[0].data, "d");
    // With a block of 16384 bytes, the 12 fixed ones leave a value of 16372.
    EXPECT_EQ(atBound.parts[0].headers[0].second.size(), 16 * 1024 - 12);

    // One byte more, 16385, must be refused before the part callback runs, so the list of parts
    // stays empty and no caller sees a header that was cut.
    Parsed above = parse("b", body(16 * 1024 + 1), chunk);
    EXPECT_FALSE(above.fed);
    EXPECT_TRUE(above.parts.empty());
  }
  // The line an end-to-end client sends: 50 KB.
  Parsed huge = parse("b", "--b\r\nX-Long: " + std::string(50'000, 'a') + "\r\n\r\nd\r\n--b--");
  EXPECT_FALSE(huge.fed);
  EXPECT_FALSE(huge.finished);
}

TEST(MultipartParser, DataIsPassedOnAsItArrives) {
  const std::string boundary(70, 'q');
  std::string data;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(rng()));
  std::string received;
  size_t calls = 0;
  MultipartParser parser(
      boundary, [](const MultipartParser::Part&) { return true; },
      [&](const char* p, size_t n) {
        received.append(p, n);
        ++calls;
        return true;
      });
  std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=f\r\n\r\n";
  ASSERT_TRUE(parser.feed(head.data(), head.size()));
  // Fed in 100-byte pieces, all but the last boundary+4 bytes have been passed on.
  for (size_t i = 0; i < data.size(); i += 100) {
    ASSERT_TRUE(parser.feed(data.data() + i, std::min<size_t>(100, data.size() - i)));
    size_t seen = std::min(i + 100, data.size());
    // Up to 74 bytes may be waiting: the 70 of the boundary plus CRLF and two dashes. After the
    // first piece of 100 bytes, at least 26 must therefore have reached the callback. This bounds
    // how much a long upload keeps in memory.
    EXPECT_GE(received.size() + boundary.size() + 4, seen) << i;
    // Whatever has arrived must be an exact prefix of what was sent, so bytes held back have to
    // come out later in their place and not be skipped or doubled.
    EXPECT_EQ(received, data.substr(0, received.size()));
  }
  // Data ending in a partial delimiter is held back until the next bytes show what it is.
  std::string partial = "\r\n--" + boundary.substr(0, 10);
  ASSERT_TRUE(parser.feed(partial.data(), partial.size()));
  // None of the 14 bytes of the partial delimiter may have been passed on yet, since the next byte
  // could still continue the boundary.
  EXPECT_LE(received.size(), data.size());
  // The X breaks the match after ten of seventy boundary characters, which turns the held bytes
  // into data. The real close delimiter follows directly, so the parser has to begin matching
  // afresh.
  std::string rest = "X\r\n--" + boundary + "--";
  ASSERT_TRUE(parser.feed(rest.data(), rest.size()));
  EXPECT_TRUE(parser.finish());
  EXPECT_EQ(received, data + partial + "X");
  // There are 53 feeds in all: the head, 50 pieces of data, the partial delimiter and the rest.
  // The limit leaves room for a few calls per feed but fails a parser that passes its data on byte
  // by byte.
  EXPECT_LT(calls, 200u);
}

TEST(MultipartParser, CallbacksStopTheParser) {
  const std::string body = formPart("b", "form-data; name=a", "1") +
                           formPart("b", "form-data; name=b", "2") + "--b--";
  int parts = 0;
  // The counter makes the callback accept the first part and refuse the second, although the whole
  // body comes in one feed. The refusal has to end that feed at once.
  MultipartParser stopAtSecond(
      "b", [&](const MultipartParser::Part&) { return ++parts < 2; },
      [](const char*, size_t) { return true; });
  EXPECT_FALSE(stopAtSecond.feed(body.data(), body.size()));
  EXPECT_EQ(parts, 2);
  EXPECT_FALSE(stopAtSecond.feed("x", 1));  // stays stopped
  // The body was well formed up to its close delimiter, but a parser stopped by its caller must
  // not report a complete parse.
  EXPECT_FALSE(stopAtSecond.finish());

  // Here the parts are accepted and the first data byte is refused, so a stop must also work in
  // the middle of a part.
  MultipartParser stopAtData(
      "b", [](const MultipartParser::Part&) { return true; },
      [](const char*, size_t) { return false; });
  EXPECT_FALSE(stopAtData.feed(body.data(), body.size()));
  EXPECT_FALSE(stopAtData.finish());
}

// ---------------------------------------------------------------------------------------------
// The form reader

struct ReadResult {
  BodyStatus status = BodyStatus::kOk;
  bool fed = true;  // every feed returned true
  Form form;
};

BodyPolicy formPolicy(size_t maxValues, const fs::path& spool,
                      std::vector<std::string> fields = {"file"}) {
  // The folder is captured by value, so the policy stays usable after the argument of this
  // function is gone.
  return BodyPolicy::form(1 << 30, maxValues, std::move(fields), [spool] { return spool; });
}

// Drives a FormReader the way parse() drives the parser: feed pieces until one is refused, then
// ask for the status. It is asked after a refusal too, since feed() only says that reading stopped
// and finish() says why.
ReadResult readForm(const std::string& contentType, const std::string& body,
                    const BodyPolicy& policy, size_t chunk = 0) {
  ReadResult out;
  Headers headers;
  // An empty type stands for a request without the header, not for a header with an empty value.
  if (!contentType.empty()) headers.add("Content-Type", contentType);
  FormReader reader(headers, policy, out.form);
  if (chunk == 0) chunk = std::max<size_t>(body.size(), 1);
  for (size_t i = 0; i < body.size() && out.fed; i += chunk) {
    out.fed = reader.feed(body.data() + i, std::min(chunk, body.size() - i));
  }
  out.status = reader.finish();
  EXPECT_EQ(reader.finish(), out.status);  // asking again gives the same
  return out;
}

std::vector<std::string> dirNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted to make comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  // Lines that look like delimiters of this form, without being one.
  for (size_t at = 1000; at + 16 < n; at += 300'000) out.replace(at, 9, "\r\n--wexbo");
  return out;
}

// Must name the same boundary as kBoundary below, which the part helpers use to build bodies.
const char kFormType[] = "multipart/form-data; boundary=wexboundary7d93f1";
const char kBoundary[] = "wexboundary7d93f1";

// The filename is what makes the reader treat a part as a file; valuePart leaves it out. Neither
// helper escapes what it is given, so a name with a quote or a backslash goes into the header raw.
std::string filePart(const std::string& field, const std::string& filename,
                     const std::string& data) {
  return formPart(kBoundary, "form-data; name=\"" + field + "\"; filename=\"" + filename + "\"",
                  data);
}
std::string valuePart(const std::string& name, const std::string& value) {
  return formPart(kBoundary, "form-data; name=\"" + name + "\"", value);
}
std::string closeLine() { return std::string("--") + kBoundary + "--\r\n"; }

TEST(FormReader, SpoolsTheFirstFileOfAKeptFieldAndKeepsTheFirstValues) {
  const std::string pkg = randomBytes(3 * 1024 * 1024 + 12345, 1);  // more than three buffers
  // Covers each rule for repeated and unwanted parts: the second count and the second file lose to
  // the first ones, and the field named other is not among the kept fields, so its file is
  // dropped.
  const std::string body = valuePart("count", "3") + filePart("file", "../a.wex", pkg) +
                           valuePart("count", "4") + filePart("file", "second.wex", "2nd") +
                           filePart("other", "o.wex", "other") + valuePart("color", "#fff") +
                           closeLine();
  for (size_t chunk : {0, 7, 65536}) {
    SCOPED_TRACE(chunk);
    // A fresh folder for each chunk size, because the listing at the end must show the files of
    // this run alone.
    ScopedTempDir spool;
    ReadResult r = readForm(kFormType, body, formPolicy(1024, spool.path()), chunk);
    EXPECT_TRUE(r.fed);
    EXPECT_EQ(r.status, BodyStatus::kOk);
    EXPECT_TRUE(r.form.multipart);
    EXPECT_EQ(r.form.values, (Params{{"count", "3"}, {"color", "#fff"}}));
    ASSERT_EQ(r.form.files.size(), 1u);
    const FormFile& f = r.form.files[0];
    EXPECT_EQ(f.field, "file");
    EXPECT_EQ(f.filename, "../a.wex");
    EXPECT_EQ(f.size, pkg.size());
    EXPECT_EQ(f.error, "");
    // The client sent `../a.wex`, yet the file lies directly in the spool folder. The sent name is
    // only recorded, while the name on disk is generated and matches the pattern below.
    EXPECT_EQ(f.path.parent_path(), spool.path());
    EXPECT_TRUE(std::regex_match(f.path.filename().string(),
                                 std::regex(R"(\.upload-[0-9a-f]{16}\.part)")))
        << f.path;
    struct stat st {};
    ASSERT_EQ(stat(f.path.c_str(), &st), 0);
    // The mask removes the file type bits and keeps the permission and special bits, so the check
    // demands read and write for the owner and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(readAll(f.path) == pkg);  // not EXPECT_EQ: 3 MiB of diff on failure
    // Nothing else was written: the dropped file parts never reached the disk.
    EXPECT_EQ(dirNames(spool.path()), std::vector<std::string>{f.path.filename()});
  }
}

// The hook runs while feed() is working, at the start of the kept file, and not after the piece
// has been used up. Even with the whole body in one feed, the value sent after the file must be
// missing from what the hook sees.
TEST(FormReader, FileStartHookSeesTheValuesSentBeforeTheFile) {
  const std::string body = valuePart("runId", "abcdefgh") + valuePart("count", "3") +
                           filePart("file", "a.wex", "data") + valuePart("late", "x") +
                           filePart("file", "second.wex", "2nd") + closeLine();
  for (size_t chunk : {0, 1, 5}) {
    SCOPED_TRACE(chunk);
    ScopedTempDir spool;
    Form form;
    std::vector<Params> seen;
    {
      Headers headers;
      headers.add("Content-Type", kFormType);
      BodyPolicy policy = formPolicy(1024, spool.path());
      // The hook copies the values at the moment it is called. Comparing the form afterwards would
      // not do, since the late value has been added by then.
      FormReader reader(headers, policy, form, [&] { seen.push_back(form.values); });
      const size_t step = chunk == 0 ? body.size() : chunk;
      for (size_t at = 0; at < body.size(); at += step) {
        ASSERT_TRUE(reader.feed(body.data() + at, std::min(step, body.size() - at)));
      }
      EXPECT_EQ(reader.finish(), BodyStatus::kOk);
    }
    // Once, for the kept file part only, with both earlier values whole.
    EXPECT_EQ(seen, (std::vector<Params>{{{"count", "3"}, {"runId", "abcdefgh"}}}));
    EXPECT_EQ(form.values.at("late"), "x");
  }
}

TEST(FormReader, FileFedByteByByte) {
  ScopedTempDir spool;
  // The content ends one character short of a full delimiter, and the real delimiter follows at
  // once. All 20 of those bytes must be held back, found to be data and then written, giving a
  // file of 20020 bytes.
  const std::string pkg = randomBytes(20'000, 2) + "\r\n--wexboundary7d93f";
  ReadResult r = readForm(kFormType, filePart("file", "b.wex", pkg) + closeLine(),
                          formPolicy(0, spool.path()), 1);
  EXPECT_EQ(r.status, BodyStatus::kOk);
  ASSERT_EQ(r.form.files.size(), 1u);
  EXPECT_EQ(r.form.files[0].size, pkg.size());
  EXPECT_TRUE(readAll(r.form.files[0].path) == pkg);
}

TEST(FormReader, ValueBound) {
  struct Case {
    const char* what;
    std::string body;
    size_t max;
    BodyStatus status;
    Params values;
  };
  // Only the bytes of values count, not their names: 3 + 2 just fits into 5. A repeated value
  // counts although it is dropped, so 3 + 3 is too much. Going over the bound also discards the
  // values already read, which is why those cases expect an empty map and not the first value.
  const Case cases[] = {
      {"exactly at the bound", valuePart("a", "123") + valuePart("b", "45") + closeLine(), 5,
       BodyStatus::kOk, {{"a", "123"}, {"b", "45"}}},
      {"one byte above", valuePart("a", "123") + valuePart("b", "456") + closeLine(), 5,
       BodyStatus::kTooLarge, {}},
      {"repeated values count", valuePart("a", "123") + valuePart("a", "456") + closeLine(), 5,
       BodyStatus::kTooLarge, {}},
      {"file parts do not count", valuePart("a", "12345") + filePart("file", "f", "67890") +
       filePart("x", "f", "abc") + closeLine(), 5, BodyStatus::kOk, {{"a", "12345"}}},
      {"empty values with no room", valuePart("a", "") + valuePart("b", "") + closeLine(), 0,
       BodyStatus::kOk, {{"a", ""}, {"b", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t chunk : {0, 1, 7}) {
      SCOPED_TRACE(chunk);
      ScopedTempDir spool;
      ReadResult r = readForm(kFormType, c.body, formPolicy(c.max, spool.path()), chunk);
      EXPECT_EQ(r.status, c.status);
      // Going over the bound is reported by feed() already, without waiting for the end of the
      // body.
      EXPECT_EQ(r.fed, c.status == BodyStatus::kOk);
      EXPECT_EQ(r.form.values, c.values);
    }
  }
}

TEST(FormReader, FilesWrittenBeforeAFailureStayListed) {
  const std::string pkg = randomBytes(100'000, 3);
  struct Case {
    const char* what;
    std::string body;
    BodyStatus status;
  };
  // Three ways to fail once a file has been started: 200 bytes of values against a bound of 100, a
  // stray character after a delimiter, and a body that simply stops. The first two fail in feed(),
  // the last one only in finish().
  const Case cases[] = {
      {"values above their bound after the file",
       filePart("file", "a.wex", pkg) + valuePart("v", std::string(200, 'x')) + closeLine(),
       BodyStatus::kTooLarge},
      {"broken framing after the file", filePart("file", "a.wex", pkg) + "--wexboundary7d93f1x",
       BodyStatus::kBroken},
      {"cut inside the file", filePart("file", "a.wex", pkg), BodyStatus::kBroken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir spool;
    ReadResult r = readForm(kFormType, c.body, formPolicy(100, spool.path()), 4096);
    EXPECT_EQ(r.status, c.status);
    // Values and files are treated differently on failure. Values are withdrawn, but files stay
    // listed with their paths, because they exist on disk and the caller needs the list to remove
    // them.
    EXPECT_TRUE(r.form.values.empty());
    ASSERT_EQ(r.form.files.size(), 1u);
    EXPECT_EQ(dirNames(spool.path()), std::vector<std::string>{r.form.files[0].path.filename()});
    // What arrived of the file is on disk (the last bytes of a cut part are held back as a
    // possible delimiter).
    std::string written = readAll(r.form.files[0].path);
    EXPECT_EQ(written.size(), r.form.files[0].size);
    EXPECT_TRUE(pkg.compare(0, written.size(), written) == 0);
    // At most a possible delimiter may be missing from the end. CRLF, two dashes and the 17
    // characters of the boundary make 21 bytes, so 40 leaves some room.
    EXPECT_GE(written.size() + 40, pkg.size());
  }
}

TEST(FormReader, DestroyedBeforeTheEndLeavesItsFileWrittenAndListed) {
  ScopedTempDir spool;
  Form form;
  const std::string head = "--b\r\nContent-Disposition: form-data; name=file; filename=x\r\n\r\n";
  // The fixed ending cannot be the beginning of a delimiter, so nothing of the data remains held
  // back and the file can be compared whole.
  const std::string data = randomBytes(300'000, 4) + "end";
  {
    Headers headers;
    headers.add("Content-Type", "multipart/form-data; boundary=b");
    FormReader reader(headers, formPolicy(0, spool.path()), form);
    ASSERT_TRUE(reader.feed(head.data(), head.size()));
    ASSERT_TRUE(reader.feed(data.data(), data.size()));
  }
  ASSERT_EQ(form.files.size(), 1u);
  EXPECT_TRUE(readAll(form.files[0].path) == data);
}

// RLIMIT_FSIZE makes writes past a size fail with EFBIG, as a full disk fails them.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ ends the process. With the signal ignored, the write fails with an error
    // code, which is what the test needs.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
    // the soft one again without privileges.
    struct rlimit limit = {bytes, old_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes back before the signal handler, so the default action is not restored while the
  // small limit still holds.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit old_ {};
  void (*oldHandler_)(int) = nullptr;
};

TEST(FormReader, WriteErrorIsRecordedAndReadingGoesOn) {
  ScopedTempDir spool;
  const std::string pkg = randomBytes(2 * 1024 * 1024 + 5, 5);
  const std::string body = filePart("file", "big.wex", pkg) + valuePart("after", "yes") +
                           closeLine();
  ReadResult r;
  {
    FileSizeLimit limit(64 * 1024);
    r = readForm(kFormType, body, formPolicy(100, spool.path()), 100'000);
  }
  // A disk error is not an error of the body. Reading goes on so that the values after the file
  // still arrive, and the failure is left in the file's entry for the caller to look at.
  EXPECT_EQ(r.status, BodyStatus::kOk);
  EXPECT_TRUE(r.fed);
  EXPECT_EQ(r.form.values, (Params{{"after", "yes"}}));
  ASSERT_EQ(r.form.files.size(), 1u);
  const FormFile& f = r.form.files[0];
  EXPECT_EQ(f.error, "write " + f.path.string() + ": file too large");
  EXPECT_EQ(f.size, pkg.size());  // what was received, not what was written
  std::string written = readAll(f.path);
  // The write that crosses the limit is cut at it and the next one fails, so exactly 65536 bytes
  // are on disk. Hence the size field cannot be used to tell how much was written.
  EXPECT_EQ(written.size(), 64u * 1024);
  EXPECT_TRUE(pkg.compare(0, written.size(), written) == 0);
}

TEST(FormReader, OpenErrorIsRecorded) {
  ScopedTempDir base;
  // The folder is not created, so each attempt to open a file in it fails.
  const fs::path missing = base / "missing";
  const std::string body =
      filePart("file", "a.wex", "data") + valuePart("v", "1") + filePart("icon", "i.png", "png") +
      closeLine();
  ReadResult r = readForm(kFormType, body, formPolicy(100, missing, {"file", "icon"}));
  EXPECT_EQ(r.status, BodyStatus::kOk);
  EXPECT_EQ(r.form.values, (Params{{"v", "1"}}));
  ASSERT_EQ(r.form.files.size(), 2u);
  for (const FormFile& f : r.form.files) {
    SCOPED_TRACE(f.field);
    EXPECT_TRUE(f.path.empty());  // nothing was created, so nothing to remove
    // A search from the back that may only match at position 0 is a test for a prefix. The
    // generated part of the name is left open, and the check below covers the text after it.
    EXPECT_EQ(f.error.rfind("open " + (missing / ".upload-").string(), 0), 0u) << f.error;
    EXPECT_NE(f.error.find(".part: no such file or directory"), std::string::npos) << f.error;
  }
  // The bytes are counted as they arrive, even with no file to put them in: 4 for `data` and 3 for
  // `png`.
  EXPECT_EQ(r.form.files[0].size, 4u);
  EXPECT_EQ(r.form.files[1].size, 3u);

  // Without a spool folder the part is listed with its error too.
  ReadResult none = readForm(kFormType, body, BodyPolicy::form(1 << 20, 100, {"file"}));
  EXPECT_EQ(none.status, BodyStatus::kOk);
  ASSERT_EQ(none.form.files.size(), 1u);
  EXPECT_EQ(none.form.files[0].error, "no folder to write the upload into");
}

TEST(FormReader, ContentTypes) {
  const std::string multipartBody = valuePart("a", "1") + closeLine();
  const std::string boundary70(70, 'b');
  struct Case {
    const char* what;
    std::string contentType;
    std::string body;
    BodyStatus status;
    bool fed;
    bool multipart;
    Params values;
  };
  // A multipart type without a usable boundary is refused at the first feed, whereas a valid
  // boundary that does not occur in the body shows only at the end. The multipart flag is set in
  // both cases. For URL-encoded bodies the bound covers the raw text with names and separators:
  // `k=` and 98 bytes make 100 and fit, 99 do not. Other types count as read, with an empty form.
  const Case cases[] = {
      {"multipart", kFormType, multipartBody, BodyStatus::kOk, true, true, {{"a", "1"}}},
      {"multipart in capitals, boundary quoted", "MULTIPART/FORM-DATA; BOUNDARY=\"wexboundary7d93f1\"",
       multipartBody, BodyStatus::kOk, true, true, {{"a", "1"}}},
      {"multipart, boundary of 70", "multipart/form-data; boundary=" + boundary70,
       formPart(boundary70, "form-data; name=z", "9") + "--" + boundary70 + "--", BodyStatus::kOk,
       true, true, {{"z", "9"}}},
      {"multipart, boundary of 71", "multipart/form-data; boundary=" + boundary70 + "b",
       multipartBody, BodyStatus::kBroken, false, true, {}},
      {"multipart without boundary", "multipart/form-data", multipartBody, BodyStatus::kBroken,
       false, true, {}},
      {"multipart with an empty boundary", "multipart/form-data; boundary=", multipartBody,
       BodyStatus::kBroken, false, true, {}},
      {"multipart with an empty quoted boundary", "multipart/form-data; boundary=\"\"",
       multipartBody, BodyStatus::kBroken, false, true, {}},
      {"multipart, empty body", kFormType, "", BodyStatus::kBroken, true, true, {}},
      {"multipart, boundary not in the body", "multipart/form-data; boundary=zzz", multipartBody,
       BodyStatus::kBroken, true, true, {}},
      {"URL-encoded", "application/x-www-form-urlencoded", "a=1&b=x+y&a=2", BodyStatus::kOk, true,
       false, {{"a", "1"}, {"b", "x y"}}},
      {"URL-encoded in capitals with a charset", "Application/X-WWW-Form-Urlencoded; charset=UTF-8",
       "k=%E5%90%8D", BodyStatus::kOk, true, false, {{"k", "\xE5\x90\x8D"}}},
      {"URL-encoded with parameters that do not parse",
       "application/x-www-form-urlencoded; charset", "k=v", BodyStatus::kOk, true, false,
       {{"k", "v"}}},
      {"URL-encoded at the bound", "application/x-www-form-urlencoded", "k=" + std::string(98, 'v'),
       BodyStatus::kOk, true, false, {{"k", std::string(98, 'v')}}},
      {"URL-encoded above the bound", "application/x-www-form-urlencoded",
       "k=" + std::string(99, 'v'), BodyStatus::kTooLarge, false, false, {}},
      {"another type is dropped", "application/octet-stream", "a=1", BodyStatus::kOk, true, false,
       {}},
      {"no type is dropped", "", multipartBody, BodyStatus::kOk, true, false, {}},
      {"JSON is dropped", "application/json", "{\"a\": 1}", BodyStatus::kOk, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t chunk : {0, 1, 3}) {
      SCOPED_TRACE(chunk);
      ScopedTempDir spool;
      ReadResult r = readForm(c.contentType, c.body, formPolicy(100, spool.path()), chunk);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.fed, c.fed);
      EXPECT_EQ(r.form.multipart, c.multipart);
      EXPECT_EQ(r.form.values, c.values);
      // None of these bodies has a file part, so even the failing ones must leave no entry behind.
      EXPECT_TRUE(r.form.files.empty());
    }
  }
}

// The file names the end-to-end client sends, written the way it writes them, reach FormFile as
// sent.
TEST(FormReader, FileNamesAsSent) {
  const std::string names[] = {
      R"(dir\..\..\x.wex)", "../../../canary.wex", "%2e%2e%2fx.wex", "tab\there.wex",
      "bell\x07\x1b[31m.wex", "\xE5\x90\x8D\xE5\xAD\x97.wex", "nul\0.wex"s,
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ScopedTempDir spool;
    ReadResult r = readForm(kFormType, filePart("file", name, "PK") + closeLine(),
                            formPolicy(100, spool.path()));
    EXPECT_EQ(r.status, BodyStatus::kOk);
    ASSERT_EQ(r.form.files.size(), 1u);
    // Compared as std::string, so the name with a NUL must arrive at its full length.
    EXPECT_EQ(r.form.files[0].filename, name);
    // The content is read through the path in the entry, which shows that even a sent name such as
    // `../../../canary.wex` does not keep the upload from being stored and found again.
    EXPECT_EQ(readAll(r.form.files[0].path), "PK");
  }
}

}  // namespace
}  // namespace wex::http
