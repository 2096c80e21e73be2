#include "icon/icon.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "icon/png_codec.h"
#include "testing/test_util.h"

namespace wex {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;

const std::string kPngTool = std::string(WEX_TESTS_DIR) + "/icon/png_tool.py";

// The digits of the 7x13 face as the font table gives them; bit 0x20 is the leftmost column.
constexpr uint8_t kGlyphRows[10][13] = {
    {0x00, 0x00, 0x0C, 0x12, 0x21, 0x21, 0x21, 0x21, 0x21, 0x12, 0x0C, 0x00, 0x00},
    {0x00, 0x00, 0x04, 0x0C, 0x14, 0x04, 0x04, 0x04, 0x04, 0x04, 0x1F, 0x00, 0x00},
    {0x00, 0x00, 0x1E, 0x21, 0x21, 0x01, 0x02, 0x0C, 0x10, 0x20, 0x3F, 0x00, 0x00},
    {0x00, 0x00, 0x3F, 0x01, 0x02, 0x04, 0x0E, 0x01, 0x01, 0x21, 0x1E, 0x00, 0x00},
    {0x00, 0x00, 0x02, 0x06, 0x0A, 0x12, 0x22, 0x22, 0x3F, 0x02, 0x02, 0x00, 0x00},
    {0x00, 0x00, 0x3F, 0x20, 0x20, 0x2E, 0x31, 0x01, 0x01, 0x21, 0x1E, 0x00, 0x00},
    {0x00, 0x00, 0x0E, 0x10, 0x20, 0x20, 0x2E, 0x31, 0x21, 0x21, 0x1E, 0x00, 0x00},
    {0x00, 0x00, 0x3F, 0x01, 0x02, 0x04, 0x04, 0x08, 0x08, 0x10, 0x10, 0x00, 0x00},
    {0x00, 0x00, 0x1E, 0x21, 0x21, 0x21, 0x1E, 0x21, 0x21, 0x21, 0x1E, 0x00, 0x00},
    {0x00, 0x00, 0x1E, 0x21, 0x21, 0x23, 0x1D, 0x01, 0x01, 0x02, 0x1C, 0x00, 0x00},
};

std::string runTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {WEX_PYTHON, kPngTool};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = testing::runCommand(argv);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out;
}

// A new empty folder under `dir` for one batch of files.
fs::path freshFolder(const fs::path& dir) {
  static std::atomic<int> counter{0};
  fs::path folder = dir / std::to_string(counter++);
  fs::create_directories(folder);
  return folder;
}

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

struct FixtureSpec {
  std::string kind;  // see png_tool.py
  int width, height;
};

struct Fixture {
  std::string png;   // the file
  std::string rgba;  // the straight RGBA8 pixels the writer put into it
};

// PNG files written by the Python writer, in the order of `specs`.
std::vector<Fixture> makeFixtures(const fs::path& dir, const std::vector<FixtureSpec>& specs) {
  fs::path folder = freshFolder(dir);
  std::vector<std::string> args = {"make", folder};
  for (const auto& s : specs) args.push_back(fmt::format("{}:{}:{}", s.kind, s.width, s.height));
  runTool(args);
  std::vector<Fixture> fixtures;
  for (size_t n = 0; n < specs.size(); ++n) {
    fixtures.push_back({testing::readAll(folder / fmt::format("{}.png", n)),
                        testing::readAll(folder / fmt::format("{}.rgba", n))});
  }
  return fixtures;
}

Fixture makeFixture(const fs::path& dir, const std::string& kind, int width, int height) {
  return makeFixtures(dir, {{kind, width, height}}).at(0);
}

// What the independent reader found in a file we wrote.
struct ReadBack {
  std::vector<std::string> chunks;
  int colorType = -1;
  int64_t width = -1;
  int64_t height = -1;
  std::set<int> filters;
  std::string zlibHeader;
  std::string rgba;
};

