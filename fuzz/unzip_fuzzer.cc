// The ZIP package reader on arbitrary bytes, three ways: plain extraction; the clone pipeline's
// extraction that checks deflated entries itself and leaves them as placeholders whose
// compressed data the clones copy from the package; and that extraction with its placeholders
// kept in memory. The second must agree with the first: the same result and error text, the
// same files and folders, each written file with the same bytes, each placeholder without data
// and its recorded compressed data inflating to the file's bytes. The third must agree with the
// second: the same result and error, and the same walk of the folder with its absent files.
#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/package_archive.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "fuzz_extract.h"

namespace {

namespace fs = std::filesystem;
using wex::fuzz::check;

// The raw Deflate data inflated, or nullopt when they do not inflate to exactly `size` bytes.
std::optional<std::string> inflateRaw(std::string_view data, uint64_t size) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out(size, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&z, Z_FINISH);
  const bool ok = r == Z_STREAM_END && z.avail_out == 0;
  inflateEnd(&z);
  if (!ok) return std::nullopt;
  return out;
}

wex::Status unzipThreeWays(const fs::path& package, const fs::path& dest) {
  // No package may unpack beyond the file size limit: a placeholder gets its declared size before
  // its data are checked, and libFuzzer reports a file that outgrows the limit as a crash.
  const wex::ExtractLimits limits{wex::fuzz::kMaxFileBytes, wex::availableBytes};
  const wex::Status plain = wex::unzipPackage(package, dest, limits).status;
  const auto plainTree = wex::fuzz::snapshot(dest);
  wex::removeAllQuietly(dest);

  wex::UnzipOptions options{.carryDeflated = true, .writtenInFull = {"manifest.yml"}};
  const wex::UnzipOutcome carried = wex::unzipPackage(package, dest, limits, options);
  const auto carriedWalk = carried.status
                               ? wex::fuzz::walkLines(dest, wex::absentFiles(carried.carried))
                               : std::vector<std::string>{};
  const auto carryTree = wex::fuzz::snapshot(dest);
  wex::fuzz::checkSameOutcome(plain, carried.status, "plain and carrying extraction");
  if (plain) {
    auto packageBytes = wex::readFile(package);
    check(static_cast<bool>(packageBytes), "package cannot be read");
    check(carryTree.size() == plainTree.size(), "the two extractions left different trees");
    for (const auto& [path, content] : plainTree) {
      auto it = carryTree.find(path);
      check(it != carryTree.end(), "missing after the carrying extraction", path);
      auto data = carried.carried.find(path);
      if (data == carried.carried.end() || !data->second.placeholder) {
        check(it->second == content, "a written file differs", path);
      } else {
        check(it->second == std::string(content.size(), '\0'), "a placeholder holds data", path);
      }
      if (data != carried.carried.end()) {
        const wex::ZipCarriedData& d = data->second;
        check(d.dataOffset <= packageBytes->size() &&
                  d.compressedSize <= packageBytes->size() - d.dataOffset &&
                  inflateRaw(std::string_view(*packageBytes).substr(d.dataOffset, d.compressedSize),
                             d.uncompressedSize) == content,
              "carried data do not inflate to the file's bytes", path);
      }
    }
  }
  wex::removeAllQuietly(dest);

  options.placeholders = wex::Placeholders::kInMemory;
  const wex::UnzipOutcome inMemory = wex::unzipPackage(package, dest, limits, options);
  wex::fuzz::checkSameOutcome(carried.status, inMemory.status,
                              "placeholders on disk and in memory");
  if (carried.status) {
    check(wex::fuzz::walkLines(dest, wex::absentFiles(inMemory.carried)) == carriedWalk,
          "placeholders in memory walk differently");
  }
  return inMemory.status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wex::fuzz::initExtraction();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return wex::fuzz::fuzzExtraction(&unzipThreeWays, data, size);
}
