/*
 * Turns hexadecimal text into a colour: one leading "#" is dropped, then the remaining length, 3
 * or 6, decides whether a channel takes one digit or two.
 */
#include "base/color.h"

namespace wex {
namespace {

uint8_t hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

}  // namespace

Result<Color> parseHexColor(std::string_view s) {
  if (s.empty()) return fail("empty");
  if (s.front() == '#') s.remove_prefix(1);
  Color c;
  if (s.size() == 3) {
    // Times 17 repeats the digit: "f" gives 15 * 17 = 255 and "8" gives 136, which is 0x88.
    c.R = static_cast<uint8_t>(hexDigit(s[0]) * 17);
    c.G = static_cast<uint8_t>(hexDigit(s[1]) * 17);
    c.B = static_cast<uint8_t>(hexDigit(s[2]) * 17);
    return c;
  }
  if (s.size() == 6) {
    c.R = static_cast<uint8_t>(hexDigit(s[0]) * 16 + hexDigit(s[1]));
    c.G = static_cast<uint8_t>(hexDigit(s[2]) * 16 + hexDigit(s[3]));
    c.B = static_cast<uint8_t>(hexDigit(s[4]) * 16 + hexDigit(s[5]));
    return c;
  }
  return fail("invalid length");
}

}  // namespace wex
