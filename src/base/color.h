// An RGBA colour of four 8-bit channels and its hexadecimal text form.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace wex {

struct Color {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;
  uint8_t A = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color kOpaqueWhite{255, 255, 255, 255};

// Parses "#rgb", "rgb", "#rrggbb" or "rrggbb" (hex digits in either case); A is always 255.
// A character that is not a hex digit counts as 0 without an error.
// Errors: "empty" for "", "invalid length" for any other length after the optional "#".
Result<Color> parseHexColor(std::string_view s);

}  // namespace wex
