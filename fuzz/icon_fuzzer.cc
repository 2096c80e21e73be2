// Icon marking on arbitrary bytes: a PNG that decodes is marked, and the marked icon decodes to
// an image of the same size in which every pixel outside the label's box keeps its exact value
// and every pixel inside it either keeps its value or is opaque white. The one-off and the
// decode-once paths give the same bytes, and a marker gives a clone the same bytes whatever it
// marked before.
//
// An input that starts with the PNG signature is used as a PNG, each complete chunk's CRC
// made right first (a mutation would otherwise only ever reach the CRC check). Any other input
// describes an image: two bytes each for width and height (up to 256), one for the colour
// type, the rest as raw rows repeated to fill the image, compressed here into a valid PNG.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "icon/icon.h"
#include "icon/png_codec.h"

namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

uint32_t get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

void appendChunk(std::string& out, std::string_view type, std::string_view body) {
  put32(out, static_cast<uint32_t>(body.size()));
  const size_t start = out.size();
  out.append(type).append(body);
  put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.data() + start),
                                         static_cast<uInt>(out.size() - start))));
}

// Sets the CRC of every complete chunk.
std::string fixCrcs(std::string png) {
  for (size_t at = kSignature.size(); at + 12 <= png.size();) {
    const uint64_t length = get32(png, at);
    if (at + 12 + length > png.size()) break;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), static_cast<uInt>(length + 4)));
    std::string bytes;
    put32(bytes, crc);
    png.replace(at + 8 + length, 4, bytes);
    at += 12 + length;
  }
  return png;
}

// A PNG from the description above, or nothing when the input is too short.
std::optional<std::string> buildPng(std::string_view in) {
  if (in.size() < 6) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
  const uint32_t width = 1 + ((byte(0) | byte(1) << 8) % 256);
  const uint32_t height = 1 + ((byte(2) | byte(3) << 8) % 256);
  static constexpr uint8_t kTypes[] = {0, 2, 4, 6};
  static constexpr uint32_t kChannels[] = {1, 3, 2, 4};
  const size_t type = byte(4) % 4;
  const std::string_view pixels = in.substr(5);
  const size_t rowBytes = size_t{width} * kChannels[type];
  std::string raw;
  raw.reserve((rowBytes + 1) * height);
  for (size_t i = 0; raw.size() < (rowBytes + 1) * height; ++i) {
    if (raw.size() % (rowBytes + 1) == 0) raw.push_back(static_cast<char>(byte(5) % 5));  // filter
    raw.push_back(pixels[i % pixels.size()]);
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                1) != Z_OK) {
    return std::nullopt;
  }
  packed.resize(packedSize);
  std::string header;
  put32(header, width);
  put32(header, height);
  header += {8, static_cast<char>(kTypes[type]), 0, 0, 0};
  std::string png(kSignature);
  appendChunk(png, "IHDR", header);
  appendChunk(png, "IDAT", packed);
  appendChunk(png, "IEND", "");
  return png;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using wex::fuzz::check;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string png;
  if (bytes.starts_with(kSignature)) {
    png = fixCrcs(std::string(bytes));
  } else if (auto built = buildPng(bytes)) {
    png = std::move(*built);
  } else {
    return 0;
  }
  const std::string_view input(png);
  auto source = wex::decodePng(input);
  if (!source) return 0;
  // Clone numbers 0 to 1000, and a negative one now and then (drawn as its magnitude).
  int64_t index = static_cast<int64_t>(size % 1001);
  if (size % 7 == 3) index = -index;

  auto marker = wex::IconMarker::decode(input);
  check(marker.has_value(), "IconMarker refused a PNG that decodes");
  auto marked = marker->mark(index);
  check(marked.has_value(), "marking failed", marked ? "" : marked.error().message());
  auto oneOff = wex::modifyIcon(input, index, wex::kOpaqueWhite);
  check(oneOff && *oneOff == *marked, "modifyIcon and IconMarker::mark differ");

  // The marker reuses what it compressed for earlier clones: after marking others, each clone's
  // bytes must still be those of a marker that has marked nothing before.
  for (int64_t other : {index + 1, index + 10, index + 100, index + 111, index}) {
    auto warm = marker->mark(other);
    auto cold = wex::IconMarker::decode(input);
    check(warm.has_value() && cold.has_value(), "marking another clone failed");
    auto fresh = cold->mark(other);
    check(fresh && *fresh == *warm, "a marker that marked other clones gives other bytes",
          "clone " + std::to_string(other) + " after " + std::to_string(index));
  }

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