std::vector<ReadBack> readIndependently(const fs::path& dir, const std::vector<std::string>& pngs) {
  fs::path folder = freshFolder(dir);
  std::vector<std::string> args = {"read"};
  for (size_t n = 0; n < pngs.size(); ++n) {
    args.push_back(folder / fmt::format("{}.png", n));
    writeFile(args.back(), pngs[n]);
  }
  std::istringstream lines(runTool(args));
  std::vector<ReadBack> backs;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "file") {
      backs.emplace_back();
      std::string path;
      words >> path;
      backs.back().rgba = testing::readAll(path + ".rgba");
    } else if (backs.empty()) {
      ADD_FAILURE() << "unexpected reader output: " << line;
    } else if (key == "chunks") {
      for (std::string c; words >> c;) backs.back().chunks.push_back(c);
    } else if (key == "colorType") {
      words >> backs.back().colorType;
    } else if (key == "width") {
      words >> backs.back().width;
    } else if (key == "height") {
      words >> backs.back().height;
    } else if (key == "filters") {
      for (int f; words >> f;) backs.back().filters.insert(f);
    } else if (key == "zlibHeader") {
      words >> backs.back().zlibHeader;
    }
  }
  EXPECT_EQ(backs.size(), pngs.size());
  backs.resize(pngs.size());
  return backs;
}

ReadBack readIndependently(const fs::path& dir, const std::string& png) {
  return readIndependently(dir, std::vector<std::string>{png}).at(0);
}

// The marking as the font table and the stated geometry describe it, label-driven: every set
// glyph pixel paints an s × s block of `pixel` (opaque white unless given) at
// (left, top) + s·(label x, label y).
void paintReference(std::string& rgba, int64_t width, int64_t height, std::string_view label,
                    int64_t left, int64_t top, int64_t scale,
                    std::string_view pixel = "\xff\xff\xff\xff") {
  for (size_t c = 0; c < label.size(); ++c) {
    const auto& glyph = kGlyphRows[label[c] - '0'];
    for (int64_t gy = 0; gy < 13; ++gy) {
      for (int64_t gx = 0; gx < 6; ++gx) {
        if ((glyph[gy] & (0x20 >> gx)) == 0) continue;
        for (int64_t by = 0; by < scale; ++by) {
          for (int64_t bx = 0; bx < scale; ++bx) {
            int64_t x = left + (static_cast<int64_t>(c) * 7 + gx) * scale + bx;
            int64_t y = top + gy * scale + by;
            if (x < 0 || y < 0 || x >= width || y >= height) continue;
            rgba.replace(static_cast<size_t>((y * width + x) * 4), 4, pixel);
          }
        }
      }
    }
  }
}

// Compares two RGBA8 images pixel by pixel, naming the first few differing pixels.
void expectSamePixels(const std::string& got, const std::string& want, int64_t width,
                      const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  int64_t differing = 0;
  for (size_t i = 0; i < want.size(); i += 4) {
    if (got.compare(i, 4, want, i, 4) == 0) continue;
    if (differing++ < 5) {
      int64_t p = static_cast<int64_t>(i / 4);
      auto hex = [](std::string_view px) {
        std::string s;
        for (unsigned char ch : px) s += fmt::format("{:02x}", ch);
        return s;
      };
      ADD_FAILURE() << what << ": pixel (" << p % width << ", " << p / width << ") is "
                    << hex(std::string_view(got).substr(i, 4)) << ", want "
                    << hex(std::string_view(want).substr(i, 4));
    }
  }
  EXPECT_EQ(differing, 0) << what << ": differing pixels";
}

int64_t countOpaqueWhite(const std::string& rgba) {
  int64_t n = 0;
  for (size_t i = 0; i < rgba.size(); i += 4) n += rgba.compare(i, 4, "\xff\xff\xff\xff") == 0;
  return n;
}

std::string decodeOurselves(std::string_view png) {
  auto image = decodePng(png);
  EXPECT_TRUE(image) << image.error().message();
  if (!image) return {};
  return std::string(reinterpret_cast<const char*>(image->pixels.get()), image->byteSize());
}

// A marked file and what it must hold.
struct OutputCheck {
  std::string name;
  std::string png;
  std::string want;  // RGBA8
  int64_t width, height;
  int colorType;
};

