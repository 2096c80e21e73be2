/*
 * Writes ZIP entries one after another to a single ArchiveOutput and offers helpers that deflate
 * data once for later copying. startRecord writes a local header before the sizes are known,
 * deflateChunk counts the compressed bytes in current_, and endEntry puts the totals in the
 * descriptor and moves the record to records_. Precompressed and laid out entries bypass the
 * deflate stream but leave a record there too. finish comes last and builds the central directory
 * from records_, through which readers find the entries. Output errors stay in out_, and the
 * methods that add entries check it before they write.
 */
#include "archive/zip_writer.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "archive/archive_io.h"
#include "base/files.h"

namespace wex {
namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8Name = 0x0800;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kVersionDefault = 20;
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kHostUnix = 3;
constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraTimestamp = 0x5455;
constexpr uint32_t kDosReadOnly = 0x01;
// The largest 2-byte and 4-byte values double as the ZIP64 mark for "the real value is elsewhere".
// A real value equal to them therefore needs ZIP64 as well, which is why the tests use >= and not
// >.
constexpr uint64_t kMax16 = 0xFFFF;
constexpr uint64_t kMax32 = 0xFFFFFFFF;
// Shared by the streamed and the precompressed path; the two give equal bytes only while level,
// window and input chunks agree.
constexpr int kDeflateLevel = 5;
constexpr size_t kReadChunk = 64 * 1024;
// Compressed bytes gathered before precompressFile writes them to the spill file, which saves many
// small writes.
constexpr size_t kFlushThreshold = 256 * 1024;

void put8(std::string& s, uint8_t v) { s.push_back(static_cast<char>(v)); }
// Low byte first, as ZIP wants it on every machine: 20 becomes 14 00. Higher bits are dropped
// silently, so callers clamp or check values that may be too large.
void put16(std::string& s, uint64_t v) {
  for (int i = 0; i < 2; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The local header signature comes out as 50 4b 03 04, the letters "PK" followed by 3 and 4.
void put32(std::string& s, uint64_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool hasNonAscii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (c & 0x80) != 0; });
}

// DOS date and time (UTC, two-second steps), clamped to the years DOS can hold (1980-2107).
void dosDateTime(int64_t unixTime, uint16_t* time, uint16_t* date) {
  // tm_year counts from 1900, so 80 is 1980 and 207 is 2107. For 2024-03-15 10:30:45 the date is
  // 44<<9 | 3<<5 | 15 = 0x586F and the time 10<<11 | 30<<5 | 22 = 0x53D6, which reads back as
  // 10:30:44.
  std::time_t t = static_cast<std::time_t>(unixTime);
  struct tm tm {};
  if (::gmtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
    *date = (1 << 5) | 1;  // 1980-01-01
    *time = 0;
    return;
  }
  if (tm.tm_year > 207) {
    *date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);  // 2107-12-31 23:59:58
    *time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  *date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  *time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// `zs` must come in zeroed, because zlib reads its allocator fields and takes null as the default
// allocator. After success the caller owes a deflateEnd.
Status initDeflate(z_stream& zs) {
  // Raw Deflate (negative window bits): the ZIP headers carry what a zlib wrapper would.
  int rc = deflateInit2(&zs, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return fail(Error(std::string("deflate init: ") + zError(rc)));
  return {};
}

// Feeds `data` to the stream with `flush` and hands every piece of output to `sink`.
template <class Sink>
Status deflateInto(z_stream& zs, std::string_view data, int flush, Sink&& sink) {
  const unsigned char* next = reinterpret_cast<const unsigned char*>(data.data());
  size_t left = data.size();
  unsigned char out[kReadChunk];
  // The body runs once even for empty `data`: that is how a bare Z_FINISH gets the rest of the
  // stream out.
  do {
    // avail_in is narrower than size_t, so input goes in slices of at most 1 GiB. 2.5 GiB takes
    // three rounds, and only the last one carries the caller's `flush`; finishing earlier would
    // end the stream too soon.
    const size_t take = std::min<size_t>(left, size_t{1} << 30);
    zs.next_in = const_cast<unsigned char*>(next);
    zs.avail_in = static_cast<uInt>(take);
    const int mode = take == left ? flush : Z_NO_FLUSH;
    do {
      zs.next_out = out;
      zs.avail_out = sizeof out;
      int rc = deflate(&zs, mode);
      // Z_BUF_ERROR is no failure here: it only says that there was nothing to do, as when the
      // previous round filled `out` exactly.
      if (rc == Z_STREAM_ERROR) return fail(Error("deflate: stream error"));
      const size_t have = sizeof out - zs.avail_out;
      if (have > 0) sink(std::string_view(reinterpret_cast<const char*>(out), have));
    } while (zs.avail_out == 0);
    next += take;
    left -= take;
  } while (left > 0);
  return {};
}

// Frees the stream on each way out of the function; create it only after initDeflate has
// succeeded.
struct DeflateGuard {
  z_stream& zs;
  ~DeflateGuard() { deflateEnd(&zs); }
};

}  // namespace

// The header is written before the compressed size is known, so the worst case decides.
// 4,294,000,000 bytes is below the limit, but compressBound adds more than 1,000,000 to it, and
// the entry gets ZIP64 sizes.
bool zipEntryNeedsZip64(uint64_t uncompressedSize) {
  return uncompressedSize >= kMax32 || compressBound(uncompressedSize) >= kMax32;
}

Result<PrecompressedData> precompressBytes(std::string_view data) {
  z_stream zs{};
  if (auto st = initDeflate(zs); !st) return fail(st.error());
  DeflateGuard guard{zs};
  PrecompressedData out;
  std::string bytes;
  auto sink = [&](std::string_view piece) { bytes.append(piece); };
  // The same chunks as a streamed copy, so that both give the same bytes.
  for (size_t pos = 0; pos < data.size(); pos += kReadChunk) {
    if (auto st = deflateInto(zs, data.substr(pos, kReadChunk), Z_NO_FLUSH, sink); !st) {
      return fail(st.error());
    }
  }
  // Needed for empty data too, whose stream is still 2 bytes long (03 00). The finish is a
  // separate call without input, just as in endEntry.
  if (auto st = deflateInto(zs, {}, Z_FINISH, sink); !st) return fail(st.error());
  // The CRC covers the uncompressed bytes; one pass over all of them equals the chained value that
  // writeData builds.
  out.crc32 = libdeflate_crc32(0, data.data(), data.size());
  out.uncompressedSize = data.size();
  // Must be read before `bytes` is moved away.
  out.compressedSize = bytes.size();
  out.bytes = std::move(bytes);
  return out;
}

Result<PrecompressedData> precompressFile(const std::filesystem::path& file, int spillFd,
                                          const std::filesystem::path& spillPath) {
  auto in = openRegularFile(file);
  if (!in) return fail(in.error());
  // The seek finds where this file's data will begin and also moves the write position there.
  // Bytes left by an earlier failed call are simply passed over.
  const off_t start = ::lseek(spillFd, 0, SEEK_END);
  if (start < 0) return fail(systemError("seek", spillPath.native(), errno));
  z_stream zs{};
  if (auto st = initDeflate(zs); !st) return fail(st.error());
  DeflateGuard guard{zs};

  PrecompressedData out;
  std::string pending;
  // The sink cannot return an error, so a failed write is kept here and returned after the input
  // has been read.
  Status spillStatus;
  uint64_t compressed = 0;
  auto sink = [&](std::string_view piece) {
    compressed += piece.size();
    pending.append(piece);
    if (pending.size() >= kFlushThreshold && spillStatus) {
      spillStatus = writeAll(spillFd, pending, spillPath);
      pending.clear();
    }
  };
  uint32_t crc = 0;
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(in->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", file.native(), errno));
    }
    if (n == 0) break;
    const std::string_view chunk(buf, static_cast<size_t>(n));
    crc = libdeflate_crc32(crc, buf, chunk.size());
    // The size is the count of bytes really read, not what the file system reports.
    out.uncompressedSize += chunk.size();
    if (auto st = deflateInto(zs, chunk, Z_NO_FLUSH, sink); !st) return fail(st.error());
  }
  // Finishing releases what zlib still holds back, so it has to come before the last write of
  // `pending`.
  if (auto st = deflateInto(zs, {}, Z_FINISH, sink); !st) return fail(st.error());
  if (spillStatus && !pending.empty()) spillStatus = writeAll(spillFd, pending, spillPath);
  if (!spillStatus) return fail(spillStatus.error());
  out.crc32 = static_cast<uint32_t>(crc);
  out.compressedSize = compressed;
  // The span borrows `spillFd`: whoever keeps the result must keep that file open.
  out.bytes = FileSpan{spillFd, spillPath, static_cast<uint64_t>(start), compressed};
  return out;
}

ZipWriter::ZipWriter(int fd, std::filesystem::path path, ZipForm form)
    : out_(fd, std::move(path)), form_(form) {
  // A constructor cannot return a Status, so the failure becomes the output's error and the first
  // call that adds an entry returns it.
  if (auto st = initDeflate(zs_); !st) {
    out_.setError(st.error());
  } else {
    zsReady_ = true;
  }
}

ZipWriter::~ZipWriter() {
  if (zsReady_) deflateEnd(&zs_);
}

Status ZipWriter::startRecord(const ZipEntryMeta& meta, bool zip64Sizes) {
  if (!out_.ok()) return out_.status();
  if (finished_) return fail(Error("zip writer: archive already finished"));
  // The name's length field has 2 bytes. This test comes before the open entry is closed, so a
  // refused name leaves that entry open and intact.
  if (meta.name.size() > kMax16) return fail(Error("zip: entry name too long: " + meta.name));
  // The previous entry's compressed tail and descriptor must be out before offset() is taken as
  // the start of this one.
  if (inEntry_) {
    if (auto st = endEntry(); !st) return st;
  }
  Record r;
  r.name = meta.name;
  r.flags = kFlagDataDescriptor;
  // Bit 11 promises UTF-8: a name of other bytes goes without it and is read back as stored.
  if (hasNonAscii(meta.name) && isValidUtf8(meta.name)) r.flags |= kFlagUtf8Name;
  r.localOffset = out_.offset();
  r.zip64Sizes = zip64Sizes;
  // In the package form time and attributes stay 0, so equal contents give equal headers whenever
  // they are written.
  if (form_ == ZipForm::kBundle) {
    dosDateTime(meta.mtime, &r.dosTime, &r.dosDate);
    // The field has 4 bytes: times before 1970 become 0, later ones than it can hold become
    // 0xFFFFFFFF.
    r.mtime = static_cast<uint32_t>(std::clamp<int64_t>(meta.mtime, 0, kMax32));
    const uint32_t mode = meta.mode & (S_IFMT | 07777);
    // The Unix mode fills the upper 16 bits: a regular file with 0644 gives 0x81A40000, one with
    // 0444 gives 0x81240001.
    r.externalAttrs = (mode << 16) | ((mode & S_IWUSR) ? 0 : kDosReadOnly);
  }
  current_ = std::move(r);
  inEntry_ = true;
  writeLocalHeader(current_);
  return out_.status();
}

// Depends on nothing but its arguments, so zipPackageEntryFrame can make the same bytes without a
// writer.
std::string ZipWriter::encodeLocalHeader(const Record& r, ZipForm form) {
  std::string extra;
  if (r.zip64Sizes) {
    // With a data descriptor the sizes are not known yet: zero here, real ones follow the data.
    put16(extra, kExtraZip64);
    // Two sizes of 8 bytes each.
    put16(extra, 16);
    put64(extra, 0);
    put64(extra, 0);
  }
  if (form == ZipForm::kBundle) {
    put16(extra, kExtraTimestamp);
    // One flag byte and a 4-byte time.
    put16(extra, 5);
    put8(extra, 1);  // modification time present
    put32(extra, r.mtime);
  }
  // A local header holds no offset of its own, yet an entry at 4 GiB or beyond is given version
  // 45. This is the one way in which a package header depends on its position.
  const bool zip64 = r.zip64Sizes || r.localOffset >= kMax32;
  std::string h;
  h.reserve(30 + r.name.size() + extra.size());
  put32(h, kLocalHeaderSig);
  put16(h, zip64 ? kVersionZip64 : kVersionDefault);
  put16(h, r.flags);
  put16(h, kMethodDeflate);
  put16(h, r.dosTime);
  put16(h, r.dosDate);
  // The CRC is also left to the descriptor, which flag bit 3 announces.
  put32(h, 0);
  put32(h, r.zip64Sizes ? kMax32 : 0);
  put32(h, r.zip64Sizes ? kMax32 : 0);
  put16(h, r.name.size());
  put16(h, extra.size());
  h.append(r.name);
  h.append(extra);
  return h;
}

void ZipWriter::writeLocalHeader(const Record& r) { out_.emit(encodeLocalHeader(r, form_)); }

// 16 bytes, or 24 with ZIP64 sizes. The width must match the local header, whose ZIP64 field tells
// a reader which form to expect.
std::string ZipWriter::encodeDescriptor(const Record& r) {
  std::string d;
  put32(d, kDescriptorSig);
  put32(d, r.crc);
  if (r.zip64Sizes) {
    put64(d, r.compressedSize);
    put64(d, r.uncompressedSize);
  } else {
    put32(d, r.compressedSize);
    put32(d, r.uncompressedSize);
  }
  return d;
}

void ZipWriter::writeDescriptor(const Record& r) { out_.emit(encodeDescriptor(r)); }

void ZipWriter::writeCentralRecord(const Record& r) {
  // An entry can need ZIP64 for its place alone: a small file at 5 GiB keeps 4-byte sizes and has
  // just the 8-byte offset in its extra field.
  const bool bigOffset = r.localOffset >= kMax32;
  std::string extra;
  if (r.zip64Sizes || bigOffset) {
    std::string fields;
    if (r.zip64Sizes) {
      // ZIP64 order is uncompressed, compressed, offset, the reverse of the two sizes in the fixed
      // part. Only values whose fixed field holds 0xFFFFFFFF may appear, since readers match them
      // by position.
      put64(fields, r.uncompressedSize);
      put64(fields, r.compressedSize);
    }
    if (bigOffset) put64(fields, r.localOffset);
    put16(extra, kExtraZip64);
    put16(extra, fields.size());
    extra.append(fields);
  }
  if (form_ == ZipForm::kBundle) {
    put16(extra, kExtraTimestamp);
    put16(extra, 5);
    put8(extra, 1);
    put32(extra, r.mtime);
  }
  const uint16_t version = (r.zip64Sizes || bigOffset) ? kVersionZip64 : kVersionDefault;
  // The host is the high byte: 3<<8 | 20 = 0x0314 for an ordinary bundle entry.
  const uint16_t madeBy =
      static_cast<uint16_t>((form_ == ZipForm::kBundle ? kHostUnix << 8 : 0) | version);
  std::string h;
  h.reserve(46 + r.name.size() + extra.size());
  put32(h, kCentralHeaderSig);
  put16(h, madeBy);
  put16(h, version);
  put16(h, r.flags);
  put16(h, kMethodDeflate);
  put16(h, r.dosTime);
  put16(h, r.dosDate);
  put32(h, r.crc);
  put32(h, r.zip64Sizes ? kMax32 : r.compressedSize);
  put32(h, r.zip64Sizes ? kMax32 : r.uncompressedSize);
  put16(h, r.name.size());
  put16(h, extra.size());
  put16(h, 0);  // comment length
  put16(h, 0);  // disk number
  put16(h, 0);  // internal attributes
  put32(h, r.externalAttrs);
  put32(h, bigOffset ? kMax32 : r.localOffset);
  h.append(r.name);
  h.append(extra);
  out_.emit(h);
}

Status ZipWriter::beginEntry(const ZipEntryMeta& meta, uint64_t sizeHint) {
  if (auto st = startRecord(meta, zipEntryNeedsZip64(sizeHint)); !st) return st;
  // The reset has to follow startRecord, which may still need the stream to finish the previous
  // entry. Reusing one stream saves its allocation for each entry.
  if (deflateReset(&zs_) != Z_OK) out_.setError(Error("deflate: stream error"));
  return out_.status();
}

Status ZipWriter::deflateChunk(std::string_view data, int flush) {
  // Compressed bytes are counted as they are emitted, since the descriptor needs their total.
  auto st = deflateInto(zs_, data, flush, [this](std::string_view piece) {
    current_.compressedSize += piece.size();
    out_.emit(piece);
  });
  // A broken stream cannot be continued, so the error sticks to the whole writer.
  if (!st) out_.setError(st.error());
  return out_.status();
}

Status ZipWriter::writeData(std::string_view data) {
  if (!out_.ok()) return out_.status();
  if (!inEntry_) return fail(Error("zip writer: no open entry"));
  current_.crc = libdeflate_crc32(current_.crc, data.data(), data.size());
  current_.uncompressedSize += data.size();
  return deflateChunk(data, Z_NO_FLUSH);
}

// Reads from the descriptor's current position and leaves the entry open, also after a read error;
// the caller still has to end it.
Status ZipWriter::copyFromFd(int fd, const std::filesystem::path& path) {
  char buf[kReadChunk];
  for (;;) {
    if (!out_.ok()) return out_.status();
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", path.native(), errno));
    }
    if (n == 0) return {};
    if (auto st = writeData(std::string_view(buf, static_cast<size_t>(n))); !st) return st;
  }
}

