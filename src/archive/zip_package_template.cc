#include "archive/zip_package_template.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "archive/archive_io.h"
#include "archive/walk.h"
#include "base/temp_dir.h"

namespace wex {
namespace {

// Data below this size is copied into the template file, so that neighbouring entries make one
// range; larger data is copied into each package from where it lies.
constexpr uint64_t kInlineData = uint64_t{1} << 20;

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kFlagEncrypted = 0x0001;

uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t get64(const unsigned char* p) {
  return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

bool readAt(int fd, uint64_t offset, void* buf, size_t length) {
  auto* out = static_cast<char*>(buf);
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Where a source entry's compressed data lies, as the central directory and the local header
// say. Only what carrying needs; anything unexpected leaves the entry to be compressed anew.
struct SourceData {
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t dataOffset = 0;
};

// The central directory of the ZIP `fd` (of `size` bytes), in order; nullopt when it cannot be
// read plainly (then nothing is carried).
std::optional<std::vector<SourceData>> readCentralDirectory(int fd, uint64_t size) {
  const uint64_t tail = std::min<uint64_t>(size, 22 + 65535);
  std::vector<unsigned char> buf(tail);
  if (tail < 22 || !readAt(fd, size - tail, buf.data(), tail)) return std::nullopt;
  // The last end record whose comment reaches exactly to the end of the file.
  std::optional<uint64_t> endPos;
  for (uint64_t i = tail - 22 + 1; i-- > 0;) {
    if (get32(&buf[i]) == kEndSig && i + 22 + get16(&buf[i + 20]) == tail) {
      endPos = i;
      break;
    }
  }
  if (!endPos) return std::nullopt;
  const unsigned char* end = &buf[*endPos];
  uint64_t count = get16(end + 10);
  uint64_t cdSize = get32(end + 12);
  uint64_t cdOffset = get32(end + 16);
  if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) {
    const uint64_t endAbs = size - tail + *endPos;
    unsigned char locator[20];
    unsigned char end64[56];
    if (endAbs < 20 || !readAt(fd, endAbs - 20, locator, sizeof locator) ||
        get32(locator) != kZip64LocatorSig ||
        !readAt(fd, get64(locator + 8), end64, sizeof end64) || get32(end64) != kZip64EndSig) {
      return std::nullopt;
    }
    count = get64(end64 + 32);
    cdSize = get64(end64 + 40);
    cdOffset = get64(end64 + 48);
  }
  if (cdOffset > size || cdSize > size - cdOffset || cdSize > (uint64_t{1} << 31)) {
    return std::nullopt;
  }
  std::vector<unsigned char> cd(cdSize);
  if (!readAt(fd, cdOffset, cd.data(), cd.size())) return std::nullopt;
  std::vector<SourceData> entries;
  uint64_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (pos + 46 > cd.size() || get32(&cd[pos]) != kCentralSig) return std::nullopt;
    const unsigned char* h = &cd[pos];
    SourceData e;
    e.flags = get16(h + 8);
    e.method = get16(h + 10);
    e.crc32 = get32(h + 16);
    e.compressedSize = get32(h + 20);
    e.uncompressedSize = get32(h + 24);
    const uint16_t nameLen = get16(h + 28);
    const uint16_t extraLen = get16(h + 30);
    const uint16_t commentLen = get16(h + 32);
    uint64_t localOffset = get32(h + 42);
    if (pos + 46 + nameLen + extraLen + commentLen > cd.size()) return std::nullopt;
    // ZIP64 values, in their fixed order, for the fields that hold all ones.
    const unsigned char* x = h + 46 + nameLen;
    const unsigned char* xEnd = x + extraLen;
    while (x + 4 <= xEnd) {
      const uint16_t id = get16(x);
      const uint16_t len = get16(x + 2);
      if (x + 4 + len > xEnd) break;
      if (id == 0x0001) {
        const unsigned char* v = x + 4;
        const unsigned char* vEnd = v + len;
        auto take = [&](uint64_t& field, uint64_t allOnes) {
          if (field != allOnes) return true;
          if (v + 8 > vEnd) return false;
          field = get64(v);
          v += 8;
          return true;
        };
        if (!take(e.uncompressedSize, 0xFFFFFFFF) || !take(e.compressedSize, 0xFFFFFFFF) ||
            !take(localOffset, 0xFFFFFFFF)) {
          return std::nullopt;
        }
      }
      x += 4 + len;
    }
    unsigned char local[30];
    if (!readAt(fd, localOffset, local, sizeof local) || get32(local) != kLocalSig) {
      return std::nullopt;
    }
    e.dataOffset = localOffset + 30 + get16(local + 26) + get16(local + 28);
    if (e.dataOffset > size || e.compressedSize > size - e.dataOffset) return std::nullopt;
    entries.push_back(e);
    pos += 46 + nameLen + extraLen + commentLen;
  }
  return entries;
}

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};

// For every path that `unzip` of `package` into `dest` leaves a file at, relative to `dest`:
// the deflated data of the entry that wrote it last, when that data can be carried as it is.
std::map<std::string, SourceData> carriableEntries(const std::filesystem::path& package,
                                                   const std::filesystem::path& dest, int fd,
                                                   uint64_t size) {
  std::map<std::string, SourceData> out;
  auto directory = readCentralDirectory(fd, size);
  if (!directory) return out;
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(package.c_str(), ZIP_RDONLY, &error));
  if (!archive) return out;
  const zip_int64_t n = zip_get_num_entries(archive.get(), 0);
  if (n < 0 || static_cast<uint64_t>(n) != directory->size()) return out;
  const std::string base = cleanPath(dest.native());
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // The names and facts unzip goes by, from the same reader; the entry is carried only when
    // they agree with the central directory read here.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &st) != 0 ||
        (st.valid & ZIP_STAT_NAME) == 0) {
      return {};
    }
    const std::string name = st.name;
    const EntryTarget target = resolveEntryPath(base, name);
    if (target.escapes || target.isDest) continue;
    zip_uint8_t host = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &host, &attrs) != 0) {
      host = ZIP_OPSYS_DOS;
      attrs = 0;
    }
    if (zipEntryIsDirectory(name, host, attrs)) continue;
    const std::string rel = base == "."   ? target.path
                            : base == "/" ? target.path.substr(1)
                                          : target.path.substr(base.size() + 1);
    const SourceData& e = (*directory)[index];
    const bool agrees = (st.valid & ZIP_STAT_COMP_METHOD) && (st.valid & ZIP_STAT_CRC) &&
                        (st.valid & ZIP_STAT_SIZE) && (st.valid & ZIP_STAT_COMP_SIZE) &&
                        st.comp_method == e.method && st.crc == e.crc32 &&
                        st.size == e.uncompressedSize && st.comp_size == e.compressedSize;
    if (agrees && e.method == kMethodDeflate && (e.flags & kFlagEncrypted) == 0) {
      out.insert_or_assign(rel, e);
    } else {
      out.erase(rel);  // a later entry of this path replaced the file
    }
  }
  return out;
}

