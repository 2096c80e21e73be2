/*
 * Checks that color text becomes RGBA bytes or one of two exact error messages, and that generated
 * ids have a fixed shape and differ between calls.
 */
#include "base/color.h"

#include <gtest/gtest.h>

#include "base/random.h"

namespace wex {
namespace {

// Three digits are doubled one by one, so "a" becomes 0xAA, which is 170. Alpha is 255 in every
// successful row, and eight digits are refused.
TEST(ParseHexColor, Table) {
  struct Case {
    const char* in;
    Color want;
    const char* error;  // nullptr when the parse succeeds
  } cases[] = {
      {"#abc", {170, 187, 204, 255}, nullptr},
      {"ABC", {170, 187, 204, 255}, nullptr},
      {"#A1B2C3", {161, 178, 195, 255}, nullptr},
      {"a1b2c3", {161, 178, 195, 255}, nullptr},
      {"#gg0000", {0, 0, 0, 255}, nullptr},  // non-hex characters count as 0
      {"fff", {255, 255, 255, 255}, nullptr},
      {"", {}, "empty"},
      {"#", {}, "invalid length"},
      {"#abcde", {}, "invalid length"},
      {"abcdef12", {}, "invalid length"},
      {"##abc", {}, "invalid length"},  // only one leading "#" is removed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseHexColor(c.in);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(GenerateID, SixteenLowercaseHexDigitsAndFresh) {
  std::string a = generateID();
  std::string b = generateID();
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Sixteen hex digits span 64 bits, so two random ids matching by chance is not a practical
  // concern.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace wex
