#include "icon/png_codec.h"

#include <cstring>
#include <new>

#include <fmt/format.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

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

// The segment encoder's settings, those encodePng leaves libspng with: zlib's default level, a
// 32 KiB window, memory level 8, the filtered-data strategy, IDAT chunks of 8192 bytes.
constexpr int kPngLevel = Z_DEFAULT_COMPRESSION;
constexpr int kPngWindowBits = 15;
constexpr int kPngMemLevel = 8;
constexpr int kPngStrategy = Z_FILTERED;
constexpr size_t kIdatChunk = 8192;

inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// The predictions of the five row filters for byte x with left a, above b, upper left c.
template <int Filter>
inline uint8_t predict(uint8_t a, uint8_t b, uint8_t c) {
  if constexpr (Filter == 0) return 0;
  if constexpr (Filter == 1) return a;
  if constexpr (Filter == 2) return b;
  if constexpr (Filter == 3) return static_cast<uint8_t>((a + b) / 2);
  if constexpr (Filter == 4) return paeth(a, b, c);
}

// The filter's output as a signed byte, in absolute value.
inline uint32_t cost(uint8_t x) { return x < 128 ? x : 256u - x; }

// The sum of costs of one filter over a row; plain loops the compiler vectorizes.
template <int Filter>
uint32_t filterCost(const uint8_t* prev, const uint8_t* row, size_t n, unsigned bpp) {
  uint32_t sum = 0;
  const size_t head = std::min<size_t>(bpp, n);
  for (size_t i = 0; i < head; ++i)
    sum += cost(static_cast<uint8_t>(row[i] - predict<Filter>(0, prev[i], 0)));
  for (size_t i = head; i < n; ++i) {
    sum +=
        cost(static_cast<uint8_t>(row[i] - predict<Filter>(row[i - bpp], prev[i], prev[i - bpp])));
  }
  return sum;
}

template <int Filter>
void applyFilter(const uint8_t* prev, const uint8_t* row, size_t n, unsigned bpp, uint8_t* out) {
  const size_t head = std::min<size_t>(bpp, n);
  for (size_t i = 0; i < head; ++i)
    out[i] = static_cast<uint8_t>(row[i] - predict<Filter>(0, prev[i], 0));
  for (size_t i = head; i < n; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - predict<Filter>(row[i - bpp], prev[i], prev[i - bpp]));
  }
}

// Filters `row` (n bytes, `bpp` bytes per pixel, `prev` the unfiltered row above or zeros) with
// the filter whose output has the smallest sum of absolute values taken as signed bytes; the
// first of None, Sub, Up, Average, Paeth wins a tie. Writes the filter byte and the filtered row
// to `out` (n + 1 bytes).
void filterRow(const uint8_t* prev, const uint8_t* row, size_t n, unsigned bpp, uint8_t* out) {
  const uint32_t sums[5] = {filterCost<0>(prev, row, n, bpp), filterCost<1>(prev, row, n, bpp),
                            filterCost<2>(prev, row, n, bpp), filterCost<3>(prev, row, n, bpp),
                            filterCost<4>(prev, row, n, bpp)};
  unsigned best = 0;
  for (unsigned f = 1; f < 5; ++f) {
    if (sums[f] < sums[best]) best = f;
  }
  out[0] = static_cast<uint8_t>(best);
  switch (best) {
    case 0: std::memcpy(out + 1, row, n); break;
    case 1: applyFilter<1>(prev, row, n, bpp, out + 1); break;
    case 2: applyFilter<2>(prev, row, n, bpp, out + 1); break;
    case 3: applyFilter<3>(prev, row, n, bpp, out + 1); break;
    default: applyFilter<4>(prev, row, n, bpp, out + 1); break;
  }
}

void putBe32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void appendChunk(std::string& png, const char* type, std::string_view data) {
  putBe32(png, static_cast<uint32_t>(data.size()));
  const size_t typeAt = png.size();
  png.append(type, 4);
  png.append(data);
  const auto* p = reinterpret_cast<const unsigned char*>(png.data() + typeAt);
  putBe32(png, static_cast<uint32_t>(crc32_z(0, p, 4 + data.size())));
}

