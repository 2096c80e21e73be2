/*
 * Pins down which bytes the three escaping functions turn into percent escapes and which they
 * leave alone. escapePath keeps slashes and much punctuation, while escapePathSegment and
 * escapeComponent escape the slash too, and escapeComponent also escapes the plus sign.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace wex {
namespace {

TEST(EscapePath, OrdinaryNamesStayAndOthersArePercentEncoded) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"0123456789abcdef/original_org.example.notes.wex",
       "0123456789abcdef/original_org.example.notes.wex"},
      {"abc/output/notes-clone3.wex", "abc/output/notes-clone3.wex"},
      {"s/a b.wex", "s/a%20b.wex"},
      {"s/a#b?c%d.wex", "s/a%23b%3Fc%25d.wex"},
      {"s/笔记.wex", "s/%E7%AC%94%E8%AE%B0.wex"},
      {"s/a~b_c-d+e=f@g:h;i,j!k$l&m'n(o)p*q", "s/a~b_c-d+e=f@g:h;i,j!k$l&m'n(o)p*q"},
      {"s/back\\slash\"quote<>", "s/back%5Cslash%22quote%3C%3E"},
      {"", ""},
  };
  // Escaping works on bytes, not characters: the three UTF-8 bytes of 笔 come out as %E7%AC%94.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapePath(c.in), c.out);
  }
}

TEST(EscapePathSegment, EscapesSlashes) {
  EXPECT_EQ(escapePathSegment("a/b c"), "a%2Fb%20c");
  // The explicit length 3 keeps the NUL inside the view; the bare literal would end after "a".
  EXPECT_EQ(escapePathSegment(std::string_view("a\0b", 3)), "a%00b");
}

TEST(Escape, ComponentAndSegment) {
  EXPECT_EQ(escapeComponent("a b+c/d?#%"), "a%20b%2Bc%2Fd%3F%23%25");
  EXPECT_EQ(escapeComponent("org.example_x-1~"), "org.example_x-1~");
  EXPECT_EQ(escapePathSegment("a b?#"), "a%20b%3F%23");
  EXPECT_EQ(escapePathSegment("get-all-wex"), "get-all-wex");
}

}  // namespace
}  // namespace wex
