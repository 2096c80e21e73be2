// The small codecs shared by every module: UTF-8 and checked decimals.
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/numbers.h"
#include "base/utf8.h"

namespace wex {
namespace {

// Each row gives what the decoder must report for the character at offset 0. A malformed row
// expects U+FFFD with length 1, whatever the lead byte promised, so a caller that steps on by the
// length moves one byte and tries again there.
TEST(Utf8, DecodesWellFormedAndRefusesEveryMalformedShape) {
  struct Case {
    std::string_view text;
    char32_t codePoint;  // of the first character
    size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"a",                0x61,    1, true},
      {"\xC3\xA9",         0xE9,    2, true},
      {"\xE5\x90\x8D",     0x540D,  3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC0\xAF",         0xFFFD,  1, false},  // overlong "/"
      {"\xC1\xBF",         0xFFFD,  1, false},  // overlong
      {"\xE0\x80\xAF",     0xFFFD,  1, false},  // overlong
      {"\xF0\x80\x80\xAF", 0xFFFD,  1, false},  // overlong
      {"\xED\xA0\x80",     0xFFFD,  1, false},  // surrogate U+D800
      {"\xF4\x90\x80\x80", 0xFFFD,  1, false},  // past U+10FFFF
      {"\xF8\x88\x80\x80", 0xFFFD,  1, false},  // five-byte form
      {"\x80",             0xFFFD,  1, false},  // lone continuation
      {"\xE5\x90",         0xFFFD,  1, false},  // cut short by the end
      {"\xE5\x41\x8D",     0xFFFD,  1, false},  // not a continuation
  };
  for (const Case& c : cases) {
    const Utf8Char ch = decodeUtf8(c.text, 0);
    EXPECT_EQ(ch.codePoint, c.codePoint) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(ch.length, c.length) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(ch.valid, c.valid) << testing::PrintToString(std::string(c.text));
    // isUtf8 judges the whole text while decodeUtf8 judges one character, so the two agree only
    // when that character uses up the text. For "\xE5\x90\x8D" the length 3 equals the size 3 and
    // both say valid.
    EXPECT_EQ(isUtf8(c.text), c.valid && ch.length == c.text.size());
  }
  EXPECT_TRUE(isUtf8(""));
  EXPECT_TRUE(isUtf8("name \xE5\x90\x8D \xF0\x9F\x98\x80"));
  EXPECT_FALSE(isUtf8("ok then \xE5\x90"));
  // A character cut by the end of the text, decoded in the middle of it.
  EXPECT_FALSE(decodeUtf8(std::string_view("ab\xC3\xA9", 3), 2).valid);
}

// The code points sit on both sides of each change in encoded length: U+7F takes one byte and U+80
// two, U+7FF two and U+800 three, U+FFFF three and U+10000 four. Surrogates are left out because
// the decoder refuses them, so they could not come back.
TEST(Utf8, EncodingRoundTripsThroughDecoding) {
  for (char32_t c : {U'\0', U'a', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFD', U'\xFFFF',
                     U'\x10000', U'\x10FFFF'}) {
    // appendUtf8 adds to the end of its string, so each code point needs an empty one for the
    // decode at offset 0 to see it.
    std::string out;
    appendUtf8(out, c);
    const Utf8Char back = decodeUtf8(out, 0);
    EXPECT_TRUE(back.valid) << static_cast<uint32_t>(c);
    EXPECT_EQ(back.codePoint, c);
    EXPECT_EQ(back.length, out.size());
  }
}

TEST(Numbers, DecimalsAreRefusedRatherThanWrapped) {
  uint64_t u = 7;
  EXPECT_TRUE(parseDecimal("18446744073709551615", u));
  EXPECT_EQ(u, UINT64_MAX);
  for (std::string_view bad : {"", "18446744073709551616", "-1", "+1", " 1", "1 ", "0x1", "1e3"}) {
    // Set again before each parse, because the check below is that a refused text leaves the
    // output as it was. Without this the first round would still hold UINT64_MAX from the parse
    // above.
    u = 7;
    EXPECT_FALSE(parseDecimal(bad, u)) << bad;
    EXPECT_EQ(u, 7u) << bad;
  }

  int port = 5;
  EXPECT_TRUE(parseInteger("-80", port));
  EXPECT_EQ(port, -80);
  // A minus sign is accepted for a signed type but a plus sign is not. 2147483648 is one more than
  // a 32-bit int holds.
  for (std::string_view bad : {"", "+80", "2147483648", "80x", "8 0"}) {
    port = 5;
    EXPECT_FALSE(parseInteger(bad, port)) << bad;
    EXPECT_EQ(port, 5) << bad;
  }
  uint64_t size = 1;
  EXPECT_FALSE(parseInteger("-1", size));  // no sign for an unsigned value
  EXPECT_EQ(size, 1u);

  struct Saturating {
    std::string_view text;
    bool parses;
    int64_t value;
  };
  // Here a number out of range is clamped, not refused, and a plus sign is allowed. The lower
  // bound is -INT64_MAX, one above INT64_MIN, so the range is symmetric. Clamping does not end the
  // syntax check: twenty nines followed by "x" are still refused.
  for (const Saturating& c : {Saturating{"12", true, 12}, Saturating{"+12", true, 12},
                              Saturating{"-12", true, -12}, Saturating{"007", true, 7},
                              Saturating{"99999999999999999999", true, INT64_MAX},
                              Saturating{"-99999999999999999999", true, -INT64_MAX},
                              Saturating{"", false, 0}, Saturating{"-", false, 0},
                              Saturating{"1a", false, 0}, Saturating{"99999999999999999999x", false, 0}}) {
    int64_t v = 0;
    EXPECT_EQ(parseSaturatingDecimal(c.text, v), c.parses) << c.text;
    // The output is compared only after a successful parse, so this table sets no rule for what a
    // refused text leaves in it.
    if (c.parses) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace wex
