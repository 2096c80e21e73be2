// Icon marking: draws a clone's number in white, hard-edged, enlarged blocks in the top-right
// corner of the package icon. Reentrant; the glyph data is read-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/color.h"
#include "base/error.h"

namespace wex {

// Returns the PNG bytes of the icon `data` with `index` drawn on it. Every pixel the digits do
// not cover keeps its exact value. The result is RGB when every pixel is opaque, RGBA otherwise.
// `tintColor` is accepted for the callers' sake and does not change the result.
// Errors: "image: unknown format" for bytes that are not PNG; the decoder's or encoder's error.
Result<std::string> modifyIcon(std::string_view data, int64_t index, Color tintColor);

}  // namespace wex
