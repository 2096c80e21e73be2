// The bounds shared by both extractors: the unpacked-size limit, free space, byte counts.
#include <sys/statvfs.h>

#include <cerrno>

#include <fmt/format.h>

#include "archive/extract_bounds.h"
#include "archive/package_archive.h"
#include "base/settings.h"

namespace wex {

Result<uint64_t> availableBytes(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return fail(systemError("statvfs", dir.native(), errno));
  // f_bavail counts the blocks open to unprivileged writers, in units of f_frsize rather than
  // f_bsize. Both factors are widened first so that the product is computed in 64 bits.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

ExtractLimits defaultExtractLimits() { return {settings().MaxUnpackedBytes, availableBytes}; }

std::string formatBytes(uint64_t bytes) {
  // Exact below 10 KiB, where one decimal of KiB would hide the difference to a limit.
  if (bytes < 10 * 1024) return fmt::format("{} bytes", bytes);
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // The second condition stops at the last unit, so the index never runs past kUnits. For 5 MiB,
  // value starts at 5120 KiB and one step gives "5.0 MiB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

uint64_t diskBytes(uint64_t size) {
  constexpr uint64_t kBlock = 4096;
  // An empty file counts 4096 for its metadata alone, 4096 bytes count 8192, and 4097 bytes count
  // 12288.
  return size / kBlock * kBlock + (size % kBlock != 0 ? kBlock : 0) + kBlock;
}

Error unpackedLimitError(std::string_view what, uint64_t limit) {
  return Error(fmt::format("package unpacks to {}, more than the limit of {} "
                           "(WEX_CLONER_MAX_UNPACKED_BYTES)",
                           what, formatBytes(limit)));
}

Status checkDeclaredSize(const ExtractLimits& limits, uint64_t declared, uint64_t onDisk,
                         const std::filesystem::path& dest) {
  if (declared > limits.maxUnpackedBytes) {
    return fail(unpackedLimitError(formatBytes(declared), limits.maxUnpackedBytes));
  }
  // An empty freeBytes function turns the space check off; the limit above has been applied by
  // then.
  if (!limits.freeBytes) return {};
  auto free = limits.freeBytes(dest);
  if (!free) return fail(free.error());
  if (onDisk > *free) {
    return fail(fmt::format("not enough space in {} to extract the package: need {}, {} free",
                            dest.native(), formatBytes(onDisk), formatBytes(*free)));
  }
  return {};
}

Status UnpackCounter::add(std::string_view name, uint64_t declared, uint64_t entryBytes,
                          uint64_t n) {
  if (entryBytes + n > declared) {
    return fail(fmt::format("entry {} holds more than its declared {} bytes", name, declared));
  }
  // Comparing against the room left avoids a sum that could wrap. With a limit of 100 and a total
  // of 90, 10 more bytes pass and 11 fail, leaving total_ unchanged.
  if (n > limit_ - std::min(total_, limit_)) {
    return fail(unpackedLimitError("more", limit_));
  }
  total_ += n;
  return {};
}

}  // namespace wex
