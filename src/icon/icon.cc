#include "icon/icon.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "icon/png_codec.h"

namespace wex {
namespace {

// The ten digits of the 7x13 fixed-cell face: 13 rows from the top per digit; bit 0x20 is the
// leftmost of the glyph's 6 columns, the cell's 7th column is always clear.
constexpr uint8_t kDigitGlyphs[10][13] = {
    {0x00, 0x00, 0x0C, 0x12, 0x21, 0x21, 0x21, 0x21, 0x21, 0x12, 0x0C, 0x00, 0x00},  // 0
    {0x00, 0x00, 0x04, 0x0C, 0x14, 0x04, 0x04, 0x04, 0x04, 0x04, 0x1F, 0x00, 0x00},  // 1
    {0x00, 0x00, 0x1E, 0x21, 0x21, 0x01, 0x02, 0x0C, 0x10, 0x20, 0x3F, 0x00, 0x00},  // 2
    {0x00, 0x00, 0x3F, 0x01, 0x02, 0x04, 0x0E, 0x01, 0x01, 0x21, 0x1E, 0x00, 0x00},  // 3
    {0x00, 0x00, 0x02, 0x06, 0x0A, 0x12, 0x22, 0x22, 0x3F, 0x02, 0x02, 0x00, 0x00},  // 4
    {0x00, 0x00, 0x3F, 0x20, 0x20, 0x2E, 0x31, 0x01, 0x01, 0x21, 0x1E, 0x00, 0x00},  // 5
    {0x00, 0x00, 0x0E, 0x10, 0x20, 0x20, 0x2E, 0x31, 0x21, 0x21, 0x1E, 0x00, 0x00},  // 6
    {0x00, 0x00, 0x3F, 0x01, 0x02, 0x04, 0x04, 0x08, 0x08, 0x10, 0x10, 0x00, 0x00},  // 7
    {0x00, 0x00, 0x1E, 0x21, 0x21, 0x21, 0x1E, 0x21, 0x21, 0x21, 0x1E, 0x00, 0x00},  // 8
    {0x00, 0x00, 0x1E, 0x21, 0x21, 0x23, 0x1D, 0x01, 0x01, 0x02, 0x1C, 0x00, 0x00},  // 9
};
constexpr int64_t kCellWidth = 7;
constexpr int64_t kCellHeight = 13;
constexpr int64_t kGlyphWidth = 6;

// The label: decimal digits of the number's magnitude, no sign, no leading zeros.
std::string labelText(int64_t index) {
  // Negating in unsigned arithmetic keeps INT64_MIN defined.
  uint64_t magnitude = index < 0 ? 0 - static_cast<uint64_t>(index) : static_cast<uint64_t>(index);
  return std::to_string(magnitude);
}

bool labelPixelSet(const std::string& label, int64_t x, int64_t y) {
  int64_t column = x % kCellWidth;
  if (column >= kGlyphWidth) return false;
  int digit = label[static_cast<size_t>(x / kCellWidth)] - '0';
  return (kDigitGlyphs[digit][y] & (0x20 >> column)) != 0;
}

// The rows the label may cover on an image `width` wide: [top, bottom), not clipped.
struct LabelRows {
  int64_t top;
  int64_t bottom;
};
LabelRows labelRows(int64_t width) {
  const int64_t margin = width / 20;
  const int64_t scale = std::max<int64_t>(1, width / 32);
  return {margin, margin + kCellHeight * scale};
}

// Composites `color` over the straight-alpha pixel `px` (Porter-Duff source-over). An opaque
// colour replaces the pixel exactly; a fully transparent one leaves it as it is.
void paint(uint8_t* px, Color color) {
  if (color.A == 255) {
    px[0] = color.R;
    px[1] = color.G;
    px[2] = color.B;
    px[3] = 255;
    return;
  }
  if (color.A == 0) return;
  // Both alphas scaled to 0..255; the sums below are the results scaled by 255 * 255.
  const uint32_t sa = color.A;
  const uint32_t da = px[3];
  const uint32_t outA = sa * 255 + da * (255 - sa);
  const uint8_t source[3] = {color.R, color.G, color.B};
  for (int c = 0; c < 3; ++c) {
    const uint32_t sum = source[c] * sa * 255 + px[c] * da * (255 - sa);
    px[c] = static_cast<uint8_t>((sum + outA / 2) / outA);
  }
  px[3] = static_cast<uint8_t>((outA + 127) / 255);
}

// Draws `label` enlarged into the top-right corner of an image `width` × `height`, of which
// `pixels` holds rows [firstRow, firstRow + rows) (RGBA8): every set label pixel becomes an
// s × s block painted in `color`; nothing else is touched. Geometry is signed 64-bit and clipped
// to the canvas and to the rows held.
void drawLabel(uint8_t* pixels, int64_t width, int64_t height, int64_t firstRow, int64_t rows,
               const std::string& label, Color color) {
  const int64_t margin = width / 20;
  const int64_t scale = std::max<int64_t>(1, width / 32);
  const int64_t left = width - margin - kCellWidth * static_cast<int64_t>(label.size()) * scale;
  const int64_t top = margin;
  const int64_t right = width - margin;
  const int64_t bottom = margin + kCellHeight * scale;

  const int64_t x0 = std::max<int64_t>(left, 0);
  const int64_t x1 = std::min(right, width);
  const int64_t y0 = std::max<int64_t>({top, 0, firstRow});
  const int64_t y1 = std::min({bottom, height, firstRow + rows});
  for (int64_t y = y0; y < y1; ++y) {
    const int64_t labelY = (y - top) / scale;
    uint8_t* row = pixels + (y - firstRow) * width * 4;
    for (int64_t x = x0; x < x1; ++x) {
      if (!labelPixelSet(label, (x - left) / scale, labelY)) continue;
      paint(row + x * 4, color);
    }
  }
}

void drawLabel(RgbaImage& image, const std::string& label, Color color) {
  drawLabel(image.pixels.get(), image.width, image.height, 0, image.height, label, color);
}

// The bytes of the canvases that marking calls hold at this moment, process-wide, kept within
// kIconCanvasBudget: the clone pipeline marks several icons at once, and the web service runs
// several pipelines.
class CanvasBudget {
 public:
  static CanvasBudget& instance() {
    static CanvasBudget* budget = new CanvasBudget;  // never destroyed: used by worker threads
    return *budget;
  }
  void acquire(size_t bytes) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= kIconCanvasBudget; });
    used_ += bytes;
  }
  void release(size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      used_ -= bytes;
    }
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  size_t used_ = 0;
};

