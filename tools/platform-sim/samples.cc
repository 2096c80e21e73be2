/*
 * Builds sample packages from scratch and loads them into a SimPlatform. Descriptor texts and
 * generated icons are written to source folders in a temporary directory, packed as ZIP or TAR,
 * then published and installed through the same calls as any other package. The clones are built
 * from the packed notes file, so that file has to exist first. All hand-made packages are written
 * before the platform is touched, so a failure up to there leaves it unchanged; a later one can
 * leave it partly filled.
 */
#include "samples.h"

#include <zlib.h>

#include <cmath>

#include "archive/package_format.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "clone/clone.h"

namespace wex::sim {
namespace {

// A version 1 package keeps identity and application settings in one descriptor. The unindented
// `name` supplies the title; the ones under `locales` are skipped by topLevelValue.
constexpr std::string_view kNotesManifest = R"(# Notes: a version 1 sample package
package: org.example.notes
name: Notes
version: 1.0.0
locales:
  zh:
    name: 笔记
  en:
    name: Notes
application:
  subdomain: notes
  routes:
    - /api/org.example.notes/
  upstreams:
    - backend: http://org.example.notes:8080
      timeout: 30
)";

constexpr std::string_view kBoardPackage = R"(package: org.example.board
name: Board
version: 2.1.0
locales:
  zh:
    name: 看板
)";

// In the version 2 sample the id, name and version are in package.yml, so this file holds only the
// application settings.
constexpr std::string_view kBoardManifest = R"(application:
  subdomain: board
  routes:
    - /org.example.board/
  upstreams:
    - backend: org.example.board:80
)";

// Appends one PNG chunk: big-endian data length, four-byte kind, data, CRC. The length counts the
// data alone, while the CRC covers kind and data, which is why both are joined in `body` first.
// `kind` must point to at least four characters.
void appendChunk(std::string& png, const char* kind, std::string_view data) {
  auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<char>((v >> s) & 0xFF));
  };
  be32(static_cast<uint32_t>(data.size()));
  std::string body(kind, 4);
  body.append(data);
  png.append(body);
  be32(static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

std::string makeIconPng(int size, uint8_t r, uint8_t g, uint8_t b) {
  std::string raw;
  // With size 256 the radius is 51.2. At pixel (0, 0) dx and dy are both 51.2, and 5242.88 exceeds
  // 2621.44, so the corner is transparent. At (0, 128) dy is 0 and the sum equals the squared
  // radius, so the `<=` keeps the edge pixel.
  const double radius = size / 5.0;
  for (int y = 0; y < size; ++y) {
    raw.push_back('\0');  // filter: none
    for (int x = 0; x < size; ++x) {
      // Distance outside the rounded square's inner rectangle decides the corner cut.
      double dx = std::max({radius - x, 0.0, x - (size - 1 - radius)});
      double dy = std::max({radius - y, 0.0, y - (size - 1 - radius)});
      bool inside = dx * dx + dy * dy <= radius * radius;
      // Brightness falls along the diagonal, from 1.0 at the top left to about 0.75 at the bottom
      // right.
      double shade = 0.75 + 0.25 * (1.0 - static_cast<double>(x + y) / (2.0 * size));
      raw.push_back(static_cast<char>(inside ? r * shade : 0));
      raw.push_back(static_cast<char>(inside ? g * shade : 0));
      raw.push_back(static_cast<char>(inside ? b * shade : 0));
      raw.push_back(static_cast<char>(inside ? 255 : 0));
    }
  }
  // `packedSize` goes in as the buffer's capacity and comes out as the compressed length, so the
  // string must be cut to it afterwards or IDAT would carry trailing zeros.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6);
  packed.resize(packedSize);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  // Size 256 becomes the bytes 00 00 01 00; doubling the string then gives equal width and height.
  for (int s = 24; s >= 0; s -= 8) header.push_back(static_cast<char>((size >> s) & 0xFF));
  header += header;
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end after two bytes.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no interlace
  appendChunk(png, "IHDR", header);
  appendChunk(png, "IDAT", packed);
  appendChunk(png, "IEND", "");
  return png;
}

Status installSamples(SimPlatform& platform) {
  auto work = TempDir::create("wex-sim-samples-");
  if (!work) return fail(work.error());
  const std::filesystem::path& dir = work->path();

  // Version 1: org.example.notes.
  std::filesystem::path notesSrc = dir / "notes";
  if (Status s = makeDirectories(notesSrc / "assets", 0755); !s) return s;
  if (Status s = writeFile(notesSrc / "manifest.yml", kNotesManifest); !s) return s;
  if (Status s = writeFile(notesSrc / "icon.png", makeIconPng(256, 0x3b, 0x82, 0xf6)); !s) return s;
  if (Status s = writeFile(notesSrc / "assets/readme.txt", "A sample notes application.\n"); !s) {
    return s;
  }
  std::filesystem::path notesWex = dir / "org.example.notes.wex";
  if (Status s = zipPackageFormat().writePackage(notesWex, notesSrc, {}); !s) return s;

  // Version 2: org.example.board.
  std::filesystem::path boardSrc = dir / "board";
  if (Status s = makeDirectories(boardSrc / "bin", 0755); !s) return s;
  if (Status s = writeFile(boardSrc / "package.yml", kBoardPackage); !s) return s;
  if (Status s = writeFile(boardSrc / "manifest.yml", kBoardManifest); !s) return s;
  if (Status s = writeFile(boardSrc / "icon.png", makeIconPng(256, 0xf5, 0x9e, 0x0b)); !s) return s;
  if (Status s = writeFile(boardSrc / "bin/start.sh", "#!/bin/sh\necho org.example.board\n"); !s) {
    return s;
  }
  std::filesystem::path boardWex = dir / "org.example.board.wex";
  if (Status s = tarPackageFormat().writePackage(boardWex, boardSrc, {}); !s) return s;

  for (const auto& wex : {notesWex, boardWex}) {
    if (auto p = platform.publish(wex); !p) return fail(p.error());
  }
  // Installation order is the order in which apps() returns the entries: notes, board, clones,
  // then this tool.
  if (auto p = platform.install("c", notesWex, /*keepLocal=*/true); !p) return fail(p.error());
  if (auto p = platform.install("c", boardWex, /*keepLocal=*/false); !p) return fail(p.error());

  // Clones 1, 2 and 5 of the notes, made by the clone pipeline like the real ones.
  std::filesystem::path clones = dir / "clones";
  if (Status s = makeDirectories(clones, 0755); !s) return s;
  CloneConfig config;
  config.OutputDir = clones;
  auto built = rebuildWexTargets(
      notesWex.string(), config,
      {{1, "org.example.notes"}, {2, "org.example.notes"}, {5, "org.example.notes"}});
  if (!built) return fail(built.error());
  // `Filename` is resolved against the output folder given in `config`. Each clone is listed under
  // the id read back from its own package.
  for (const RebuildResult& r : *built) {
    if (auto p = platform.install("c", clones / r.Filename, /*keepLocal=*/true); !p) {
      return fail(p.error());
    }
  }

  // This tool itself, as the platform lists it; the app list hides it.
  PackageInfo self{"cloud.tessaro.wexcloner", "WEX 克隆工具", "1.0.0",
                   "data:image/png;base64," + base64(makeIconPng(64, 0x10, 0xb9, 0x81))};
  platform.addApp("c", self);
  return {};
}

}  // namespace wex::sim