// Feeds `data` to `zs` with `flush`, appending all output to `out`.
bool deflateAppend(z_stream& zs, const uint8_t* data, size_t length, int flush, std::string& out) {
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(length);
  unsigned char buf[64 * 1024];
  for (;;) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    const int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) return false;
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - zs.avail_out);
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) {
      return true;
    }
  }
}

}  // namespace

// A segment as the encoder keeps it: raw deflate blocks that end in a sync flush (byte-aligned,
// no final block, no reference back into an earlier segment), and the Adler-32 and length of the
// filtered rows they hold.
struct PngSegmentEncoder::Compressed {
  std::string bytes;
  uint32_t adler = 1;
  uint64_t length = 0;
};

// The segments met so far, by rows and key. When the next one would take it past its budget the
// cache starts afresh: images are mostly encoded in an order where neighbours share segments
// (clone numbers counting up), so the recent ones are the ones worth keeping.
class PngSegmentEncoder::Cache {
 public:
  explicit Cache(size_t budget) : budget_(budget) {}

  std::shared_ptr<const Compressed> find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = segments_.find(key);
    return it == segments_.end() ? nullptr : it->second;
  }

  void insert(std::string key, std::shared_ptr<const Compressed> segment) {
    const size_t cost = key.capacity() + segment->bytes.capacity() + kEntryOverhead;
    if (cost > budget_) return;
    std::lock_guard lock(mutex_);
    if (used_ + cost > budget_) {
      segments_.clear();
      used_ = 0;
    }
    if (segments_.emplace(std::move(key), std::move(segment)).second) used_ += cost;
  }

 private:
  static constexpr size_t kEntryOverhead = 128;  // the map's node and the segment's bookkeeping
  const size_t budget_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Compressed>> segments_;
  size_t used_ = 0;
};

PngSegmentEncoder::~PngSegmentEncoder() = default;

void PngSegmentEncoder::pack(const uint8_t* rgba, uint8_t* out) const {
  const uint32_t width = base_->width;
  if (channels_ == 4) {
    std::memcpy(out, rgba, size_t{width} * 4);
    return;
  }
  for (uint32_t x = 0; x < width; ++x) std::memcpy(out + size_t{x} * 3, rgba + size_t{x} * 4, 3);
}

void PngSegmentEncoder::packRow(const BandRows& bandRows, uint32_t y, uint8_t* scratch,
                                uint8_t* out) const {
  if (y >= top_ && y < bottom_) {
    bandRows(y, scratch);
    pack(scratch, out);
  } else {
    pack(base_->pixels.get() + size_t{base_->width} * 4 * y, out);
  }
}

Result<RgbaImage> PngSegmentEncoder::whole(const BandRows& bandRows) const {
  RgbaImage image;
  image.width = base_->width;
  image.height = base_->height;
  image.pixels.reset(new (std::nothrow) uint8_t[base_->byteSize()]);
  if (!image.pixels) return fail("png: out of memory");
  std::memcpy(image.pixels.get(), base_->pixels.get(), base_->byteSize());
  for (uint32_t y = top_; y < bottom_; ++y) bandRows(y, image.pixel(0, y));
  return image;
}

