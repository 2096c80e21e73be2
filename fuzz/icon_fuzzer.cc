// Icon marking on arbitrary bytes: a PNG that decodes is marked, and the marked icon decodes to
// an image of the same size in which every pixel outside the label's box keeps its exact value
// and every pixel inside it either keeps its value or is opaque white. The one-off and the
// decode-once paths give the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "icon/icon.h"
#include "icon/png_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using wex::fuzz::check;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto source = wex::decodePng(input);
  if (!source) return 0;
  // Clone numbers 0 to 1000, and a negative one now and then (drawn as its magnitude).
  int64_t index = static_cast<int64_t>(size % 1001);
  if (size % 7 == 3) index = -index;

  auto marker = wex::IconMarker::decode(input);
  check(marker.has_value(), "IconMarker refused a PNG that decodes");
  auto marked = marker->mark(index);
  check(marked.has_value(), "marking failed", marked ? "" : marked.error().message());
  auto oneOff = wex::modifyIcon(input, index, wex::Color{});
  check(oneOff && *oneOff == *marked, "modifyIcon and IconMarker::mark differ");

  auto result = wex::decodePng(*marked);
  check(result.has_value(), "the marked icon does not decode");
  check(result->width == source->width && result->height == source->height,
        "the marked icon changed size");

  // The label's box: digits of 7 x 13 cells, each cell s pixels, in the top-right corner.
  const int64_t w = source->width;
  const int64_t digits = static_cast<int64_t>(std::to_string(index < 0 ? -index : index).size());
  const int64_t margin = w / 20;
  const int64_t s = std::max<int64_t>(1, w / 32);
  const int64_t left = w - margin - 7 * digits * s, right = w - margin;
  const int64_t top = margin, bottom = margin + 13 * s;
  for (uint32_t y = 0; y < source->height; ++y) {
    for (uint32_t x = 0; x < source->width; ++x) {
      const uint8_t* before = source->pixel(x, y);
      const uint8_t* after = result->pixel(x, y);
      if (std::memcmp(before, after, 4) == 0) continue;
      const bool inBox = x >= left && x < right && y >= top && y < bottom;
      const bool white = after[0] == 255 && after[1] == 255 && after[2] == 255 && after[3] == 255;
      if (!inBox || !white) {
        wex::fuzz::violated("a pixel outside the digits changed",
                            "at " + std::to_string(x) + "," + std::to_string(y) + " of " +
                                std::to_string(w) + "x" + std::to_string(source->height) +
                                ", index " + std::to_string(index));
      }
    }
  }
  return 0;
}