// Holds `bytes` of the budget for its lifetime.
class CanvasLease {
 public:
  explicit CanvasLease(size_t bytes) : bytes_(bytes) { CanvasBudget::instance().acquire(bytes_); }
  ~CanvasLease() { CanvasBudget::instance().release(bytes_); }
  CanvasLease(const CanvasLease&) = delete;
  CanvasLease& operator=(const CanvasLease&) = delete;

 private:
  size_t bytes_;
};

// Below this many bytes of label rows (icons up to about 140 pixels wide) the label's rows are
// one segment: compressing them for each clone is cheap, and every segment costs the file a few
// dozen bytes.
constexpr int64_t kOneBandSegmentBytes = 32 << 10;

// The rows of the image that the segment encoder compresses on their own, and what sets each
// apart, for `label`. A row's filtered bytes depend on its pixels and those of the row above. The
// rows above the label are one segment and the same for every clone; so are the rows from the
// second below the label on. The row just below the label is one of its own (its row above holds
// the label's last glyph row). The label's rows are one segment keyed by the label, or, on wider
// icons, split where each glyph row begins: the first row of a glyph row (whose row above holds
// the glyph row before) is a segment of its own, and the other rows of the glyph row another,
// each keyed by the glyph rows that it and the row above it draw (the label's length places
// the digits). Clones whose numbers draw the same glyph row then share its segment.
std::vector<PngSegment> labelSegments(const std::string& label, int64_t width, uint32_t height) {
  const LabelRows rows = labelRows(width);
  const int64_t scale = std::max<int64_t>(1, width / 32);
  const bool byGlyphRow = (rows.bottom - rows.top) * width * 4 > kOneBandSegmentBytes;
  // What row y draws: nothing outside the label's rows; else the label's length and the glyph
  // row of every digit, or the whole label when the label's rows are one segment.
  auto drawn = [&](int64_t y) {
    std::string s;
    if (y < rows.top || y >= rows.bottom) return s;
    s.push_back(static_cast<char>(label.size()));
    if (!byGlyphRow) return s + label;
    const int64_t glyphRow = (y - rows.top) / scale;
    for (char c : label) s.push_back(static_cast<char>(kDigitGlyphs[c - '0'][glyphRow]));
    return s;
  };
  std::vector<int64_t> cuts = {0, rows.top, rows.bottom, rows.bottom + 1};
  for (int64_t y = rows.top; byGlyphRow && y < rows.bottom; y += scale) {
    cuts.push_back(y);
    cuts.push_back(y + 1);
  }
  std::sort(cuts.begin(), cuts.end());
  std::vector<PngSegment> segments;
  for (int64_t cut : cuts) {
    if (cut < 0 || cut >= height || (!segments.empty() && segments.back().begin == cut)) continue;
    // The key: what the row above the segment draws, then what its rows draw.
    const std::string above = cut > 0 ? drawn(cut - 1) : std::string();
    std::string key;
    key.push_back(static_cast<char>(above.size()));
    key += above;
    key += drawn(cut);
    segments.push_back(PngSegment{static_cast<uint32_t>(cut), std::move(key)});
  }
  return segments;
}

}  // namespace