// Checks the form and the pixels of marked files, with the independent reader and with our own
// decoder.
void checkOutputs(const fs::path& dir, const std::vector<OutputCheck>& checks) {
  std::vector<std::string> pngs;
  for (const auto& c : checks) pngs.push_back(c.png);
  std::vector<ReadBack> backs = readIndependently(dir, pngs);
  for (size_t i = 0; i < checks.size(); ++i) {
    const OutputCheck& c = checks[i];
    const ReadBack& back = backs[i];
    SCOPED_TRACE(c.name);
    ASSERT_GE(back.chunks.size(), 3u);
    EXPECT_EQ(back.chunks.front(), "IHDR");
    EXPECT_EQ(back.chunks.back(), "IEND");
    for (size_t k = 1; k + 1 < back.chunks.size(); ++k) EXPECT_EQ(back.chunks[k], "IDAT");
    EXPECT_EQ(back.colorType, c.colorType);
    EXPECT_EQ(back.width, c.width);
    EXPECT_EQ(back.height, c.height);
    EXPECT_EQ(back.zlibHeader, "789c");  // zlib's default compression level
    expectSamePixels(back.rgba, c.want, c.width, "independent reader");
    expectSamePixels(decodeOurselves(c.png), c.want, c.width, "own decoder");
  }
}

TEST(ModifyIcon, DrawsLabelAtStatedGeometry) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    const char* kind;
    int width, height;
    int64_t index;
    const char* label;
    int64_t left, top, scale;  // worked out by hand from the stated sizes
    int64_t whitePixels;       // set glyph pixels on the canvas × block area, counted by hand
    int colorType;
  } cases[] = {
      {"256 px, clone 1", "rgb8", 256, 256, 1, "1", 188, 12, 8, 15 * 64, 2},
      {"512 px, clone 12", "rgb8", 512, 512, 12, "12", 263, 25, 16, 35 * 256, 2},
      {"semi-transparent 63 px at scale 1", "rgba8", 63, 63, 7, "7", 53, 3, 1, 14, 6},
      {"40 px", "rgb8", 40, 30, 5, "5", 31, 2, 1, 23, 2},
      {"19 px: no margin, flush top-right", "rgb8", 19, 19, 3, "3", 12, 0, 1, 20, 2},
      {"1 px: only a clear column is on the canvas", "rgb8", 1, 1, 1, "1", -6, 0, 1, 0, 2},
      {"many digits cut off at the left", "rgb8", 32, 32, 123456, "123456", -11, 1, 1, 90, 2},
      {"largest number cut off at the left", "rgb8", 64, 64, kMax, "9223372036854775807", -205,
       3, 2, 328, 2},
      {"short wide icon cut off at the bottom", "rgb8", 320, 50, 42, "42", 164, 16, 10, 660, 2},
      {"icon shorter than the margin", "rgb8", 640, 20, 8, "8", 468, 32, 20, 0, 2},
      {"tall icon: only the width counts", "rgb8", 100, 300, 9, "9", 74, 5, 3, 189, 2},
      {"clone 0", "rgb8", 64, 64, 0, "0", 47, 3, 2, 72, 2},
      {"negative number draws its digits", "rgb8", 64, 64, -25, "25", 33, 3, 2, 172, 2},
      {"smallest number", "rgb8", 96, 40, kMin, "9223372036854775808", -307, 4, 3, 831, 2},
      {"fully transparent icon", "transparent", 64, 48, 6, "6", 47, 3, 2, 21 * 4, 6},
  };
  ScopedTempDir dir;
  std::vector<FixtureSpec> specs;
  for (const auto& c : cases) specs.push_back({c.kind, c.width, c.height});
  std::vector<Fixture> fixtures = makeFixtures(dir.path(), specs);

  std::vector<OutputCheck> checks;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto out = modifyIcon(fixtures[i].png, c.index, kOpaqueWhite);
    ASSERT_TRUE(out) << out.error().message();
    std::string want = fixtures[i].rgba;
    EXPECT_EQ(countOpaqueWhite(want), 0);
    paintReference(want, c.width, c.height, c.label, c.left, c.top, c.scale);
    EXPECT_EQ(countOpaqueWhite(want), c.whitePixels);
    checks.push_back({c.name, *out, want, c.width, c.height, c.colorType});
  }
  checkOutputs(dir.path(), checks);
}