// One regular file of the folder, in walk order, and where its compressed data comes from.
struct FileToLayOut {
  std::string relPath;
  std::filesystem::path path;
  uint64_t size = 0;
  std::optional<SourceData> carried;
  std::optional<PrecompressedData> compressed;  // the deflated data of a file not carried
  Status status;
};

// Deflates the files that are not carried, the largest first, on every core; each thread
// appends to a spill file of its own.
Status compressAll(std::vector<FileToLayOut>& files, std::vector<UniqueFd>& spills) {
  std::vector<FileToLayOut*> jobs;
  for (auto& f : files) {
    if (!f.carried) jobs.push_back(&f);
  }
  if (jobs.empty()) return {};
  std::sort(jobs.begin(), jobs.end(),
            [](const FileToLayOut* a, const FileToLayOut* b) { return a->size > b->size; });
  const size_t threads =
      std::min<size_t>(jobs.size(), std::max(1u, std::thread::hardware_concurrency()));
  const std::filesystem::path spillPath = systemTempDir() / "wex-spill";
  std::vector<int> spillFds;
  for (size_t t = 0; t < threads; ++t) {
    auto fd = openAnonymousFile(systemTempDir());
    if (!fd) return fail(fd.error());
    spillFds.push_back(fd->get());
    spills.push_back(std::move(*fd));
  }
  std::atomic<size_t> next{0};
  auto work = [&](int spillFd) {
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      auto data = precompressFile(jobs[i]->path, spillFd, spillPath);
      if (data) {
        jobs[i]->compressed = std::move(*data);
      } else {
        jobs[i]->status = fail(data.error());
      }
    }
  };
  std::vector<std::thread> workers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(work, spillFds[t]);
    } catch (const std::system_error&) {
      break;  // fewer threads: the caller's thread still does all that is left
    }
  }
  work(spillFds[0]);
  for (auto& w : workers) w.join();
  for (const FileToLayOut* job : jobs) {
    if (!job->status) return job->status;
  }
  return {};
}

}  // namespace