// Images at most this large are encoded through a segment encoder made once; larger ones (far
// beyond any icon) are encoded whole for each clone, which needs no second copy of the image.
constexpr size_t kSegmentEncoderMaxBytes = size_t{16} << 20;

Result<IconMarker> IconMarker::decode(std::string_view data, Color color) {
  auto image = decodePng(data);
  if (!image) return fail(image.error());
  auto shared = std::make_shared<const RgbaImage>(std::move(*image));
  std::shared_ptr<const PngSegmentEncoder> encoder;
  if (shared->byteSize() <= kSegmentEncoderMaxBytes) {
    const LabelRows rows = labelRows(shared->width);
    auto made = PngSegmentEncoder::create(shared, rows.top, rows.bottom, kIconSegmentCacheBytes);
    if (!made) return fail(made.error());
    encoder = std::move(*made);
  }
  return IconMarker(std::move(shared), std::move(encoder), color);
}

size_t IconMarker::decodedBytes() const { return image_->byteSize(); }

Result<std::string> IconMarker::mark(int64_t index) const {
  const std::string label = labelText(index);
  if (encoder_) {
    // Only the label's rows change, and only those of segments the encoder has not met before
    // are drawn: each a copy of the source row with its part of the label.
    const size_t rowBytes = size_t{image_->width} * 4;
    auto drawRow = [&](uint32_t y, uint8_t* rgba) {
      std::copy_n(image_->pixels.get() + rowBytes * y, rowBytes, rgba);
      drawLabel(rgba, image_->width, image_->height, y, 1, label, color_);
    };
    return encoder_->encode(drawRow, labelSegments(label, image_->width, image_->height));
  }
  CanvasLease lease(image_->byteSize());
  RgbaImage copy;
  copy.width = image_->width;
  copy.height = image_->height;
  copy.pixels.reset(new (std::nothrow) uint8_t[image_->byteSize()]);
  if (!copy.pixels) return fail("png: out of memory");
  std::copy_n(image_->pixels.get(), image_->byteSize(), copy.pixels.get());
  drawLabel(copy, label, color_);
  return encodePng(std::move(copy));
}

Result<std::string> modifyIcon(std::string_view data, int64_t index, Color tintColor) {
  // The decoder refuses anything above kMaxPngDecodedBytes before taking pixel memory.
  CanvasLease lease(kMaxPngDecodedBytes);
  auto marker = IconMarker::decode(data, tintColor);
  if (!marker) return fail(marker.error());
  return marker->mark(index);
}

}  // namespace wex