TEST(ModifyIcon, DecodesEveryColourTypeAndKeepsUncoveredPixels) {
  // 70 px wide, clone 8: margin 3, scale 2, the cell from x 53 to 66 and y 3 to 28.
  struct Case {
    const char* kind;
    int colorType;  // of the marked file
  } cases[] = {
      {"rgb8", 2},       {"rgba8", 6},      {"rgb16", 2},       {"rgba16", 6},
      {"grey1", 2},      {"grey2", 2},      {"grey4", 2},       {"grey8", 2},
      {"grey16", 2},     {"greya8", 6},     {"greya16", 6},     {"pal1", 6},
      {"pal2", 6},       {"pal4", 6},       {"pal8", 6},        {"pal8opaque", 2},
      {"grey8trns", 6},  {"grey16trns", 6}, {"rgb8trns", 6},    {"rgb16trns", 6},
      {"rgba8i", 6},     {"pal4i", 6},      {"grey2i", 2},      {"rgb16i", 2},
      {"greya16i", 6},   {"transparent", 6},
  };
  ScopedTempDir dir;
  std::vector<FixtureSpec> specs;
  for (const auto& c : cases) specs.push_back({c.kind, 70, 45});
  std::vector<Fixture> fixtures = makeFixtures(dir.path(), specs);

  std::vector<OutputCheck> checks;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind);
    expectSamePixels(decodeOurselves(fixtures[i].png), fixtures[i].rgba, 70, "decoded source");
    auto out = modifyIcon(fixtures[i].png, 8, kOpaqueWhite);
    ASSERT_TRUE(out) << out.error().message();
    std::string want = fixtures[i].rgba;
    paintReference(want, 70, 45, "8", 53, 3, 2);
    checks.push_back({c.kind, *out, want, 70, 45, c.colorType});
  }
  checkOutputs(dir.path(), checks);
}

TEST(ModifyIcon, WritesAdaptivelyFilteredRows) {
  ScopedTempDir dir;
  Fixture in = makeFixture(dir.path(), "rgba8", 128, 64);
  auto out = modifyIcon(in.png, 3, kOpaqueWhite);
  ASSERT_TRUE(out) << out.error().message();
  ReadBack back = readIndependently(dir.path(), *out);
  // A gradient compresses best with prediction: some rows must use a filter other than None.
  EXPECT_FALSE(back.filters.empty());
  EXPECT_NE(back.filters, std::set<int>{0});
}

// The digits take the run's colour. An opaque colour replaces the pixels under them exactly,
// whatever was there (see-through pixels included); white is the default drawing; every other
// pixel keeps its value; one decode marks like modifyIcon with the same colour.
TEST(ModifyIcon, DrawsTheDigitsInTheChosenColour) {
  // 48 px wide, clone 4: margin 2, scale 1, the cell from x 39 to 45 and y 2 to 14.
  struct Case {
    const char* name;
    const char* kind;
    Color color;
    const char* pixel;  // what a digit pixel must hold
    int colorType;
  } cases[] = {
      {"red on an opaque icon", "rgb8", {255, 0, 0, 255}, "\xff\x00\x00\xff", 2},
      {"black on a half-transparent icon", "rgba8", {0, 0, 0, 255}, "\x00\x00\x00\xff", 6},
      {"teal on a see-through icon", "transparent", {0x11, 0x88, 0x99, 255}, "\x11\x88\x99\xff", 6},
      {"white", "rgba8", kOpaqueWhite, "\xff\xff\xff\xff", 6},
  };
  ScopedTempDir dir;
  std::vector<FixtureSpec> specs;
  for (const auto& c : cases) specs.push_back({c.kind, 48, 40});
  std::vector<Fixture> fixtures = makeFixtures(dir.path(), specs);
  std::vector<OutputCheck> checks;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto out = modifyIcon(fixtures[i].png, 4, c.color);
    ASSERT_TRUE(out) << out.error().message();
    std::string want = fixtures[i].rgba;
    paintReference(want, 48, 40, "4", 39, 2, 1, std::string_view(c.pixel, 4));
    checks.push_back({c.name, *out, want, 48, 40, c.colorType});
    auto marker = IconMarker::decode(fixtures[i].png, c.color);
    ASSERT_TRUE(marker) << marker.error().message();
    auto marked = marker->mark(4);
    ASSERT_TRUE(marked) << marked.error().message();
    EXPECT_EQ(*marked, *out);
  }
  checkOutputs(dir.path(), checks);
  // The default colour of a marker is white.
  auto plain = IconMarker::decode(fixtures[3].png);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain->mark(4), checks[3].png);
}

