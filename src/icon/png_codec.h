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

// Encodes `image` (consumed: its pixel buffer is reused) as a PNG of bit depth 8, colour type RGB
// when every alpha is 255 and RGBA otherwise, not interlaced, with only IHDR, IDAT and IEND,
// default deflate level and adaptive per-row filters.
// Errors: "png: <reason>" from the encoder.
Result<std::string> encodePng(RgbaImage image);

}  // namespace wex