Status ZipWriter::endEntry() {
  // Having no open entry is not an error, so a second call changes nothing.
  if (!inEntry_) return out_.status();
  // Cleared before the steps that can fail, so that a later startRecord or finish does not try to
  // end the same entry again.
  inEntry_ = false;
  if (!out_.ok()) return out_.status();
  if (auto st = deflateChunk({}, Z_FINISH); !st) return st;
  if (!current_.zip64Sizes &&
      (current_.compressedSize >= kMax32 || current_.uncompressedSize >= kMax32)) {
    // Only a file that grew while it was read gets here; its descriptor cannot be written.
    out_.setError(Error("zip: entry " + current_.name + " grew beyond its announced size"));
    return out_.status();
  }
  writeDescriptor(current_);
  // The record is listed only after its descriptor was emitted; an entry given up above never
  // reaches the central directory.
  records_.push_back(std::move(current_));
  return out_.status();
}

Status ZipWriter::addEntryFromBytes(const ZipEntryMeta& meta, std::string_view data) {
  if (auto st = beginEntry(meta, data.size()); !st) return st;
  // The same steps as precompressBytes takes, so that both give the same compressed bytes.
  for (size_t pos = 0; pos < data.size(); pos += kReadChunk) {
    if (auto st = writeData(data.substr(pos, kReadChunk)); !st) return st;
  }
  return endEntry();
}