// A colour that is not opaque is composited over the pixels under the digits (source-over in
// straight alpha, checked here against the formula in floating point, within one unit); a fully
// transparent one leaves the icon as it was.
TEST(ModifyIcon, BlendsAColourThatIsNotOpaque) {
  ScopedTempDir dir;
  Fixture in = makeFixture(dir.path(), "rgba8", 48, 40);
  auto clear = modifyIcon(in.png, 4, Color{255, 0, 0, 0});
  ASSERT_TRUE(clear) << clear.error().message();
  expectSamePixels(decodeOurselves(*clear), in.rgba, 48, "fully transparent colour");

  const Color color{200, 40, 90, 96};
  auto out = modifyIcon(in.png, 4, color);
  ASSERT_TRUE(out) << out.error().message();
  std::string got = decodeOurselves(*out);
  ASSERT_EQ(got.size(), in.rgba.size());
  // Which pixels the digit covers: those the opaque reference paints.
  std::string mask = in.rgba;
  paintReference(mask, 48, 40, "4", 39, 2, 1, std::string_view("\x01\x02\x03\x04", 4));
  int covered = 0;
  for (size_t i = 0; i < got.size(); i += 4) {
    if (mask.compare(i, 4, "\x01\x02\x03\x04") != 0) {
      EXPECT_EQ(got.compare(i, 4, in.rgba, i, 4), 0) << "pixel " << i / 4 << " is not under the digit";
      continue;
    }
    ++covered;
    const double sa = color.A / 255.0;
    const double da = static_cast<unsigned char>(in.rgba[i + 3]) / 255.0;
    const double outA = sa + da * (1 - sa);
    const double src[3] = {double(color.R), double(color.G), double(color.B)};
    for (size_t ch = 0; ch < 3; ++ch) {
      const double dst = static_cast<unsigned char>(in.rgba[i + ch]);
      const double want = (src[ch] * sa + dst * da * (1 - sa)) / outA;
      EXPECT_NEAR(static_cast<unsigned char>(got[i + ch]), want, 1.0) << "pixel " << i / 4;
    }
    EXPECT_NEAR(static_cast<unsigned char>(got[i + 3]), outA * 255, 1.0) << "pixel " << i / 4;
  }
  EXPECT_EQ(covered, 19);  // the set pixels of the 4 at scale 1
}

TEST(ModifyIcon, RefusesWhatIsNotPng) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"JPEG", std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00",
                           20)},
      {"GIF", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!", 20)},
      {"empty", ""},
      {"signature cut short", std::string("\x89PNG\r\n\x1a", 7)},
      {"text", "icon.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = modifyIcon(c.bytes, 1, kOpaqueWhite);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "image: unknown format");
  }
}

TEST(ModifyIcon, DamagedPngGivesTheDecoderError) {
  struct Case {
    const char* mode;
    const char* error;
  } cases[] = {
      {"truncate", "png: end of stream"},  // cut inside the image data
      {"noiend", "png: end of stream"},    // complete image data, no IEND
      {"crc", "png: invalid chunk checksum"},
      {"zlib", "png: IDAT stream error"},
      {"short", "png: IDAT stream too short"},
  };
  ScopedTempDir dir;
  Fixture in = makeFixture(dir.path(), "rgba8", 40, 40);
  fs::path source = dir / "source.png";
  writeFile(source, in.png);
  std::vector<std::string> args = {"damage", source, dir.path()};
  for (const auto& c : cases) args.push_back(c.mode);
  runTool(args);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto out = modifyIcon(testing::readAll(dir / fmt::format("{}.png", c.mode)), 1, kOpaqueWhite);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
  }
}