Result<ZipPackageTemplate> ZipPackageTemplate::build(const std::filesystem::path& extractDir,
                                                     const std::filesystem::path& sourcePackage) {
  ZipPackageTemplate t;
  auto source = openRegularFile(sourcePackage);
  if (!source) return fail(source.error());
  struct stat sourceStat {};
  if (::fstat(source->get(), &sourceStat) != 0) {
    return fail(systemError("stat", sourcePackage.native(), errno));
  }
  const int sourceFd = source->get();
  const auto carriable = carriableEntries(sourcePackage, extractDir, sourceFd,
                                          static_cast<uint64_t>(sourceStat.st_size));

  std::vector<FileToLayOut> files;
  Status walked = walkTree(extractDir, [&](const TreeEntry& e) -> Status {
    if (!S_ISREG(e.st.st_mode)) return {};
    FileToLayOut f{e.relPath,    e.path,       static_cast<uint64_t>(e.st.st_size),
                   std::nullopt, std::nullopt, {}};
    // The extracted file is the entry's data only when the sizes agree as well.
    if (auto it = carriable.find(e.relPath);
        it != carriable.end() && it->second.uncompressedSize == f.size) {
      f.carried = it->second;
    }
    t.folderBytes_ += f.size;
    files.push_back(std::move(f));
    return {};
  });
  if (!walked) return fail(walked.error());
  t.files_.push_back(std::move(*source));
  if (auto st = compressAll(files, t.files_); !st) return fail(st.error());

  auto templateFd = openAnonymousFile(systemTempDir());
  if (!templateFd) return fail(templateFd.error());
  const std::filesystem::path templatePath = systemTempDir() / "wex-template";
  const int tfd = templateFd->get();
  t.files_.push_back(std::move(*templateFd));
  ArchiveOutput layout(tfd, templatePath);
  t.entries_.reserve(files.size());
  for (const FileToLayOut& f : files) {
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    FileSpan data;
    if (f.carried) {
      crc = f.carried->crc32;
      compressedSize = f.carried->compressedSize;
      data = FileSpan{sourceFd, sourcePackage, f.carried->dataOffset, compressedSize};
      ++t.carried_;
    } else {
      crc = f.compressed->crc32;
      compressedSize = f.compressed->compressedSize;
      data = std::get<FileSpan>(f.compressed->bytes);
    }
    const ZipPackageEntryFrame frame = zipPackageEntryFrame(f.relPath, crc, compressedSize, f.size);
    ZipLaidOutEntry entry;
    entry.name = f.relPath;
    entry.flags = frame.flags;
    entry.crc32 = crc;
    entry.compressedSize = compressedSize;
    entry.uncompressedSize = f.size;
    entry.zip64Sizes = frame.zip64Sizes;
    entry.headerLength = frame.header.size();
    const uint64_t start = layout.offset();
    layout.emit(frame.header);
    if (compressedSize < kInlineData) {
      CopyOutcome copy =
          layout.copyFrom(data.fd, static_cast<int64_t>(data.offset), data.length, data.path);
      if (copy.readError) return fail(*copy.readError);
      if (copy.copied < data.length) {
        return fail(Error("read " + data.path.native() + ": unexpected end of file"));
      }
      layout.emit(frame.descriptor);
      entry.pieces.push_back(FileSpan{tfd, templatePath, start, layout.offset() - start});
    } else {
      entry.pieces.push_back(FileSpan{tfd, templatePath, start, frame.header.size()});
      entry.pieces.push_back(data);
      const uint64_t descriptorAt = layout.offset();
      layout.emit(frame.descriptor);
      entry.pieces.push_back(FileSpan{tfd, templatePath, descriptorAt, frame.descriptor.size()});
    }
    if (!layout.ok()) return fail(layout.status().error());
    t.entries_.push_back(std::move(entry));
  }
  layout.flush();
  if (!layout.ok()) return fail(layout.status().error());
  return t;
}

Status ZipPackageTemplate::createWex(const std::filesystem::path& dest,
                                     const ModifiedFiles& modifiedFiles) const {
  auto out = createFile(dest, 0666);
  if (!out) return fail(out.error());
  ZipWriter zip(out->get(), dest, ZipForm::kPackage);
  Status written;
  for (const ZipLaidOutEntry& entry : entries_) {
    if (auto it = modifiedFiles.find(entry.name); it != modifiedFiles.end()) {
      written = zip.addEntryFromBytes(ZipEntryMeta{entry.name}, it->second);
    } else {
      written = zip.addLaidOut(entry);
    }
    if (!written) break;
  }
  Status finished = zip.finish();
  Status closed = out->close();
  if (!written) return written;
  if (!finished) return finished;
  return closed;
}

}  // namespace wex