Status ZipWriter::addEntryFromFile(const ZipEntryMeta& meta, const std::filesystem::path& file) {
  if (!out_.ok()) return out_.status();
  auto fd = openRegularFile(file);
  if (!fd) return fail(fd.error());
  struct stat st {};
  // Asks the open descriptor, not the path, so the size belongs to the very file that is read
  // below.
  if (::fstat(fd->get(), &st) != 0) return fail(systemError("stat", file.native(), errno));
  if (auto begun = beginEntry(meta, static_cast<uint64_t>(st.st_size)); !begun) return begun;
  Status copied = copyFromFd(fd->get(), file);
  // Ended even after a failed read, so that the archive stays well formed; the read error is then
  // returned first.
  Status ended = endEntry();
  if (!copied) return copied;
  return ended;
}

Status ZipWriter::addPrecompressed(const ZipEntryMeta& meta, const PrecompressedData& data) {
  // The first test is the one beginEntry makes, which keeps the header equal to that of a streamed
  // entry.
  const bool zip64 = zipEntryNeedsZip64(data.uncompressedSize) || data.compressedSize >= kMax32;
  if (auto st = startRecord(meta, zip64); !st) return st;
  inEntry_ = false;  // the data is complete as it is: nothing to deflate
  current_.crc = data.crc32;
  current_.uncompressedSize = data.uncompressedSize;
  Status source;
  if (const auto* bytes = std::get_if<std::string>(&data.bytes)) {
    out_.emit(*bytes);
    current_.compressedSize = bytes->size();
  } else {
    const FileSpan& span = std::get<FileSpan>(data.bytes);
    CopyOutcome copy =
        out_.copyFrom(span.fd, static_cast<int64_t>(span.offset), span.length, span.path);
    // Records what was really copied: if 300 of 500 bytes arrive, the descriptor must say 300 for
    // the next entry to be found where it starts.
    current_.compressedSize = copy.copied;
    if (copy.readError) {
      source = fail(*copy.readError);
    } else if (copy.copied < span.length) {
      source = fail(Error("read " + span.path.native() + ": unexpected end of file"));
    }
  }
  if (!out_.ok()) return out_.status();
  // A short copy keeps the archive's structure intact; only this entry's data is cut.
  writeDescriptor(current_);
  // Listed even when the source failed, because its header and descriptor are already in the
  // archive.
  records_.push_back(std::move(current_));
  if (!source) return source;
  return out_.status();
}