TEST(ModifyIcon, RefusesHugeDimensions) {
  struct Case {
    int64_t width, height;
    const char* error;
  } cases[] = {
      {100000, 1, "png: image too large: width above 16384 pixels"},
      {16385, 1, "png: image too large: width above 16384 pixels"},
      {1, 2147483647, "png: image too large: height above 16384 pixels"},
      // 2048 × 2049 × 4 bytes is just over 16 MiB.
      {2048, 2049, "png: image too large: 2048x2049 pixels need more than 16 MiB decoded"},
      {8192, 8192, "png: image too large: 8192x8192 pixels need more than 16 MiB decoded"},
      {16384, 257, "png: image too large: 16384x257 pixels need more than 16 MiB decoded"},
  };
  ScopedTempDir dir;
  std::vector<std::string> args = {"header", dir.path()};
  for (const auto& c : cases) args.push_back(fmt::format("{}:{}", c.width, c.height));
  runTool(args);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(fmt::format("{}x{}", c.width, c.height));
    auto out = modifyIcon(testing::readAll(dir / fmt::format("{}.png", i)), 1, kOpaqueWhite);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
  }
}

TEST(ModifyIcon, ConcurrentCallsGiveTheSameBytes) {
  ScopedTempDir dir;
  Fixture in = makeFixture(dir.path(), "pal4", 96, 96);
  std::vector<std::string> sequential;
  for (int64_t i = 1; i <= 4; ++i) {
    auto out = modifyIcon(in.png, i, kOpaqueWhite);
    ASSERT_TRUE(out) << out.error().message();
    sequential.push_back(*out);
  }
  std::vector<std::string> parallel(sequential.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < parallel.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        auto out = modifyIcon(in.png, static_cast<int64_t>(t) + 1, kOpaqueWhite);
        parallel[t] = out ? *out : "error: " + out.error().message();
        if (parallel[t] != sequential[t]) return;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < parallel.size(); ++t) EXPECT_EQ(parallel[t], sequential[t]) << t;
}

