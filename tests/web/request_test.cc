// Request reading: JSON bodies and their messages, form fields.
#include <gtest/gtest.h>

#include "web/form.h"
#include "web/json_request.h"

namespace wex::web {
namespace {

// Each entry gives the JSON key, the name used in the "required" messages, the type and whether
// the field is required. bindJson stores the decoded values in these same entries, so every body
// needs a fresh list.
std::vector<JsonField> syncFields() {
  return {
      {"sourcePageId", "SourcePageID", JsonField::Type::kString, true},
      {"targetPageIds", "TargetPageIDs", JsonField::Type::kStringList, true},
  };
}

// Returns the message of a failed bind, or an empty string on success. The name passed to bindJson
// is the type name that appears in the "cannot unmarshal" messages.
std::string bindError(std::string_view body) {
  auto fields = syncFields();
  Status st = bindJson(body, "syncClonesRequest", fields);
  return st ? "" : st.error().message();
}

TEST(BindJson, Messages) {
  const std::string kSource =
      "Key: 'SourcePageID' Error:Field validation for 'SourcePageID' failed on the 'required' tag";
  const std::string kTargets =
      "Key: 'TargetPageIDs' Error:Field validation for 'TargetPageIDs' failed on the 'required' "
      "tag";
  // A blank body is "EOF", while one that stops inside a value is "unexpected EOF". For a required
  // field, null, a missing key and an empty string all count as absent, but an empty list counts
  // as present: with "" and [] only the source is reported.
  const std::pair<const char*, std::string> cases[] = {
      {"", "EOF"},
      {"  \n\t", "EOF"},
      {"{", "unexpected EOF"},
      {"{\"sourcePageId\": \"a", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{x", "invalid character 'x' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\": 1 2}", "invalid character '2' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\": tru}", "invalid character '}' in literal true (expecting 'e')"},
      {"{\"a\": -x}", "invalid character 'x' in numeric literal"},
      {"{\"a\": \"\\q\"}", "invalid character 'q' in string escape code"},
      {"{\"a\": \"\n\"}", "invalid character '\\n' in string literal"},
      {"{}", kSource + "\n" + kTargets},
      {"null", kSource + "\n" + kTargets},
      {"{\"sourcePageId\": \"a\", \"targetPageIds\": null}", kTargets},
      {"{\"sourcePageId\": \"\", \"targetPageIds\": []}", kSource},
      {"{\"sourcePageId\": 5, \"targetPageIds\": []}",
       "json: cannot unmarshal number into field syncClonesRequest.sourcePageId of type string"},
      {"{\"sourcePageId\": \"a\", \"targetPageIds\": \"b\"}",
       "json: cannot unmarshal string into field syncClonesRequest.targetPageIds of type "
       "[]string"},
      {"{\"sourcePageId\": \"a\", \"targetPageIds\": [true]}",
       "json: cannot unmarshal bool into field syncClonesRequest.targetPageIds of type string"},
      {"[]", "json: cannot unmarshal array into value of type syncClonesRequest"},
      // Syntax is checked before types, as a whole.
      {"{\"sourcePageId\": 5, \"x\": ]}", "invalid character ']' looking for beginning of value"},
      // Only the first value counts.
      {"{\"sourcePageId\": \"a\", \"targetPageIds\": []} trailing", ""},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(bindError(body), want);
  }
}

TEST(BindJson, KeysMatchWithoutCaseAndValuesDecode) {
  auto fields = syncFields();
  ASSERT_TRUE(bindJson(
      R"({"SOURCEPAGEID": "a\u00e9\ud83d\ude00", "targetpageids": ["x", null, "y"], "other": {"deep": [1, {"z": null}]}})",
      "r", fields));
  EXPECT_EQ(fields[0].text, "a\xC3\xA9\xF0\x9F\x98\x80");
  // A null element keeps its place as an empty string, so the list still has three entries.
  EXPECT_EQ(fields[1].list, (std::vector<std::string>{"x", "", "y"}));

  // An exact key wins over a key that differs only in case; invalid UTF-8 becomes U+FFFD.
  fields = syncFields();
  ASSERT_TRUE(bindJson("{\"SourcePageId\": \"b\", \"sourcePageId\": \"a\xFF\", "
                       "\"targetPageIds\": [\"\\udc00\"]}",
                       "r", fields));
  EXPECT_EQ(fields[0].text, "a\xEF\xBF\xBD");
  EXPECT_EQ(fields[1].list, (std::vector<std::string>{"\xEF\xBF\xBD"}));
}

TEST(BindJson, DeepNestingIsAnError) {
  // The brackets are balanced, so depth is the only thing wrong with this body.
  std::string body = "{\"x\": " + std::string(20000, '[') + std::string(20000, ']') + "}";
  EXPECT_EQ(bindError(body), "exceeded max depth");
}

// A value inside 10,000 containers is read; one more level is refused, wherever the nesting
// starts: at the top, in an unknown member, in a list field's element.
TEST(BindJson, DepthBoundAtItsEdge) {
  // Wraps `inner` in `levels` pairs: nest(2, "[", "1", "]") gives "[[1]]".
  auto nest = [](size_t levels, std::string_view open, std::string_view inner,
                 std::string_view close) {
    std::string out;
    for (size_t i = 0; i < levels; ++i) out += open;
    out += inner;
    for (size_t i = 0; i < levels; ++i) out += close;
    return out;
  };
  const std::string kTypeError = "json: cannot unmarshal array into value of type syncClonesRequest";
  // At exactly 10,000 levels the syntax check passes, and the error is then about the type: an
  // array where an object is wanted.
  EXPECT_EQ(bindError(nest(10000, "[", "1", "]")), kTypeError);
  EXPECT_EQ(bindError(nest(10001, "[", "1", "]")), "exceeded max depth");
  // An empty array at the edge holds no value beyond it.
  EXPECT_EQ(bindError(nest(10001, "[", "", "]")), kTypeError);
  const std::string ok = R"({"sourcePageId": "a", "targetPageIds": ["b"], "x": )";
  // The enclosing object is a container too: 1 + 9999 reaches the bound, 1 + 10000 passes it.
  EXPECT_EQ(bindError(ok + nest(9999, "{\"k\": ", "null", "}") + "}"), "");
  EXPECT_EQ(bindError(ok + nest(10000, "{\"k\": ", "null", "}") + "}"), "exceeded max depth");
  const std::string list = R"({"sourcePageId": "a", "targetPageIds": ["b", )";
  // Here the object and the list already make two, so 9998 more reach the bound. The body is then
  // read, and the error is that an array stands where the list wants a string.
  EXPECT_EQ(bindError(list + nest(9998, "[", "2", "]") + "]}"),
            "json: cannot unmarshal array into field syncClonesRequest.targetPageIds of type "
            "string");
  EXPECT_EQ(bindError(list + nest(9999, "[", "2", "]") + "]}"), "exceeded max depth");
}

TEST(FormFields, Count) {
  // The result always lies in 1 to 999. Text that is not wholly a number, such as "3 " or "1e3",
  // gives 1, as do zero and negative numbers; larger numbers are cut to 999. Numbers too big for
  // 64 bits follow their sign: 999 or 1.
  const std::pair<const char*, int64_t> cases[] = {
      {"", 1},        {"0", 1},      {"-5", 1},   {"word", 1},
      {"3", 3},       {"+7", 7},     {"999", 999}, {"5000", 999},
      {" 3", 1},      {"3 ", 1},     {"1e3", 1},  {"99999999999999999999999", 999},
      {"-99999999999999999999999", 1},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseCountField(text), want);
  }
  EXPECT_EQ(parseColorField(""), kOpaqueWhite);
  EXPECT_EQ(parseColorField("zz"), kOpaqueWhite);
  // Each digit of the short form is doubled, so f stands for ff, which is 255; without an alpha
  // part the colour is opaque.
  EXPECT_EQ(parseColorField("#f00"), (Color{255, 0, 0, 255}));
  EXPECT_EQ(namePatternField(""), " (Clone %d)");
  EXPECT_EQ(namePatternField("-%d"), "-%d");
}

}  // namespace
}  // namespace wex::web
