// PNG in and out for icon marking: decoding any PNG to straight (non-premultiplied) 8-bit RGBA,
// and encoding such pixels as an 8-bit RGB or RGBA PNG with no ancillary chunks.
// Internal to the icon module (and its tests). Reentrant: every call has its own codec context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wex {

// Largest width and height accepted, and largest decoded RGBA8 size, against hostile input:
// an icon is a few hundred pixels wide; these bounds keep one call well under a gigabyte.
inline constexpr uint32_t kMaxPngSide = 16384;
inline constexpr size_t kMaxPngDecodedBytes = size_t{256} << 20;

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

// Encodes many images that equal one base image outside a band of rows, as encodePng would,
// byte for byte: the work that is the same for all of them is done once. That is the rows above
// and below the band (their filter choice, filtered bytes, and the compression of the rows
// above); each image then filters only its band and the row below it, and compresses from the
// band on. Immutable after create(); encode() may run on several threads at once.
class PngBandEncoder {
 public:
  // `base` is the image every encoded one starts from; the band is rows [top, bottom), clipped
  // to the image. Errors: "png: out of memory".
  static Result<std::unique_ptr<const PngBandEncoder>> create(std::shared_ptr<const RgbaImage> base,
                                                              int64_t top, int64_t bottom);
  ~PngBandEncoder();
  PngBandEncoder(const PngBandEncoder&) = delete;
  PngBandEncoder& operator=(const PngBandEncoder&) = delete;

  uint32_t bandTop() const { return top_; }
  uint32_t bandBottom() const { return bottom_; }

  // The PNG of the base with its band rows replaced by `band`: (bandBottom() - bandTop()) rows
  // of width × 4 bytes, RGBA8 like RgbaImage. Errors: "png: <reason>".
  Result<std::string> encode(const uint8_t* band) const;

 private:
  PngBandEncoder() = default;
  // Packs row `y` of `rgba` (width × 4 bytes) into `out` with channels_ channels.
  void pack(const uint8_t* rgba, uint8_t* out) const;

  std::shared_ptr<const RgbaImage> base_;
  uint32_t top_ = 0;
  uint32_t bottom_ = 0;
  uint32_t dirtyEnd_ = 0;  // the band and the row below it: their filtering depends on the band
  unsigned channels_ = 4;  // 3 when every pixel outside the band is opaque
  size_t rowBytes_ = 0;
  std::unique_ptr<uint8_t[]> filtered_;  // every row of the base: filter byte and filtered bytes
  std::string prefixOut_;                // the compressed rows above the band, so far
  struct Prefix;
  std::unique_ptr<Prefix> prefix_;  // the compressor's state after the rows above the band
};

// Encodes `image` (consumed: its pixel buffer is reused) as a PNG of bit depth 8, colour type RGB
// when every alpha is 255 and RGBA otherwise, not interlaced, with only IHDR, IDAT and IEND,
// default deflate level and adaptive per-row filters.
// Errors: "png: <reason>" from the encoder.
Result<std::string> encodePng(RgbaImage image);

}  // namespace wex
