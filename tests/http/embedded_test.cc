/*
 * Checks how files held in memory are served: the choice between identity and gzip bytes, the
 * entity tag that goes with each form, conditional and range requests, and lookup, listing and
 * redirects in a tree of such files. Fixture supplies a small file set in which one large script
 * has a real gzip form. The tests pass requests from makeRequest to serveEmbeddedFile or
 * serveEmbeddedTree and inspect the Response, taking its bytes through bodyOf. Several tests pick
 * fixture files by index, so they depend on the order of that set.
 */
#include "http/embedded.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include "http/file_serving.h"

namespace wex::http {
namespace {

// Compresses in a single deflate call, which works because the buffer is at least deflateBound
// bytes long; with less room Z_FINISH could stop before Z_STREAM_END. Window bits of 15 + 16 make
// zlib write a gzip header and trailer instead of its own wrapper.
std::string gzipOf(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // total_out is the real compressed length. Without this cut the unused zero bytes would stay in
  // the string, and gunzip would report bytes after the stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Inflates in steps of up to 4096 bytes while zlib returns Z_OK. Truncated input cannot make it
// spin: once no progress is possible inflate returns Z_BUF_ERROR, the loop ends and the check for
// Z_STREAM_END fails.
std::string gunzip(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not a complete gzip stream";
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&z);
  return out;
}

// Gives the whole body whichever way the response holds it. With a source it reads at a growing
// offset, since one read may return fewer bytes than asked. A read that stops early is recorded as
// a failure, and the rest of the string stays zero bytes.
std::string bodyOf(const Response& res) {
  if (!res.source) return res.body;
  std::string out(res.source->size(), '\0');
  size_t at = 0;
  while (at < out.size()) {
    ssize_t n = res.source->read(out.data() + at, out.size() - at, at);
    if (n <= 0) {
      ADD_FAILURE() << "read stopped at " << at;
      break;
    }
    at += static_cast<size_t>(n);
  }
  return out;
}

Request makeRequest(std::string method, const std::map<std::string, std::string>& headers) {
  Request req;
  req.method = std::move(method);
  for (const auto& [name, value] : headers) req.headers.add(name, value);
  return req;
}

// A script that compresses well, with its gzip form, as the build makes them.
struct Fixture {
  std::string script;
  std::string scriptGz;
  std::vector<EmbeddedFile> files;
  Fixture() {
    // The names cycle through m0 to m6, so the 200 lines are nearly identical and shrink a lot,
    // which Negotiation needs when it expects the gzip body to be smaller than the data.
    for (int i = 0; i < 200; ++i) script += "define('m" + std::to_string(i % 7) + "', () => 1);\n";
    scriptGz = gzipOf(script);
    // The paths stand in ascending byte order, and tests pick entries by position: 2 is the script
    // with a gzip form, 3 is a script without one, 4 has no extension. An entry added in the
    // middle shifts these indexes.
    files = {
        {"static/a&b<\"'>.txt", "odd name", "", "\"odd\""},
        {"static/vs/base/x.css", "body{}", "", "\"css\""},
        {"static/vs/editor/editor.main.js", script, scriptGz, "\"0123456789abcdef\""},
        {"static/vs/loader.js", "var a;", "", "\"loader\""},
        {"static/vs/raw", "\x89PNG\r\n\x1A\n....", "", "\"raw\""},
        {"templates/index.html", "<html>", "", "\"page\""},
    };
  }
};

TEST(AcceptsGzip, Table) {
  struct Case {
    const char* value;
    bool accepts;
  };
  // Names and the q parameter ignore case, and blanks around separators are allowed. A zero q
  // refuses however many decimals it has, while 0.001 still accepts. An item that names gzip
  // outranks a star on either side of it.
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"deflate, gzip;q=1.0, br", true},
      {"br, deflate", false},
      {"identity", false},
      {"gzip;q=0", false},
      {"gzip; Q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip ; q = 0.5", true},
      {"*", true},
      {"*;q=0", false},
      {"br, *", true},
      {"gzip;q=0, *", false},  // named refusal wins over "*"
      {"*;q=0, gzip", true},
      {"gzip;q=2", false},      // not a q-value: the item is dropped
      {"gzip;q=abc, *", true},  // the broken item is dropped, "*" stays
      {"gzip;level=1", true},
      {"gzipx", false},
      {" , gzip , ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(acceptsGzip(c.value), c.accepts);
  }
}

// The suffix goes before the closing quote so that the result is still a quoted tag. A file
// without a tag must not gain one made of the suffix alone.
TEST(GzipEtag, AddsSuffixInsideTheQuotes) {
  EXPECT_EQ(gzipEtag("\"abc\""), "\"abc-gz\"");
  EXPECT_EQ(gzipEtag(""), "");
}

// Vary is expected in every case, even for the file without a gzip form. A range request falls
// back to identity although gzip is accepted, so its offsets count bytes of the script itself.
TEST(ServeEmbeddedFile, Negotiation) {
  Fixture fx;
  const EmbeddedFile& js = fx.files[2];
  const EmbeddedFile& plain = fx.files[3];
  struct Case {
    const char* name;
    const EmbeddedFile* file;
    std::map<std::string, std::string> headers;
    int status;
    bool gzip;
  };
  const Case cases[] = {
      {"accepted", &js, {{"Accept-Encoding", "gzip, deflate, br"}}, 200, true},
      {"no Accept-Encoding", &js, {}, 200, false},
      {"refused by q=0", &js, {{"Accept-Encoding", "gzip;q=0"}}, 200, false},
      {"star", &js, {{"Accept-Encoding", "*"}}, 200, true},
      {"a range gets identity bytes", &js, {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-5"}},
       206, false},
      {"no gzip form", &plain, {{"Accept-Encoding", "gzip"}}, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response res;
    serveEmbeddedFile(makeRequest("GET", c.headers), res, *c.file, "public, max-age=3600");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("Vary"), "Accept-Encoding");
    EXPECT_EQ(res.headers.get("Cache-Control"), "public, max-age=3600");
    EXPECT_EQ(res.headers.get("Content-Type"), "text/javascript; charset=utf-8");
    std::string body = bodyOf(res);
    EXPECT_EQ(res.headers.get("Content-Length"), std::to_string(body.size()));
    // The smaller size shows that compressed bytes were really sent, and unpacking them must give
    // back the identity data exactly.
    if (c.gzip) {
      EXPECT_EQ(res.headers.get("Content-Encoding"), "gzip");
      EXPECT_EQ(res.headers.get("ETag"), gzipEtag(c.file->etag));
      EXPECT_LT(body.size(), c.file->data.size());
      EXPECT_EQ(gunzip(body), c.file->data);
    } else {
      EXPECT_FALSE(res.headers.has("Content-Encoding"));
      EXPECT_EQ(res.headers.get("ETag"), c.file->etag);
      // Both ends of bytes=0-5 are included, so the partial body is the first 6 bytes.
      EXPECT_EQ(body, c.status == 206 ? c.file->data.substr(0, 6) : c.file->data);
    }
  }
}

// A client may hold either form, so If-None-Match succeeds with either tag, and the tag sent back
// is that of the form this request selects. If-Match and If-Range are stricter: they compare only
// with the tag of the selected form.
TEST(ServeEmbeddedFile, ConditionsOnEitherTag) {
  Fixture fx;
  const EmbeddedFile& js = fx.files[2];
  const std::string id = js.etag;
  const std::string gz = gzipEtag(js.etag);
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    int status;
    std::string etag;  // sent back
  };
  const Case cases[] = {
      {"identity tag, identity wanted", {{"If-None-Match", id}}, 304, id},
      {"gzip tag, identity wanted", {{"If-None-Match", gz}}, 304, id},
      {"identity tag, gzip wanted", {{"If-None-Match", id}, {"Accept-Encoding", "gzip"}}, 304, gz},
      {"gzip tag, gzip wanted", {{"If-None-Match", gz}, {"Accept-Encoding", "gzip"}}, 304, gz},
      {"other tag", {{"If-None-Match", "\"other\""}, {"Accept-Encoding", "gzip"}}, 200, gz},
      {"If-Match compares with the form sent", {{"If-Match", id}, {"Accept-Encoding", "gzip"}},
       412, gz},
      {"If-Range with the identity tag", {{"Range", "bytes=1-2"}, {"If-Range", id}}, 206, id},
      {"If-Range with the gzip tag", {{"Range", "bytes=1-2"}, {"If-Range", gz}}, 200, id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response res;
    serveEmbeddedFile(makeRequest("GET", c.headers), res, js, "no-cache");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("ETag"), c.etag);
    EXPECT_EQ(res.headers.get("Vary"), "Accept-Encoding");
    EXPECT_EQ(res.headers.get("Cache-Control"), "no-cache");
    if (c.status == 304) {
      EXPECT_FALSE(res.source);
      EXPECT_FALSE(res.headers.has("Content-Encoding"));
      EXPECT_FALSE(res.headers.has("Content-Type"));
      EXPECT_FALSE(res.headers.has("Content-Length"));
    }
  }
}

// HEAD has to describe the answer GET would give, so Content-Length is the compressed size
// although no source is set. An empty cache argument leaves Cache-Control out.
TEST(ServeEmbeddedFile, HeadAndTypes) {
  Fixture fx;
  Response head;
  serveEmbeddedFile(makeRequest("HEAD", {{"Accept-Encoding", "gzip"}}), head, fx.files[2], "");
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(head.source);
  EXPECT_EQ(head.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(fx.scriptGz.size()));
  EXPECT_FALSE(head.headers.has("Cache-Control"));

  struct Case {
    size_t file;
    const char* type;
  };
  for (Case c : {Case{1, "text/css; charset=utf-8"}, Case{4, "image/png"},
                 Case{5, "text/html; charset=utf-8"}}) {
    SCOPED_TRACE(fx.files[c.file].path);
    Response res;
    serveEmbeddedFile(makeRequest("GET", {}), res, fx.files[c.file], "");
    EXPECT_EQ(res.headers.get("Content-Type"), c.type);
  }
}

// Paths in a subtree are relative to its folder: static/vs/loader.js is found as vs/loader.js, and
// templates/index.html cannot be reached from it.
TEST(EmbeddedTree, SubFileDirList) {
  Fixture fx;
  auto missing = EmbeddedTree::sub(fx.files, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open nothing: file does not exist");
  // "stat" is a prefix of "static" but not a folder.
  EXPECT_FALSE(EmbeddedTree::sub(fx.files, "stat"));

  auto tree = EmbeddedTree::sub(fx.files, "static");
  ASSERT_TRUE(tree);
  const EmbeddedFile* loader = tree->file("vs/loader.js");
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(loader->path, "vs/loader.js");
  EXPECT_EQ(loader->data, "var a;");
  EXPECT_EQ(loader->etag, "\"loader\"");
  EXPECT_EQ(tree->file("vs"), nullptr);
  EXPECT_EQ(tree->file("templates/index.html"), nullptr);
  EXPECT_EQ(tree->file("vs/editor/editor.main.js")->gzip, fx.scriptGz);

  EXPECT_TRUE(tree->isDir(""));
  EXPECT_TRUE(tree->isDir("vs"));
  EXPECT_TRUE(tree->isDir("vs/editor"));
  EXPECT_FALSE(tree->isDir("vs/edit"));
  EXPECT_FALSE(tree->isDir("vs/loader.js"));

  // Only direct children are listed, folders with a slash. A folder appears once however many
  // files lie below it: vs holds four but gives one entry.
  EXPECT_EQ(tree->list(""), (std::vector<std::string>{"a&b<\"'>.txt", "vs/"}));
  EXPECT_EQ(tree->list("vs"),
            (std::vector<std::string>{"base/", "editor/", "loader.js", "raw"}));
}

// Redirect targets are relative, so they do not depend on where the tree is mounted. From
// /vs/loader.js/ the target ../loader.js resolves to /vs/loader.js.
TEST(ServeEmbeddedTree, Paths) {
  Fixture fx;
  auto tree = EmbeddedTree::sub(fx.files, "static");
  ASSERT_TRUE(tree);
  struct Case {
    const char* upath;
    int status;
    std::string location;  // of a redirect
    std::string body;      // "" for a file's body
  };
  const std::string listingStart =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  // The odd file name is escaped by two rules in one listing line: percent encoding in the href,
  // and HTML entities in the visible text, where the ampersand and the single quote change too.
  const Case cases[] = {
      {"/vs/loader.js", 200, "", ""},
      {"vs/loader.js", 200, "", ""},
      {"/vs/./base/../loader.js", 200, "", ""},
      {"/vs/loader.js/", 301, "../loader.js", ""},
      {"/vs", 301, "vs/", ""},
      {"/vs/editor", 301, "editor/", ""},
      {"/nope.js", 404, "", "404 page not found"},
      {"/vs/nope/", 404, "", "404 page not found"},
      {"/", 200, "",
       listingStart + "<a href=\"a&b%3C%22'%3E.txt\">a&amp;b&lt;&#34;&#39;&gt;.txt</a>\n" +
           "<a href=\"vs/\">vs/</a>\n</pre>\n"},
      {"", 200, "",
       listingStart + "<a href=\"a&b%3C%22'%3E.txt\">a&amp;b&lt;&#34;&#39;&gt;.txt</a>\n" +
           "<a href=\"vs/\">vs/</a>\n</pre>\n"},
      {"/vs/", 200, "",
       listingStart +
           "<a href=\"base/\">base/</a>\n<a href=\"editor/\">editor/</a>\n"
           "<a href=\"loader.js\">loader.js</a>\n<a href=\"raw\">raw</a>\n</pre>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upath);
    Response res;
    serveEmbeddedTree(makeRequest("GET", {}), res, *tree, c.upath, "max-age=60");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("Location"), c.location);
    // The three cases with status 200 and no expected body all resolve to vs/loader.js, hence the
    // fixed content and tag. Redirects enter neither branch.
    if (c.status == 200 && c.body.empty()) {
      EXPECT_EQ(bodyOf(res), "var a;");
      EXPECT_EQ(res.headers.get("Cache-Control"), "max-age=60");
      EXPECT_EQ(res.headers.get("ETag"), "\"loader\"");
    } else if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
      EXPECT_EQ(res.headers.get("Content-Type"), c.status == 404 ? kTextType : kHtmlType);
    }
  }
}

}  // namespace
}  // namespace wex::http
