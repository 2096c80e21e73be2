// The embedded table as the build made it: every gzip form unpacks to its file and is worth
// keeping, every tag has its form, and the editor's main script compresses well.
#include "web/embedded.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

namespace wex::web {
namespace {

// Unpacks in 64 KiB pieces until zlib returns something other than Z_OK. Failures are recorded
// with EXPECT, so the caller still gets the bytes unpacked so far to compare.
std::string gunzip(std::string_view data) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib expect a gzip header and trailer instead of its
  // own format.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::string buf(1 << 16, '\0');
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  // Input left over here would mean bytes after the gzip trailer.
  EXPECT_EQ(z.avail_in, 0u);
  inflateEnd(&z);
  return out;
}

TEST(EmbeddedFiles, TableAsBuilt) {
  std::vector<http::EmbeddedFile> files = loadEmbeddedFiles();
  ASSERT_FALSE(files.empty());
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  size_t compressed = 0;
  for (const http::EmbeddedFile& f : files) {
    SCOPED_TRACE(std::string(f.path));
    ASSERT_EQ(f.etag.size(), 18u);
    EXPECT_EQ(f.etag.front(), '"');
    EXPECT_EQ(f.etag.back(), '"');
    // The tag is a quote, 16 lowercase hex digits and a quote: searching from index 1, the first
    // other character has to be the closing quote at 17.
    EXPECT_EQ(f.etag.find_first_not_of("0123456789abcdef", 1), 17u);
    if (f.gzip.empty()) continue;
    ++compressed;
    // "Below 90%" in integers: for a 1000-byte file, 899 gzip bytes pass (8990 < 9000) and 900 do
    // not.
    EXPECT_LT(f.gzip.size() * 10, f.data.size() * 9);
    EXPECT_EQ(gunzip(f.gzip), f.data);
  }
  EXPECT_GT(compressed, files.size() / 2);

  auto page = std::find_if(files.begin(), files.end(),
                           [](const auto& f) { return f.path == "templates/index.html"; });
  ASSERT_NE(page, files.end());
  auto main = std::find_if(files.begin(), files.end(), [](const auto& f) {
    return f.path == "static/vs/editor/editor.main.js";
  });
  ASSERT_NE(main, files.end());
  EXPECT_GE(main->data.size(), 3 * main->gzip.size());
}

}  // namespace
}  // namespace wex::web