Result<std::unique_ptr<const PngSegmentEncoder>> PngSegmentEncoder::create(
    std::shared_ptr<const RgbaImage> base, int64_t top, int64_t bottom, size_t cacheBytes) {
  std::unique_ptr<PngSegmentEncoder> e(new (std::nothrow) PngSegmentEncoder());
  if (!e) return fail("png: out of memory");
  const int64_t height = base->height;
  e->top_ = static_cast<uint32_t>(std::clamp<int64_t>(top, 0, height));
  e->bottom_ = static_cast<uint32_t>(std::clamp<int64_t>(bottom, e->top_, height));
  const uint32_t width = base->width;
  const uint8_t* px = base->pixels.get();
  bool opaqueOutside = true;
  for (uint32_t y = 0; y < base->height; ++y) {
    const bool inBand = y >= e->top_ && y < e->bottom_;
    bool& opaque = inBand ? e->bandOpaque_ : opaqueOutside;
    const uint8_t* row = px + size_t{y} * width * 4;
    for (uint32_t x = 0; x < width && opaque; ++x) opaque = row[size_t{x} * 4 + 3] == 255;
  }
  e->channels_ = opaqueOutside ? 3 : 4;
  e->rowBytes_ = size_t{width} * e->channels_;
  const size_t stride = e->rowBytes_ + 1;
  e->filtered_.reset(new (std::nothrow) uint8_t[stride * base->height]);
  std::unique_ptr<uint8_t[]> rows(new (std::nothrow) uint8_t[e->rowBytes_ * 2]);
  e->cache_ = std::make_unique<Cache>(cacheBytes);
  if (!e->filtered_ || !rows) return fail("png: out of memory");
  uint8_t* prev = rows.get();
  uint8_t* cur = rows.get() + e->rowBytes_;
  std::memset(prev, 0, e->rowBytes_);
  e->base_ = std::move(base);
  for (uint32_t y = 0; y < e->base_->height; ++y) {
    e->pack(px + size_t{y} * width * 4, cur);
    filterRow(prev, cur, e->rowBytes_, e->channels_, e->filtered_.get() + stride * y);
    std::swap(prev, cur);
  }
  return std::unique_ptr<const PngSegmentEncoder>(std::move(e));
}

Result<std::shared_ptr<const PngSegmentEncoder::Compressed>> PngSegmentEncoder::compress(
    const BandRows& bandRows, uint32_t begin, uint32_t end) const {
  // Rows whose pixels and row above are the base's keep the base's filtered bytes; the others
  // are filtered afresh into `fresh`.
  const size_t stride = rowBytes_ + 1;
  auto dependsOnBand = [&](uint32_t y) {
    const bool inBand = y >= top_ && y < bottom_;
    const bool belowBandRow = y > top_ && y - 1 < bottom_;
    return inBand || belowBandRow;
  };
  size_t freshRows = 0;
  for (uint32_t y = begin; y < end; ++y) freshRows += dependsOnBand(y) ? 1 : 0;
  const size_t rgbaBytes = size_t{base_->width} * 4;
  std::unique_ptr<uint8_t[]> work(new (std::nothrow)
                                      uint8_t[rgbaBytes + rowBytes_ * 2 + stride * freshRows + 1]);
  if (!work) return fail("png: out of memory");
  uint8_t* scratch = work.get();
  uint8_t* prev = scratch + rgbaBytes;
  uint8_t* cur = prev + rowBytes_;
  uint8_t* fresh = cur + rowBytes_;

  auto segment = std::make_shared<Compressed>();
  z_stream zs{};
  if (deflateInit2(&zs, kPngLevel, Z_DEFLATED, -kPngWindowBits, kPngMemLevel, kPngStrategy) !=
      Z_OK) {
    return fail("png: out of memory");
  }
  struct End {
    z_stream& zs;
    ~End() { deflateEnd(&zs); }
  } endStream{zs};
  segment->bytes.reserve(deflateBound(&zs, stride * (end - begin)) + 16);

  // Consecutive filtered rows, gathered so that each run is one call.
  const uint8_t* runStart = nullptr;
  size_t runLength = 0;
  bool ok = true;
  auto flushRun = [&](int flush) {
    if (runLength == 0 && flush == Z_NO_FLUSH) return;
    segment->adler = static_cast<uint32_t>(adler32_z(segment->adler, runStart, runLength));
    segment->length += runLength;
    ok = ok && deflateAppend(zs, runStart, runLength, flush, segment->bytes);
    runStart = nullptr;
    runLength = 0;
  };
  bool prevPacked = false;
  for (uint32_t y = begin; y < end; ++y) {
    const uint8_t* rowBytes = filtered_.get() + stride * y;
    if (dependsOnBand(y)) {
      if (!prevPacked) {
        if (y == 0) {
          std::memset(prev, 0, rowBytes_);
        } else {
          packRow(bandRows, y - 1, scratch, prev);
        }
      }
      packRow(bandRows, y, scratch, cur);
      uint8_t* out = fresh;
      fresh += stride;
      filterRow(prev, cur, rowBytes_, channels_, out);
      std::swap(prev, cur);
      prevPacked = true;
      rowBytes = out;
    } else {
      prevPacked = false;
    }
    if (runStart != nullptr && runStart + runLength == rowBytes) {
      runLength += stride;
      continue;
    }
    flushRun(Z_NO_FLUSH);
    runStart = rowBytes;
    runLength = stride;
  }
  flushRun(Z_SYNC_FLUSH);
  if (!ok) return fail("png: zlib error");
  segment->bytes.shrink_to_fit();  // it may be kept for long, and is mostly far below the bound
  return std::shared_ptr<const Compressed>(std::move(segment));
}

