/*
 * Locates a ZIP file's central directory, reads its records and verifies that no entry's bytes run
 * into another entry or into the directory. checkZipLayout scans the file's tail backwards for end
 * records; readEnd turns a candidate into a directory position, and readEntries accepts it only if
 * its records match the expected list. The accepted entries are then sorted by file position and
 * compared with their neighbours. Both helpers share one Reader, whose pointers last only until
 * its next call, so fields are copied out before anything else is read.
 */
#include "archive/zip_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace wex {
namespace {

// Sizes of the fixed parts only; names, extra fields and comments follow them with lengths of
// their own.
constexpr size_t kEocdSize = 22;
constexpr size_t kMaxComment = 65535;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
// In a 32-bit size or offset field, this value says that the real one may stand in the ZIP64 extra
// field.
constexpr uint32_t kMax32 = 0xFFFFFFFF;

// Assembled byte by byte, so neither alignment nor the host's byte order matters: 0x34 0x12 gives
// 0x1234.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would not
  // fit after moving 24 bits.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// Sequential reads through a window, so that a central directory of many small records costs
// few system calls.
class Reader {
 public:
  Reader(int fd, uint64_t fileSize) : fd_(fd), size_(fileSize) {}

  // `len` bytes at `offset`, valid until the next call; nullptr beyond the end of the file.
  const unsigned char* at(uint64_t offset, size_t len) {
    // Compared by subtraction so that a huge offset from the file cannot wrap the sum. With a size
    // of 100, offset 90 and len 20 fail because 20 > 10.
    if (offset > size_ || len > size_ - offset) return nullptr;
    if (offset < start_ || offset + len > start_ + buf_.size()) {
      const size_t want = std::max<size_t>(len, kWindow);
      // The new window begins at offset and is cut at the end of the file; the check above ensures
      // that it still holds len bytes.
      buf_.resize(static_cast<size_t>(std::min<uint64_t>(want, size_ - offset)));
      size_t got = 0;
      while (got < buf_.size()) {
        ssize_t n =
            ::pread(fd_, buf_.data() + got, buf_.size() - got, static_cast<off_t>(offset + got));
        if (n <= 0) return nullptr;
        got += static_cast<size_t>(n);
      }
      start_ = offset;
    }
    return buf_.data() + (offset - start_);
  }

 private:
  static constexpr size_t kWindow = 64 * 1024;
  int fd_;
  uint64_t size_;
  uint64_t start_ = 0;
  std::vector<unsigned char> buf_;
};

// The half-open byte range of one entry, from its local header to the end of its data. index keeps
// its place in the directory, which sorting by start would lose.
struct Extent {
  uint64_t start = 0;
  uint64_t end = 0;
  size_t index = 0;
};

struct CentralDirectory {
  uint64_t count = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The end-of-central-directory record at `eocd`, and its ZIP64 form when a locator precedes it.
std::optional<CentralDirectory> readEnd(Reader& r, uint64_t eocd) {
  const unsigned char* p = r.at(eocd, kEocdSize);
  if (p == nullptr || std::memcmp(p, "PK\x05\x06", 4) != 0) return std::nullopt;
  CentralDirectory cd{le16(p + 10), le32(p + 16), le32(p + 12)};
  // The ZIP64 locator takes the 20 bytes directly before the end record, so a smaller offset
  // leaves no room for one.
  if (eocd >= 20) {
    const unsigned char* loc = r.at(eocd - 20, 20);
    if (loc != nullptr && std::memcmp(loc, "PK\x06\x07", 4) == 0) {
      const uint64_t at = le64(loc + 8);
      const unsigned char* z = r.at(at, 56);
      // A locator that leads to no ZIP64 record rejects the candidate; the 32-bit values are not
      // used in its place.
      if (z == nullptr || std::memcmp(z, "PK\x06\x06", 4) != 0) return std::nullopt;
      cd = {le64(z + 32), le64(z + 48), le64(z + 40)};
    }
  }
  return cd;
}

// The records listed at `cd`, when they are exactly `expected`.
std::optional<std::vector<ZipDirectoryEntry>> readEntries(Reader& r, const CentralDirectory& cd,
                                                          const std::vector<ZipEntryName>& expected,
                                                          std::optional<Error>& headerError) {
  if (cd.count != expected.size()) return std::nullopt;
  std::vector<ZipDirectoryEntry> entries;
  entries.reserve(expected.size());
  uint64_t pos = cd.offset;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char* h = r.at(pos, kCentralHeaderSize);
    if (h == nullptr || std::memcmp(h, "PK\x01\x02", 4) != 0) return std::nullopt;
    ZipDirectoryEntry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressedSize = le32(h + 20);
    e.uncompressedSize = le32(h + 24);
    const uint16_t nameLen = le16(h + 28);
    const uint16_t extraLen = le16(h + 30);
    const uint16_t commentLen = le16(h + 32);
    e.localHeaderOffset = le32(h + 42);
    // Name and extra field are fetched in one call so that both stay valid together. This may move
    // the window, so h is not used afterwards.
    const unsigned char* v = r.at(pos + kCentralHeaderSize, size_t{nameLen} + extraLen);
    if (v == nullptr) return std::nullopt;
    e.name.assign(reinterpret_cast<const char*>(v), nameLen);
    std::replace(e.name.begin(), e.name.end(), '\0', ' ');
    // ZIP64 extra field: the 64-bit values of the fields that hold 0xFFFFFFFF, in order.
    for (size_t k = 0; k + 4 <= extraLen;) {
      const uint16_t id = le16(v + nameLen + k);
      const uint16_t len = le16(v + nameLen + k + 2);
      // A block that claims more than the extra field holds ends the scan, and the fields keep
      // their 32-bit values.
      if (k + 4 + len > extraLen) break;
      if (id == 0x0001) {
        const unsigned char* f = v + nameLen + k + 4;
        size_t used = 0;
        // Only a field holding the marker consumes eight bytes. If just the compressed size and
        // the offset hold it, they come from bytes 0-7 and 8-15, so the order of the calls below
        // matters.
        auto take = [&](uint64_t& field) {
          if (field != kMax32 || used + 8 > len) return;
          field = le64(f + used);
          used += 8;
        };
        take(e.uncompressedSize);
        take(e.compressedSize);
        take(e.localHeaderOffset);
        break;
      }
      k += 4 + len;
    }
    // A mismatch means that this candidate describes some other list, so the caller tries the next
    // one.
    if (e.name != expected[i].name || e.compressedSize != expected[i].compressedSize) {
      return std::nullopt;
    }
    const unsigned char* l = r.at(e.localHeaderOffset, kLocalHeaderSize);
    if (l == nullptr || std::memcmp(l, "PK\x03\x04", 4) != 0) {
      // Kept aside instead of ending the search, since another candidate may still match.
      headerError = Error(fmt::format("entry {} has no valid local header", e.name));
      return std::nullopt;
    }
    // The lengths come from the local header because its extra field may differ from the central
    // one. A header at 100 with an 8-byte name and 4 extra bytes puts the data at 142.
    e.dataOffset = e.localHeaderOffset + kLocalHeaderSize + le16(l + 26) + le16(l + 28);
    entries.push_back(std::move(e));
    pos += kCentralHeaderSize + nameLen + extraLen + commentLen;
  }
  return entries;
}

}  // namespace