// mark() encodes only from the digits' rows on and reuses the rest; the bytes must still be
// exactly modifyIcon's (the plain encoder's) for every shape of icon: opaque (RGB) and not (RGBA),
// see-through pixels only beside the digits (the whole image turns RGBA), digits cut off at the
// bottom, a label at the very top (no margin), large and small, palette and 16-bit sources.
TEST(IconMarker, MarksLikeModifyIconFromOneDecode) {
  ScopedTempDir dir;
  const std::vector<FixtureSpec> specs = {
      {"rgba8", 96, 80},     {"pal4", 96, 80},   {"sample", 512, 512}, {"rgb8", 256, 200},
      {"transparent", 64, 64}, {"rgb8trns", 40, 30}, {"rgb8", 19, 10},   {"rgba8", 96, 20},
      {"rgb16", 33, 70},     {"sample", 300, 41}};
  const std::vector<Fixture> fixtures = makeFixtures(dir.path(), specs);
  for (size_t k = 0; k < specs.size(); ++k) {
    SCOPED_TRACE(fmt::format("{} {}x{}", specs[k].kind, specs[k].width, specs[k].height));
    const Fixture& in = fixtures[k];
    auto marker = IconMarker::decode(in.png);
    ASSERT_TRUE(marker) << marker.error().message();
    // Several marks from one decode: none may see an earlier mark's digits.
    for (int64_t i : {8, 1, 12, 1, 999, 0}) {
      auto direct = modifyIcon(in.png, i, kOpaqueWhite);
      auto marked = marker->mark(i);
      ASSERT_TRUE(direct && marked);
      EXPECT_EQ(*marked, *direct) << i;
    }
  }
  auto bad = IconMarker::decode("GIF89a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "image: unknown format");
}

// Clones whose numbers draw the same glyph row share its compressed rows (on icons wide enough
// for the label's rows to be split). Marking 1 to 130 in order from one decode must still give
// every clone exactly its own digits (read back by an independent decoder), the same bytes as a
// marker that has seen no other clone, and a file about as small as one compressed whole.
TEST(IconMarker, SharedRowsGiveEveryCloneItsOwnDigits) {
  ScopedTempDir dir;
  struct Case {
    const char* kind;
    int width, height;
    int colorType;
  } cases[] = {{"sample", 96, 96, 6}, {"sample", 160, 150, 6}, {"rgb8", 200, 130, 2},
               {"rgb8", 70, 45, 2},   {"rgba8", 40, 60, 6}};
  // Read back independently: numbers of one, two and three digits, ones that share glyph rows.
  const std::vector<int64_t> readBack = {1, 7, 10, 41, 99, 100, 111, 118, 130};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}x{}", c.kind, c.width, c.height));
    const Fixture in = makeFixture(dir.path(), c.kind, c.width, c.height);
    auto marker = IconMarker::decode(in.png);
    ASSERT_TRUE(marker) << marker.error().message();
    std::vector<std::string> marked;
    for (int64_t i = 1; i <= 130; ++i) {
      auto out = marker->mark(i);
      ASSERT_TRUE(out) << out.error().message();
      marked.push_back(std::move(*out));
    }
    for (int64_t i : {7, 41, 100, 118, 130}) {
      auto cold = IconMarker::decode(in.png);
      ASSERT_TRUE(cold);
      auto out = cold->mark(i);
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, marked[static_cast<size_t>(i - 1)]) << "clone " << i;
    }
    const int64_t margin = c.width / 20;
    const int64_t scale = std::max(1, c.width / 32);
    std::vector<std::string> chosen;
    for (int64_t i : readBack) chosen.push_back(marked[static_cast<size_t>(i - 1)]);
    const std::vector<ReadBack> backs = readIndependently(dir.path(), chosen);
    for (size_t k = 0; k < backs.size(); ++k) {
      const std::string label = std::to_string(readBack[k]);
      std::string want = in.rgba;
      const int64_t left = c.width - margin - 7 * static_cast<int64_t>(label.size()) * scale;
      paintReference(want, c.width, c.height, label, left, margin, scale);
      expectSamePixels(backs[k].rgba, want, c.width, label.c_str());
      EXPECT_EQ(backs[k].colorType, c.colorType);
      EXPECT_EQ(backs[k].zlibHeader, "789c");
      if (::testing::Test::HasFailure()) break;
    }
    RgbaImage whole;
    whole.width = static_cast<uint32_t>(c.width);
    whole.height = static_cast<uint32_t>(c.height);
    whole.pixels.reset(new uint8_t[whole.byteSize()]);
    std::memcpy(whole.pixels.get(), backs.back().rgba.data(), whole.byteSize());
    auto plain = encodePng(std::move(whole));
    ASSERT_TRUE(plain) << plain.error().message();
    // Each segment costs a few dozen bytes; compressing nothing would cost far more.
    EXPECT_LE(marked.back().size(), plain->size() + plain->size() / 4 + 2048);
  }
}