Result<std::string> PngSegmentEncoder::encode(const BandRows& bandRows,
                                              std::span<const PngSegment> segments) const {
  const uint32_t width = base_->width;
  const uint32_t height = base_->height;
  if (channels_ == 3 && !bandOpaque_) {
    // The band may leave a see-through pixel, which makes the whole image RGBA: when it does,
    // the plain encoder does it all.
    auto image = whole(bandRows);
    if (!image) return fail(image.error());
    const uint8_t* band = image->pixel(0, top_);
    for (size_t i = 0; i < size_t{width} * (bottom_ - top_); ++i) {
      if (band[i * 4 + 3] != 255) return encodePng(std::move(*image));
    }
  }
  if (segments.empty() || segments.front().begin != 0) {
    return fail("png: segments must cover the image");
  }

  // The zlib stream: its header (32 KiB window, default level), the segments, an empty final
  // block and the Adler-32 of all filtered rows.
  std::string idat("\x78\x9c", 2);
  uint32_t adler = 1;
  std::vector<std::shared_ptr<const Compressed>> parts;
  parts.reserve(segments.size());
  size_t total = idat.size() + 6;
  for (size_t i = 0; i < segments.size(); ++i) {
    const uint32_t begin = segments[i].begin;
    const uint32_t end = i + 1 < segments.size() ? segments[i + 1].begin : height;
    if (begin >= end || end > height) return fail("png: segments must cover the image");
    std::string key;
    key.reserve(8 + segments[i].key.size());
    putBe32(key, begin);
    putBe32(key, end);
    key += segments[i].key;
    auto part = cache_->find(key);
    if (!part) {
      auto made = compress(bandRows, begin, end);
      if (!made) return fail(made.error());
      part = std::move(*made);
      cache_->insert(std::move(key), part);
    }
    adler = static_cast<uint32_t>(
        adler32_combine(adler, part->adler, static_cast<z_off_t>(part->length)));
    total += part->bytes.size();
    parts.push_back(std::move(part));
  }
  idat.reserve(total);
  for (const auto& part : parts) idat += part->bytes;
  idat.append("\x03\x00", 2);  // the final block: fixed codes, nothing but its end
  putBe32(idat, adler);

  std::string png;
  png.reserve(idat.size() + idat.size() / kIdatChunk * 12 + 64);
  png.append("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  putBe32(ihdr, width);
  putBe32(ihdr, height);
  ihdr.push_back(8);                                          // bit depth
  ihdr.push_back(static_cast<char>(channels_ == 3 ? 2 : 6));  // RGB or RGBA
  ihdr.append(3, '\0');  // compression, filter method, no interlace
  appendChunk(png, "IHDR", ihdr);
  for (size_t pos = 0; pos < idat.size(); pos += kIdatChunk) {
    appendChunk(png, "IDAT", std::string_view(idat).substr(pos, kIdatChunk));
  }
  appendChunk(png, "IEND", {});
  return png;
}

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
