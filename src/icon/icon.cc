#include "icon/icon.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>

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

}  // namespace

Result<std::string> modifyIcon(std::string_view data, int64_t index, Color tintColor) {
  // The decoder refuses anything above kMaxPngDecodedBytes before taking pixel memory.
  CanvasLease lease(kMaxPngDecodedBytes);
  auto image = decodePng(data);
  if (!image) return fail(image.error());
  drawLabel(*image, labelText(index), tintColor);
  return encodePng(std::move(*image));
}

// Images at most this large are encoded through a band encoder made once; larger ones (far
// beyond any icon) are encoded whole for each clone, which needs no second copy of the image.
constexpr size_t kBandEncoderMaxBytes = size_t{16} << 20;

Result<IconMarker> IconMarker::decode(std::string_view data, Color color) {
  auto image = decodePng(data);
  if (!image) return fail(image.error());
  auto shared = std::make_shared<const RgbaImage>(std::move(*image));
  std::shared_ptr<const PngBandEncoder> encoder;
  if (shared->byteSize() <= kBandEncoderMaxBytes) {
    const LabelRows rows = labelRows(shared->width);
    auto made = PngBandEncoder::create(shared, rows.top, rows.bottom);
    if (!made) return fail(made.error());
    encoder = std::move(*made);
  }
  return IconMarker(std::move(shared), std::move(encoder), color);
}

size_t IconMarker::decodedBytes() const { return image_->byteSize(); }

Result<std::string> IconMarker::mark(int64_t index) const {
  if (encoder_) {
    // Only the label's rows change: they are copied, marked and encoded with the rest as it was.
    const uint32_t top = encoder_->bandTop();
    const uint32_t rows = encoder_->bandBottom() - top;
    const size_t rowBytes = size_t{image_->width} * 4;
    std::unique_ptr<uint8_t[]> band(new (std::nothrow) uint8_t[rowBytes * rows + 1]);
    if (!band) return fail("png: out of memory");
    std::copy_n(image_->pixels.get() + rowBytes * top, rowBytes * rows, band.get());
    drawLabel(band.get(), image_->width, image_->height, top, rows, labelText(index), color_);
    return encoder_->encode(band.get());
  }
  CanvasLease lease(image_->byteSize());
  RgbaImage copy;
  copy.width = image_->width;
  copy.height = image_->height;
  copy.pixels.reset(new (std::nothrow) uint8_t[image_->byteSize()]);
  if (!copy.pixels) return fail("png: out of memory");
  std::copy_n(image_->pixels.get(), image_->byteSize(), copy.pixels.get());
  drawLabel(copy, labelText(index), color_);
  return encodePng(std::move(copy));
}

}  // namespace wex