// The encoder under the marking: the cache never changes what is written, however small it is
// (a cache that cannot hold a segment, one that starts afresh all the time, one that keeps
// everything), and segments that do not cover the image are refused.
TEST(PngSegmentEncoder, CacheNeverChangesTheBytes) {
  ScopedTempDir dir;
  const Fixture in = makeFixture(dir.path(), "rgba8", 50, 40);
  auto decoded = decodePng(in.png);
  ASSERT_TRUE(decoded);
  auto base = std::make_shared<const RgbaImage>(std::move(*decoded));
  // Band rows 10 to 20 take a shade that depends on the image number.
  auto bandOf = [&](int shade) {
    return [&, shade](uint32_t y, uint8_t* rgba) {
      std::memcpy(rgba, base->pixels.get() + size_t{base->width} * 4 * y, size_t{base->width} * 4);
      for (uint32_t x = 30; x < 40; ++x) rgba[x * 4] = static_cast<uint8_t>(shade * 40 + y);
    };
  };
  auto segmentsOf = [](int shade) {
    const std::string key(1, static_cast<char>(shade));
    return std::vector<PngSegment>{{0, ""}, {10, key}, {11, key}, {20, key}, {21, ""}};
  };
  std::vector<std::string> want;
  for (int shade = 0; shade < 4; ++shade) {
    auto fresh = PngSegmentEncoder::create(base, 10, 20, size_t{1} << 20);
    ASSERT_TRUE(fresh) << fresh.error().message();
    auto out = (*fresh)->encode(bandOf(shade), segmentsOf(shade));
    ASSERT_TRUE(out) << out.error().message();
    want.push_back(std::move(*out));
  }
  for (size_t budget : {size_t{0}, size_t{2000}, size_t{1} << 20}) {
    auto encoder = PngSegmentEncoder::create(base, 10, 20, budget);
    ASSERT_TRUE(encoder) << encoder.error().message();
    for (int shade : {0, 1, 0, 2, 3, 1, 3, 0}) {
      auto out = (*encoder)->encode(bandOf(shade), segmentsOf(shade));
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, want[static_cast<size_t>(shade)]) << "budget " << budget << " shade " << shade;
    }
  }
  const std::vector<ReadBack> backs = readIndependently(dir.path(), want);
  for (int shade = 0; shade < 4; ++shade) {
    std::string expected = in.rgba;
    for (uint32_t y = 10; y < 20; ++y) {
      for (uint32_t x = 30; x < 40; ++x) expected[(y * 50 + x) * 4] = static_cast<char>(shade * 40 + y);
    }
    expectSamePixels(backs[static_cast<size_t>(shade)].rgba, expected, 50, "shaded band");
  }

  auto encoder = PngSegmentEncoder::create(base, 10, 20, 0);
  ASSERT_TRUE(encoder);
  const std::vector<std::vector<PngSegment>> refused = {
      {}, {{1, ""}}, {{0, ""}, {40, ""}}, {{0, ""}, {12, ""}, {12, ""}}, {{0, ""}, {12, ""}, {5, ""}}};
  for (const auto& segments : refused) {
    auto out = (*encoder)->encode(bandOf(0), segments);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "png: segments must cover the image");
  }
}

// The picture in docs/icon_marking.md: a 256 px sample icon and its clone 3. With
// WEX_WRITE_ICON_SAMPLE set the two files are written afresh; in every run the committed
// marked picture must be exactly what the marking makes of the committed source.
TEST(ModifyIcon, DocsPictureIsCurrent) {
  const fs::path images = fs::path(WEX_TESTS_DIR) / ".." / "docs" / "images";
  ScopedTempDir dir;
  if (std::getenv("WEX_WRITE_ICON_SAMPLE") != nullptr) {
    Fixture in = makeFixture(dir.path(), "sample", 256, 256);
    auto out = modifyIcon(in.png, 3, kOpaqueWhite);
    ASSERT_TRUE(out) << out.error().message();
    fs::create_directories(images);
    writeFile(images / "icon_sample.png", in.png);
    writeFile(images / "icon_sample_clone3.png", *out);
  }
  std::string source = testing::readAll(images / "icon_sample.png");
  std::string marked = testing::readAll(images / "icon_sample_clone3.png");
  ASSERT_FALSE(source.empty() || marked.empty());

  std::string want = readIndependently(dir.path(), source).rgba;
  EXPECT_EQ(countOpaqueWhite(want), 0);
  paintReference(want, 256, 256, "3", 188, 12, 8);
  EXPECT_EQ(countOpaqueWhite(want), 20 * 64);

  auto fresh = modifyIcon(source, 3, kOpaqueWhite);
  ASSERT_TRUE(fresh) << fresh.error().message();
  checkOutputs(dir.path(), {{"committed", marked, want, 256, 256, 6},
                            {"fresh", *fresh, want, 256, 256, 6}});
}

}  // namespace
}  // namespace wex