ZipPackageEntryFrame zipPackageEntryFrame(const std::string& name, uint32_t crc32,
                                          uint64_t compressedSize, uint64_t uncompressedSize) {
  ZipWriter::Record r;
  r.name = name;
  r.flags = kFlagDataDescriptor;
  // Must stay the same rule as in startRecord, or a laid out entry and a replaced one would carry
  // different flags for the same name.
  if (hasNonAscii(name) && isValidUtf8(name)) r.flags |= kFlagUtf8Name;
  // localOffset stays 0 in this record, so the header comes out as for an entry below 4 GiB;
  // addLaidOut replaces it where that does not hold.
  r.zip64Sizes = zipEntryNeedsZip64(uncompressedSize) || compressedSize >= kMax32;
  r.crc = crc32;
  r.compressedSize = compressedSize;
  r.uncompressedSize = uncompressedSize;
  ZipPackageEntryFrame frame;
  frame.header = ZipWriter::encodeLocalHeader(r, ZipForm::kPackage);
  frame.descriptor = ZipWriter::encodeDescriptor(r);
  frame.flags = r.flags;
  frame.zip64Sizes = r.zip64Sizes;
  return frame;
}

Status ZipWriter::addLaidOut(const ZipLaidOutEntry& entry) {
  if (!out_.ok()) return out_.status();
  if (finished_) return fail(Error("zip writer: archive already finished"));
  // Laid out headers carry no time field, so they fit the package form alone. The first piece must
  // hold the whole header, because that is the part that may be replaced.
  if (form_ != ZipForm::kPackage || entry.pieces.empty() ||
      entry.pieces.front().length < entry.headerLength) {
    return fail(Error("zip writer: laid out entry does not fit this archive"));
  }
  if (inEntry_) {
    if (auto st = endEntry(); !st) return st;
  }
  Record r;
  r.name = entry.name;
  r.flags = entry.flags;
  r.crc = entry.crc32;
  r.compressedSize = entry.compressedSize;
  r.uncompressedSize = entry.uncompressedSize;
  r.zip64Sizes = entry.zip64Sizes;
  r.localOffset = out_.offset();
  uint64_t skip = 0;
  // With ZIP64 sizes the header already says version 45 and can be copied at any offset.
  if (!r.zip64Sizes && r.localOffset >= kMax32) {
    // Past 4 GiB the header says version 45: this one is written anew, the rest copied.
    out_.emit(encodeLocalHeader(r, form_));
    skip = entry.headerLength;
  }
  for (const FileSpan& piece : entry.pieces) {
    // Drops the old header from the front. With a 40-byte header, a single piece of 556 bytes is
    // copied from its byte 40 on, 516 bytes long; pieces of 40, 500 and 16 shrink to 0, 500 and
    // 16.
    const uint64_t from = std::min(skip, piece.length);
    skip -= from;
    out_.copyLater(piece.fd, piece.offset + from, piece.length - from, piece.path);
  }
  records_.push_back(std::move(r));
  return out_.status();
}