Result<std::vector<ZipDirectoryEntry>> checkZipLayout(int fd,
                                                      const std::vector<ZipEntryName>& expected) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(systemError("stat", "", errno));
  const auto fileSize = static_cast<uint64_t>(st.st_size);
  // Also ensures that the tail holds a full end record, so the loop's starting index below cannot
  // wrap.
  if (fileSize < kEocdSize) return fail("central directory not found");
  Reader r(fd, fileSize);
  // libzip takes a record that it can read; try every candidate from the end of the file until
  // one lists exactly the entries libzip lists.
  const uint64_t lowest =
      fileSize > kEocdSize + kMaxComment ? fileSize - kEocdSize - kMaxComment : 0;
  // At most 22 + 65535 = 65557 bytes, the longest end record with its comment; for a file of
  // 100000 bytes, lowest is 34443.
  std::vector<unsigned char> tail(static_cast<size_t>(fileSize - lowest));
  for (size_t got = 0; got < tail.size();) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(lowest + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("central directory not found");
    got += static_cast<size_t>(n);
  }
  std::optional<Error> headerError;
  // The test comes before the decrement, so i runs from the last place where a whole record fits
  // down to 0. A tail of 22 bytes is tried once, at 0.
  for (size_t i = tail.size() - kEocdSize + 1; i-- > 0;) {
    if (std::memcmp(tail.data() + i, "PK\x05\x06", 4) != 0) continue;
    auto cd = readEnd(r, lowest + i);
    if (!cd) continue;
    auto entries = readEntries(r, *cd, expected, headerError);
    if (!entries) continue;
    std::vector<Extent> extents;
    extents.reserve(entries->size());
    for (size_t k = 0; k < entries->size(); ++k) {
      const ZipDirectoryEntry& e = (*entries)[k];
      extents.push_back({e.localHeaderOffset, e.dataOffset + e.compressedSize, k});
    }
    // Directory order need not be file order. Once sorted by start, comparing neighbours is
    // enough: if each range ends by the next start, no two overlap.
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.start < b.start; });
    for (size_t k = 0; k < extents.size(); ++k) {
      const Extent& a = extents[k];
      // Ranges may touch: one ending at 50 and the next starting at 50 pass, while an end of 51
      // fails.
      if (k + 1 < extents.size() && a.end > extents[k + 1].start) {
        return fail(fmt::format("entries {} and {} overlap in the archive", expected[a.index].name,
                                expected[extents[k + 1].index].name));
      }
      if (a.end > cd->offset) {
        return fail(fmt::format("entry {} overlaps the central directory", expected[a.index].name));
      }
    }
    return std::move(*entries);
  }
  // Reached when no candidate matched; a bad local header says more than the general message.
  if (headerError) return fail(*headerError);
  return fail("central directory not found");
}

}  // namespace wex
