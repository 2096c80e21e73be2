// The route table, and the decoding of URL-encoded forms.
#include <gtest/gtest.h>

#include "http/form_reader.h"
#include "http/router.h"

namespace wex::http {
namespace {

TEST(UrlEncodedForm, FirstValueAndEscapes) {
  std::map<std::string, std::string> values;
  // In name_pattern the plus decodes to a blank, %28 to "(", %25 to "%" and %29 to ")". A
  // malformed escape such as %zz drops its whole pair, while a key without "=" is kept with an
  // empty value.
  parseUrlEncoded("pageId=org.example.notes&count=2&name_pattern=+%28C%25d%29&count=9&bad=%zz&x",
                  values);
  EXPECT_EQ(values["pageId"], "org.example.notes");
  EXPECT_EQ(values["count"], "2");  // the first value counts
  EXPECT_EQ(values["name_pattern"], " (C%d)");
  // Looked up with count(), since operator[] would insert the missing key.
  EXPECT_EQ(values.count("bad"), 0u);
  EXPECT_EQ(values["x"], "");
}

TEST(Router, MatchesParamsCatchAllAndSlashes) {
  Router r;
  int hit = 0;
  r.add({"GET"}, "/", [&](Request&, Response&) { hit = 1; });
  r.add({"GET"}, "/download/:sid/:file", [&](Request&, Response&) { hit = 2; });
  r.add({"GET", "HEAD"}, "/static/*filepath", [&](Request&, Response&) { hit = 3; });
  r.add({"POST"}, "/upload", [&](Request&, Response&) { hit = 4; });

  auto m = r.match("GET", "/download/abc/x.wex");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->params["sid"], "abc");
  EXPECT_EQ(m->params["file"], "x.wex");
  // A ":" parameter takes exactly one non-empty segment, so an empty file, an empty sid and a
  // surplus segment all fail.
  EXPECT_FALSE(r.match("GET", "/download/abc/"));
  EXPECT_FALSE(r.match("GET", "/download//x.wex"));
  EXPECT_FALSE(r.match("GET", "/download/a/b/c"));
  m = r.match("HEAD", "/static/vs/loader.js");
  ASSERT_TRUE(m);
  // The catch-all value keeps its leading slash, so "/static/" alone yields "/".
  EXPECT_EQ(m->params["filepath"], "/vs/loader.js");
  EXPECT_EQ(r.match("GET", "/static/")->params["filepath"], "/");
  EXPECT_FALSE(r.match("GET", "/static"));
  EXPECT_FALSE(r.match("GET", "/upload"));
  // A GET route does not answer HEAD unless HEAD is registered too.
  EXPECT_FALSE(r.match("HEAD", "/"));

  // A redirect is offered only when toggling the final slash gives a path registered for the same
  // method: "/upload/" redirects for POST but not for GET.
  EXPECT_EQ(r.trailingSlashRedirect("GET", "/static"), std::optional<std::string>("/static/"));
  EXPECT_EQ(r.trailingSlashRedirect("POST", "/upload/"), std::optional<std::string>("/upload"));
  EXPECT_EQ(r.trailingSlashRedirect("GET", "/upload/"), std::nullopt);
  EXPECT_EQ(r.trailingSlashRedirect("GET", "/nothing"), std::nullopt);
}

}  // namespace
}  // namespace wex::http
