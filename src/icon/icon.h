// Icon marking: draws a clone's number in hard-edged, enlarged blocks of one colour (white by
// default) in the top-right corner of the package icon. Reentrant; the glyph data is read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/color.h"
#include "base/error.h"

namespace wex {

// Returns the PNG bytes of the icon `data` with `index` drawn on it: the decimal digits, 7x13
// cells enlarged by s = max(1, W/32) into the top-right corner with a margin of W/20 (W the
// width), cut off where they leave the icon. Clone numbers start at 1; the label never has a
// sign, so 0 draws "0" and a negative number draws its magnitude. The digits' pixels are painted
// in `tintColor`, composited over the icon (source-over): an opaque colour replaces them exactly,
// so opaque white gives the plain white digits. Every pixel the digits do not cover keeps its
// exact value. The result is an 8-bit PNG, RGB when every pixel is opaque, RGBA
// otherwise, with no ancillary chunks.
// Errors: "image: unknown format" for bytes that are not PNG; "png: image too large: ..." for
// images wider or taller than 16384 pixels or above 16 MiB decoded (2048 x 2048 pixels);
// "png: <reason>" from the decoder for a damaged file, or from the encoder.
//
// Memory: the canvases that calls work on at the same time (in every thread of the process)
// share a budget of kIconCanvasBudget bytes; a call waits for room before it takes its canvas,
// and one canvas is always allowed.
inline constexpr size_t kIconCanvasBudget = size_t{64} << 20;

// The largest icon file read for marking; a larger one is refused (the clone keeps its icon).
inline constexpr uint64_t kMaxIconFileBytes = uint64_t{16} << 20;

Result<std::string> modifyIcon(std::string_view data, int64_t index, Color tintColor);

struct RgbaImage;
class PngSegmentEncoder;

// The most a marker keeps of the compressed rows it has made for earlier clones, to reuse them.
inline constexpr size_t kIconSegmentCacheBytes = size_t{16} << 20;

// A source icon decoded once and marked for any number of clones: mark(i) gives the same bytes
// as modifyIcon(data, i, color), with the `color` given to decode(). What all clones share is
// done once: decoding and filtering in decode(), and the compression of the rows the digits
// never touch when the first clone is marked. The image data are compressed in segments of
// rows, each on its own, cut where the digits' glyph rows begin: a clone whose digits draw the
// same glyph row as an earlier clone's reuses that segment, and only the rest is filtered and
// compressed (see PngSegmentEncoder). Immutable after decode but for that cache (at most
// kIconSegmentCacheBytes); mark() may run on several threads.
class IconMarker {
 public:
  // Errors: as modifyIcon's decoding errors.
  static Result<IconMarker> decode(std::string_view data, Color color = kOpaqueWhite);
  // Errors: the encoder's.
  Result<std::string> mark(int64_t index) const;
  // The size of the decoded canvas (width x height x 4), which bounds what mark() holds.
  size_t decodedBytes() const;

 private:
  IconMarker(std::shared_ptr<const RgbaImage> image,
             std::shared_ptr<const PngSegmentEncoder> encoder, Color color)
      : image_(std::move(image)), encoder_(std::move(encoder)), color_(color) {}
  std::shared_ptr<const RgbaImage> image_;
  // The encoding work clones share; absent for images too large to hold twice.
  std::shared_ptr<const PngSegmentEncoder> encoder_;
  Color color_;  // of the digits
};

}  // namespace wex
