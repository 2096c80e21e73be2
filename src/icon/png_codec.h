// PNG in and out for icon marking: decoding any PNG to straight (non-premultiplied) 8-bit RGBA,
// and encoding such pixels as an 8-bit RGB or RGBA PNG with no ancillary chunks.
// Internal to the icon module (and its tests). Reentrant: every call has its own codec context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wex {

// Largest width and height accepted, and largest decoded RGBA8 size, against hostile input:
// an icon is a few hundred pixels wide; 16 MiB is 2048 x 2048 pixels. With the canvas budget of
// icon.cc these bounds keep a run's icon work well under 256 MB whatever the package holds.
inline constexpr uint32_t kMaxPngSide = 16384;
inline constexpr size_t kMaxPngDecodedBytes = size_t{16} << 20;

// Decoded pixels: width × height pixels of R, G, B, A (8 bits each, alpha not premultiplied),
// rows top to bottom without padding.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::unique_ptr<uint8_t[]> pixels;

  size_t byteSize() const { return size_t{width} * height * 4; }
  uint8_t* pixel(uint32_t x, uint32_t y) { return pixels.get() + (size_t{y} * width + x) * 4; }
};

// Decodes a whole PNG file (every colour type, bit depth 1 to 16, Adam7 or not) to RGBA8:
// palettes are resolved, grey becomes equal R, G and B, low bit depths are scaled to the full
// range, 16-bit samples keep their high byte, tRNS becomes alpha. Gamma and other colour chunks
// are ignored. The file must be complete up to IEND.
// Errors: "image: unknown format" when `data` does not start with the PNG signature;
// "png: image too large: ..." beyond the limits above; "png: <reason>" for a damaged file.
Result<RgbaImage> decodePng(std::string_view data);

// One stretch of rows of an image for PngSegmentEncoder: rows [begin, the next segment's begin,
// or the image's end). `key` tells what sets its content apart (see encode).
struct PngSegment {
  uint32_t begin = 0;
  std::string key;
};

// Encodes many images that equal one base image outside a band of rows, doing once what they
// share. The compressed image data of every PNG it writes is a run of segments of rows, each
// compressed on its own at the default level and ended with a sync flush, so that a segment's
// compressed bytes depend only on its rows and the row above it (the filters look one row up):
// a segment met again is not filtered or compressed again. The rows outside the band are
// filtered once, at create. Immutable after create() but for its cache of segments; encode()
// may run on several threads at once.
class PngSegmentEncoder {
 public:
  // `base` is the image every encoded one starts from; the band is rows [top, bottom), clipped
  // to the image. The segments kept for reuse hold at most `cacheBytes` (beyond that the cache
  // starts afresh). Errors: "png: out of memory", "png: zlib error".
  static Result<std::unique_ptr<const PngSegmentEncoder>> create(
      std::shared_ptr<const RgbaImage> base, int64_t top, int64_t bottom, size_t cacheBytes);
  ~PngSegmentEncoder();
  PngSegmentEncoder(const PngSegmentEncoder&) = delete;
  PngSegmentEncoder& operator=(const PngSegmentEncoder&) = delete;

  uint32_t bandTop() const { return top_; }
  uint32_t bandBottom() const { return bottom_; }

  // Writes row `y` of the band (bandTop() <= y < bandBottom()) of the image being encoded into
  // `rgba` (width × 4 bytes, RGBA8 like RgbaImage). Called only for the rows a segment not met
  // before needs.
  using BandRows = std::function<void(uint32_t y, uint8_t* rgba)>;

  // The PNG of the base with its band rows as `bandRows` draws them. `segments` cut the image
  // into stretches of rows: ascending, distinct begins, the first at row 0, all within the
  // image. The caller promises that two segments with the same rows and the same key hold the
  // same pixels in those rows and the row above them, in every image this encoder encodes; the
  // bytes of a segment seen before are taken from the cache. Errors: "png: <reason>".
  Result<std::string> encode(const BandRows& bandRows, std::span<const PngSegment> segments) const;

 private:
  PngSegmentEncoder() = default;
  struct Compressed;
  class Cache;
  // Packs an RGBA row (width × 4 bytes) into `out` with channels_ channels.
  void pack(const uint8_t* rgba, uint8_t* out) const;
  // Packs row `y` of the image being encoded into `out`, through `scratch` (width × 4 bytes).
  void packRow(const BandRows& bandRows, uint32_t y, uint8_t* scratch, uint8_t* out) const;
  // Filters and compresses rows [begin, end) of the image being encoded.
  Result<std::shared_ptr<const Compressed>> compress(const BandRows& bandRows, uint32_t begin,
                                                     uint32_t end) const;
  // The whole image being encoded, as the plain encoder takes it.
  Result<RgbaImage> whole(const BandRows& bandRows) const;

  std::shared_ptr<const RgbaImage> base_;
  uint32_t top_ = 0;
  uint32_t bottom_ = 0;
  unsigned channels_ = 4;   // 3 when every pixel outside the band is opaque
  bool bandOpaque_ = true;  // every pixel of the base's band is opaque
  size_t rowBytes_ = 0;
  std::unique_ptr<uint8_t[]> filtered_;  // every row of the base: filter byte and filtered bytes
  std::unique_ptr<Cache> cache_;
};

// Encodes `image` (consumed: its pixel buffer is reused) as a PNG of bit depth 8, colour type RGB
// when every alpha is 255 and RGBA otherwise, not interlaced, with only IHDR, IDAT and IEND,
// default deflate level and adaptive per-row filters.
// Errors: "png: <reason>" from the encoder.
Result<std::string> encodePng(RgbaImage image);

}  // namespace wex
