#include "icon/png_codec.h"

#include <cstring>
#include <new>

#include <fmt/format.h>
#include <spng.h>

namespace wex {
namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Ancillary chunks (text, ICC profiles, ...) are parsed and kept by the decoder although we never
// use them; these bounds stop a small file from inflating them into a large allocation.
constexpr size_t kMaxChunkBytes = size_t{16} << 20;
constexpr size_t kMaxChunkCacheBytes = size_t{16} << 20;

struct SpngCtxDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngCtxDeleter>;

tl::unexpected<Error> spngError(int code) {
  return fail(fmt::format("png: {}", spng_strerror(code)));
}

// Output sink for the encoder: appends to a string. Must not throw into the C library.
int appendToString(spng_ctx*, void* user, void* src, size_t length) {
  try {
    static_cast<std::string*>(user)->append(static_cast<const char*>(src), length);
    return 0;
  } catch (...) {
    return SPNG_IO_ERROR;
  }
}

}  // namespace

Result<RgbaImage> decodePng(std::string_view data) {
  if (data.size() < sizeof kPngSignature ||
      std::memcmp(data.data(), kPngSignature, sizeof kPngSignature) != 0) {
    return fail("image: unknown format");
  }

  SpngCtx ctx(spng_ctx_new(0));
  if (!ctx) return fail("png: out of memory");
  int rc = spng_set_image_limits(ctx.get(), kMaxPngSide, kMaxPngSide);
  if (rc == 0) rc = spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkCacheBytes);
  if (rc == 0) rc = spng_set_png_buffer(ctx.get(), data.data(), data.size());
  if (rc != 0) return spngError(rc);

  spng_ihdr ihdr{};
  rc = spng_get_ihdr(ctx.get(), &ihdr);
  if (rc == SPNG_EUSER_WIDTH || rc == SPNG_EUSER_HEIGHT) {
    return fail(fmt::format("png: image too large: {} above {} pixels",
                            rc == SPNG_EUSER_WIDTH ? "width" : "height", kMaxPngSide));
  }
  if (rc != 0) return spngError(rc);

  size_t size = 0;
  rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  if (rc != 0) return spngError(rc);
  if (size > kMaxPngDecodedBytes) {
    return fail(fmt::format("png: image too large: {}x{} pixels need more than {} MiB decoded",
                            ihdr.width, ihdr.height, kMaxPngDecodedBytes >> 20));
  }

  RgbaImage image;
  image.width = ihdr.width;
  image.height = ihdr.height;
  if (image.byteSize() != size) return fail("png: unexpected decoded image size");
  image.pixels.reset(new (std::nothrow) uint8_t[size]);
  if (!image.pixels) return fail("png: out of memory");

  // RGBA8 output takes the high byte of 16-bit samples (no rounding) and scales 1-, 2- and 4-bit
  // grey by bit replication; gamma stays unapplied.
  rc = spng_decode_image(ctx.get(), image.pixels.get(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  if (rc != 0) return spngError(rc);
  // Read the chunks after the image data up to IEND, so a cut-off file is an error.
  rc = spng_decode_chunks(ctx.get());
  if (rc != 0) return spngError(rc);
  return image;
}

Result<std::string> encodePng(RgbaImage image) {
  const size_t count = size_t{image.width} * image.height;
  uint8_t* px = image.pixels.get();
  bool opaque = true;
  for (size_t i = 0; i < count && opaque; ++i) opaque = px[i * 4 + 3] == 255;

  size_t length = count * 4;
  if (opaque) {
    // Pack RGBA to RGB in place: each write lands at or before the pixel being read.
    for (size_t i = 0; i < count; ++i) std::memmove(px + i * 3, px + i * 4, 3);
    length = count * 3;
  }

  SpngCtx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return fail("png: out of memory");
  std::string out;
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = opaque ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  ihdr.interlace_method = SPNG_INTERLACE_NONE;
  // The compression level stays at zlib's default; all five filters are tried per row.
  int rc = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
  // Written straight into the returned string: no second copy of the file.
  if (rc == 0) rc = spng_set_png_stream(ctx.get(), appendToString, &out);
  if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0) rc = spng_encode_image(ctx.get(), px, length, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc != 0) return spngError(rc);
  return out;
}

}  // namespace wex