Status ZipWriter::finish() {
  // A second call writes nothing and returns the same status.
  if (finished_) return out_.status();
  // The result can be ignored: what endEntry returns is the output's own status, tested just
  // below.
  if (inEntry_) (void)endEntry();
  finished_ = true;
  if (!out_.ok()) return out_.status();
  const uint64_t cdOffset = out_.offset();
  for (const Record& r : records_) writeCentralRecord(r);
  // Measured before the end records are added, which are not part of the directory.
  const uint64_t cdSize = out_.offset() - cdOffset;
  const uint64_t count = records_.size();
  std::string end;
  // 65,534 entries still fit the plain end record; 65,535 is the mark itself and brings in the
  // ZIP64 records.
  if (count >= kMax16 || cdSize >= kMax32 || cdOffset >= kMax32) {
    const uint64_t zip64EndOffset = out_.offset();
    const uint16_t madeBy =
        static_cast<uint16_t>((form_ == ZipForm::kBundle ? kHostUnix << 8 : 0) | kVersionZip64);
    put32(end, kZip64EndSig);
    put64(end, 44);  // size of the rest of this record
    put16(end, madeBy);
    put16(end, kVersionZip64);
    put32(end, 0);  // this disk
    put32(end, 0);  // disk with the central directory
    // Entries on this disk, then entries in all; the archive has a single disk, so they are equal.
    put64(end, count);
    put64(end, count);
    put64(end, cdSize);
    put64(end, cdOffset);
    put32(end, kZip64LocatorSig);
    put32(end, 0);
    // Readers search from the end of the file, so the locator tells them where the ZIP64 end
    // record begins.
    put64(end, zip64EndOffset);
    put32(end, 1);  // total disks
  }
  put32(end, kEndSig);
  put16(end, 0);
  put16(end, 0);
  // Values too large are cut to the mark, which sends the reader to the ZIP64 record: 70,000
  // entries are written as 65,535.
  put16(end, std::min(count, kMax16));
  put16(end, std::min(count, kMax16));
  put32(end, std::min(cdSize, kMax32));
  put32(end, std::min(cdOffset, kMax32));
  put16(end, 0);  // comment length
  out_.emit(end);
  // Output still held back can fail here, so the status is read only afterwards.
  out_.flush();
  return out_.status();
}

}  // namespace wex
