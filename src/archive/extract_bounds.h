// Internal to the archive module: the bound checks both extractors share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "archive/package_archive.h"
#include "base/error.h"

namespace wex {

// The room a file of `size` bytes takes on disk, counted generously: whole 4 KiB blocks and
// one more for its metadata.
uint64_t diskBytes(uint64_t size);

// Before writing: the declared total against the limit, and the room it takes (`onDisk`) against
// the free space of `dest`.
Status checkDeclaredSize(const ExtractLimits& limits, uint64_t declared, uint64_t onDisk,
                         const std::filesystem::path& dest);

// While writing: the bytes of each entry against its declared size, and of all entries against
// the limit.
class UnpackCounter {
 public:
  explicit UnpackCounter(uint64_t limit) : limit_(limit) {}
  // `n` more bytes of entry `name`, which has `entryBytes` already and declared `declared`.
  Status add(std::string_view name, uint64_t declared, uint64_t entryBytes, uint64_t n);

 private:
  uint64_t limit_;
  uint64_t total_ = 0;
};

}  // namespace wex
