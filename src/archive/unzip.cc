// unzip: version 1 packages, read with libzip.
#include <sys/stat.h>
#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "archive/archive_io.h"
#include "archive/extract_bounds.h"
#include "archive/package_archive.h"
#include "archive/placeholder_files.h"
#include "archive/zip_check.h"
#include "archive/zip_layout.h"
#include "base/log.h"

namespace wex {
namespace {

constexpr size_t kCopyChunk = 64 * 1024;

// libzip's text for an error; a system error keeps its errno, a missing file gets ENOENT.
Error zipError(zip_error_t* error) {
  std::string message = zip_error_strerror(error);
  int sysErrno = 0;
  if (zip_error_system_type(error) == ZIP_ET_SYS) {
    sysErrno = zip_error_code_system(error);
  } else if (zip_error_code_zip(error) == ZIP_ER_NOENT) {
    sysErrno = ENOENT;
  }
  return Error(std::move(message), sysErrno);
}

Error zipCodeError(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  Error e = zipError(&error);
  zip_error_fini(&error);
  return e;
}

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;

// `src` opened read-only by libzip. Errors: libzip's ("Not a zip archive", ...).
Result<ArchivePtr> openArchive(const std::filesystem::path& src) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_file_create(src.c_str(), 0, -1, &error);
  zip_t* raw = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (raw == nullptr && source != nullptr) zip_source_free(source);
  Error e = raw == nullptr ? zipError(&error) : Error();
  zip_error_fini(&error);
  if (raw == nullptr) return fail(std::move(e));
  return ArchivePtr(raw);
}

bool isDosFamily(uint8_t host) {
  // NTFS is 10 in the application note; 11 is what some writers put for it.
  return host == ZIP_OPSYS_DOS || host == ZIP_OPSYS_WINDOWS_NTFS || host == ZIP_OPSYS_MVS ||
         host == ZIP_OPSYS_VFAT;
}

bool isUnixFamily(uint8_t host) { return host == ZIP_OPSYS_UNIX || host == ZIP_OPSYS_OS_X; }

constexpr uint32_t kDosReadOnly = 0x01;
constexpr uint32_t kDosDirectory = 0x10;

// Permission bits for an extracted file: the recorded Unix bits (without set-id and sticky bits)
// for Unix and macOS; 0666, or 0444 when read-only, for the MS-DOS family; 0666 when nothing is
// recorded (other hosts, or Unix attributes without permission bits, which would make an
// unreadable file).
mode_t fileMode(uint8_t host, uint32_t attrs) {
  if (isUnixFamily(host) && ((attrs >> 16) & 0777) != 0) return (attrs >> 16) & 0777;
  if (isDosFamily(host) && (attrs & kDosReadOnly) != 0) return 0444;
  return 0666;
}

// The attributes mark a directory only where they have a meaning: the Unix file type, or the
// MS-DOS directory bit. For any other host the entry is a file unless its name ends in "/".
bool attrsMarkDirectory(uint8_t host, uint32_t attrs) {
  if (isUnixFamily(host)) return S_ISDIR(attrs >> 16);
  if (isDosFamily(host)) return (attrs & kDosDirectory) != 0;
  return false;
}

// Copies the entry's data to `out` (or only reads it when `out` is -1); the CRC-32 is checked
// when the data ends. The data may not run beyond the entry's declared size nor the package's
// limit, and may not end before it.
Result<uint64_t> copyEntry(zip_file_t* zf, int out, const std::string& path,
                           const std::string& name, uint64_t declared, UnpackCounter& counter) {
  char buf[kCopyChunk];
  uint64_t written = 0;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n < 0) return fail(zipError(zip_file_get_error(zf)));
    if (n == 0) break;
    if (auto st = counter.add(name, declared, written, static_cast<uint64_t>(n)); !st) {
      return fail(st.error());
    }
    if (out >= 0) {
      if (auto st = writeAll(out, std::string_view(buf, static_cast<size_t>(n)), path); !st) {
        return fail(st.error());
      }
    }
    written += static_cast<uint64_t>(n);
  }
  if (written != declared) {
    return fail(fmt::format("entry {} ends before its declared {} bytes", name, declared));
  }
  return written;
}

// One entry as libzip lists it, read once before anything is written.
struct EntryInfo {
  std::string name;  // as stored (libzip turns a NUL inside a name into a space)
  zip_stat_t st;
  uint8_t host = ZIP_OPSYS_DOS;
  uint32_t attrs = 0;
  bool isDirectory = false;
  uint64_t size() const { return (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0; }
};

Result<std::vector<EntryInfo>> listEntries(zip_t* za, zip_int64_t n) {
  std::vector<EntryInfo> entries(static_cast<size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    EntryInfo& e = entries[static_cast<size_t>(i)];
    zip_stat_init(&e.st);
    if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &e.st) != 0 ||
        (e.st.valid & ZIP_STAT_NAME) == 0) {
      return fail(zipError(zip_get_error(za)));
    }
    e.name = e.st.name;
    e.st.name = nullptr;  // libzip's buffer lives only as long as the archive
    zip_uint8_t host = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(za, index, 0, &host, &attrs) == 0) {
      e.host = host;
      e.attrs = attrs;
    }
    e.isDirectory = e.name.ends_with('/') || attrsMarkDirectory(e.host, e.attrs);
  }
  return entries;
}

// How the extraction writes a file entry.
enum class Handling {
  kLibzip,       // read and written through libzip
  kWrite,        // deflated, carried: inflated here, written
  kPlaceholder,  // deflated, carried: inflated here to check it, its file only sized
};

// True when the central-directory record read here says what libzip says of the entry, for a
// deflated, unencrypted entry: then the data at the record's offset is the entry's.
bool carriable(const EntryInfo& e, const ZipDirectoryEntry& raw) {
  constexpr zip_uint64_t kNeeded =
      ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE;
  return (e.st.valid & kNeeded) == kNeeded && e.st.comp_method == ZIP_CM_DEFLATE &&
         raw.method == ZIP_CM_DEFLATE && (raw.flags & 0x0001) == 0 && e.st.crc == raw.crc32 &&
         e.st.size == raw.uncompressedSize && e.st.comp_size == raw.compressedSize;
}

// True when the file begins with a ZIP signature (a local header, or the end record of an empty
// archive).
bool startsLikeZip(const std::filesystem::path& src) {
  auto fd = openForRead(src);
  if (!fd) return false;
  char sig[4];
  return ::pread(fd->get(), sig, sizeof sig, 0) == 4 &&
         (std::memcmp(sig, "PK\x03\x04", 4) == 0 || std::memcmp(sig, "PK\x05\x06", 4) == 0);
}

size_t checkThreads() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4); }

// One extraction. Entries are handled in order on the calling thread, except the check of
// placeholder entries, which runs on the check pool. The log lines of every entry after one
// whose check is still running wait until it has passed, so the log reads as if the entries
// were extracted one after the other, and the first failing entry is the one reported.
class Extraction {
 public:
  Extraction(zip_t* archive, int packageFd, const std::filesystem::path& dest,
             const ExtractLimits& limits, const UnzipOptions& options)
      : archive_(archive),
        fd_(packageFd),
        dest_(dest),
        base_(cleanPath(dest.native())),
        options_(options),
        counter_(limits.maxUnpackedBytes),
        placeholders_(options.placeholders, base_),
        pool_(packageFd, checkThreads()) {}

  // Reads the archive's layout and decides how each entry is written; then the bounds.
  Status plan(zip_int64_t n, const ExtractLimits& limits) {
    auto entries = listEntries(archive_, n);
    if (!entries) return fail(entries.error());
    entries_ = std::move(*entries);
    std::vector<ZipEntryName> names;
    names.reserve(entries_.size());
    for (const EntryInfo& e : entries_) {
      names.push_back({e.name, (e.st.valid & ZIP_STAT_COMP_SIZE) != 0 ? e.st.comp_size : 0});
    }
    auto layout = checkZipLayout(fd_, names);
    if (!layout) return fail(layout.error());
    layout_ = std::move(*layout);
    handling_.assign(entries_.size(), Handling::kLibzip);
    uint64_t declared = 0;
    uint64_t onDisk = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const EntryInfo& e = entries_[i];
      if (e.isDirectory) continue;
      if (options_.carryDeflated && carriable(e, layout_[i])) {
        const EntryTarget target = resolveEntryPath(base_, e.name);
        if (!target.escapes && !target.isDest) {
          handling_[i] = options_.writtenInFull.contains(relativeTo(base_, target.path))
                             ? Handling::kWrite
                             : Handling::kPlaceholder;
        }
      }
      const uint64_t size = e.size();
      if (size > UINT64_MAX - declared) return fail("declared sizes overflow");
      declared += size;
      const uint64_t room = diskBytes(handling_[i] == Handling::kPlaceholder ? 0 : size);
      onDisk += std::min(room, UINT64_MAX - onDisk);
    }
    return checkDeclaredSize(limits, declared, onDisk, dest_);
  }

  Status run() {
    const auto n = static_cast<zip_int64_t>(entries_.size());
    for (zip_int64_t i = 0; i < n; ++i) {
      slots_.push_back({});
      Status st = extractEntry(static_cast<size_t>(i), n);
      if (!st) {
        // An entry before this one that fails its check is the one to report.
        if (Status earlier = drain(true); !earlier) return earlier;
        return st;
      }
      if (Status earlier = drain(false); !earlier) return earlier;
    }
    return drain(true);
  }

  ZipCarriedEntries takeCarried() {
    for (auto& [rel, st] : placeholders_.takeKept()) carried_[rel].absent = st;
    return std::move(carried_);
  }

 private:
  // The log lines of one entry that wait for an earlier entry's check; `check` for a placeholder
  // whose own check runs.
  struct Slot {
    std::vector<std::string> lines;
    size_t index = 0;
    std::optional<std::future<bool>> check;
  };

  template <typename... Args>
  void log(fmt::format_string<Args...> format, Args&&... args) {
    std::string line = fmt::format(format, std::forward<Args>(args)...);
    if (slots_.size() <= 1) {
      logLine(line);  // nothing waits before this entry
    } else {
      slots_.back().lines.push_back(std::move(line));
    }
  }

  // Writes out the log lines of the entries whose checks are done, in order, and stops at the
  // first that failed; with `wait`, waits for every check.
  Status drain(bool wait) {
    while (!slots_.empty()) {
      Slot& slot = slots_.front();
      if (slot.check) {
        if (!wait && slot.check->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          return {};
        }
        const bool ok = slot.check->get();
        for (const std::string& line : slot.lines) logLine(line);
        slot.lines.clear();
        const EntryInfo& e = entries_[slot.index];
        Result<uint64_t> done = ok ? countChecked(e) : checkWithLibzip(slot.index);
        if (!done) {
          logf("[unzip] 复制文件内容失败: {}", done.error().message());
          slots_.clear();
          return fail(done.error());
        }
        logf("[unzip] [{}/{}] 写入完成: {} bytes", slot.index + 1, entries_.size(), *done);
      } else {
        for (const std::string& line : slot.lines) logLine(line);
      }
      slots_.pop_front();
    }
    return {};
  }

  // The bytes of an entry checked here (never more than it declares) against the package's limit.
  Result<uint64_t> countChecked(const EntryInfo& e) {
    if (auto st = counter_.add(e.name, e.size(), 0, e.size()); !st) return fail(st.error());
    return e.size();
  }

  // A placeholder whose data did not check out here: libzip reads it and gives its reason. Should
  // it read the data without fault, the file gets them, unless a later entry has taken its path.
  Result<uint64_t> checkWithLibzip(size_t index) {
    const EntryInfo& e = entries_[index];
    const EntryTarget target = resolveEntryPath(base_, e.name);
    const std::string rel = relativeTo(base_, target.path);
    const bool owns = owner_[rel] == index;
    UniqueFd out;
    if (owns) {
      if (auto st = placeholders_.materialize(target.path); !st) return fail(st.error());
      auto created = createOutputFile(target.path, fileMode(e.host, e.attrs));
      if (!created) return fail(created.error());
      out = std::move(*created);
      carried_.erase(rel);
    }
    std::unique_ptr<zip_file_t, EntryCloser> entry(
        zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0));
    if (!entry) return fail(zipError(zip_get_error(archive_)));
    auto written =
        copyEntry(entry.get(), owns ? out.get() : -1, target.path, e.name, e.size(), counter_);
    const int entryClosed = zip_fclose(entry.release());
    if (!written) return written;
    if (entryClosed != 0) return fail(zipCodeError(entryClosed));
    if (owns) {
      if (auto st = out.close(); !st) return fail(st.error());
    }
    return written;
  }

  Status extractEntry(size_t index, zip_int64_t n) {
    const zip_int64_t num = static_cast<zip_int64_t>(index) + 1;
    const EntryInfo& e = entries_[index];
    const EntryTarget target = resolveEntryPath(dest_.native(), e.name);
    if (target.escapes) {
      log("[unzip] 检测到非法文件路径: {}", target.path);
      return fail(illegalPathError(target.path));
    }
    if (target.isDest) return {};  // "./": the destination itself, which exists
    const std::string& fpath = target.path;
    if (Status st = placeholders_.materialize(fpath); !st) {
      log("[unzip] 创建输出文件失败: {}", st.error().message());
      return st;
    }
    if (e.isDirectory) {
      log("[unzip] [{}/{}] 创建目录: {}", num, n, fpath);
      (void)makeDirectories(fpath, 0777);
      return {};
    }

    const uint64_t size = e.size();
    log("[unzip] [{}/{}] 解压文件: {} (size={})", num, n, e.name, size);
    const std::string parent = joinPath(fpath, "..");
    if (auto made = makeDirectories(parent, 0777); !made) {
      log("[unzip] 创建父目录失败: {}", made.error().message());
      return made;
    }
    // A placeholder's file is made (or kept in memory) by placeholders_.
    const bool placeholder = handling_[index] == Handling::kPlaceholder;
    bool openFailed = false;
    if (placeholder) {
      if (Status made = placeholders_.make(fpath, fileMode(e.host, e.attrs), size, &openFailed);
          !made) {
        if (openFailed) {
          log("[unzip] 创建输出文件失败: {}", made.error().message());
        } else {
          log("[unzip] 复制文件内容失败: {}", made.error().message());
        }
        return made;
      }
    }
    // A symbolic link stored in the archive becomes a regular file holding the link's target.
    auto out = placeholder ? Result<UniqueFd>(UniqueFd())
                           : createOutputFile(fpath, fileMode(e.host, e.attrs));
    if (!out) {
      log("[unzip] 创建输出文件失败: {}", out.error().message());
      return fail(out.error());
    }
    if ((e.st.valid & ZIP_STAT_COMP_METHOD) != 0 && e.st.comp_method != ZIP_CM_STORE &&
        e.st.comp_method != ZIP_CM_DEFLATE) {
      Error err = zipCodeError(ZIP_ER_COMPNOTSUPP);
      log("[unzip] 打开 ZIP 内文件失败: {}", err.message());
      return fail(err);
    }

    std::string rel;
    if (options_.carryDeflated) {
      rel = relativeTo(base_, fpath);
      owner_[rel] = index;
      carried_.erase(rel);
    }
    const ZipDirectoryEntry& raw = layout_[index];
    const ZipCarriedData data{raw.crc32,
                              raw.compressedSize,
                              raw.uncompressedSize,
                              raw.dataOffset,
                              handling_[index] == Handling::kPlaceholder,
                              std::nullopt};
    Status copied;
    uint64_t written = 0;
    switch (handling_[index]) {
      case Handling::kPlaceholder:
        carried_[rel] = data;
        slots_.back().index = index;
        slots_.back().check = pool_.submit(raw);
        return {};
      case Handling::kWrite: {
        InflateBuffers buffers;
        auto checked = inflateChecked(
            fd_, raw, [&](std::string_view piece) { return writeAll(out->get(), piece, fpath); },
            buffers);
        if (checked && *checked) {
          auto counted = countChecked(e);
          copied = counted ? out->close() : Status(fail(counted.error()));
          if (copied) {
            carried_[rel] = data;
            written = *counted;
          }
          break;
        }
        if (!checked) {
          copied = fail(checked.error());
          break;
        }
        // Not as recorded: start again through libzip, which says why (or writes it after all).
        if (::ftruncate(out->get(), 0) != 0 || ::lseek(out->get(), 0, SEEK_SET) != 0) {
          copied = fail(systemError("truncate", fpath, errno));
          break;
        }
        [[fallthrough]];
      }
      case Handling::kLibzip: {
        std::unique_ptr<zip_file_t, EntryCloser> entry(
            zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0));
        if (!entry) {
          Error err = zipError(zip_get_error(archive_));
          log("[unzip] 打开 ZIP 内文件失败: {}", err.message());
          return fail(err);
        }
        auto result = copyEntry(entry.get(), out->get(), fpath, e.name, size, counter_);
        Status closed = out->close();
        const int entryClosed = zip_fclose(entry.release());
        if (!result) {
          copied = fail(result.error());
        } else if (entryClosed != 0) {
          copied = fail(zipCodeError(entryClosed));
        } else {
          copied = closed;
          written = *result;
        }
        break;
      }
    }
    if (!copied) {
      log("[unzip] 复制文件内容失败: {}", copied.error().message());
      return copied;
    }
    log("[unzip] [{}/{}] 写入完成: {} bytes", num, n, written);
    return {};
  }

  zip_t* archive_;
  int fd_;
  const std::filesystem::path& dest_;
  const std::string base_;
  const UnzipOptions& options_;
  UnpackCounter counter_;
  std::vector<EntryInfo> entries_;
  std::vector<ZipDirectoryEntry> layout_;
  std::vector<Handling> handling_;
  ZipCarriedEntries carried_;
  std::map<std::string, size_t> owner_;  // the last entry that wrote each path
  PlaceholderFiles placeholders_;
  std::deque<Slot> slots_;
  CheckPool pool_;  // destroyed first: the checks still running end before the rest goes
};

}  // namespace

bool zipEntryIsDirectory(std::string_view name, uint8_t host, uint32_t attrs) {
  return name.ends_with('/') || attrsMarkDirectory(host, attrs);
}

bool isZipPackage(const std::filesystem::path& src) {
  return startsLikeZip(src) || openArchive(src).has_value();
}

Status unzip(const std::filesystem::path& src, const std::filesystem::path& dest) {
  return unzipPackage(src, dest, defaultExtractLimits()).status;
}

UnzipOutcome unzipPackage(const std::filesystem::path& src, const std::filesystem::path& dest,
                          const ExtractLimits& limits, const UnzipOptions& options) {
  logf("[unzip] 开始解压, src={}, dest={}", src.native(), dest.native());
  auto archive = openArchive(src);
  if (!archive) {
    logf("[unzip] 打开 ZIP 文件失败: {}", archive.error().message());
    return {fail(archive.error()), {}};
  }

  const zip_int64_t n = zip_get_num_entries(archive->get(), 0);
  logf("[unzip] ZIP 文件包含 {} 个文件/目录", n);
  // The destination exists even for an archive without entries; a failure shows at the first
  // entry that needs it.
  (void)makeDirectories(dest, 0777);

  auto in = openForRead(src);
  if (!in) {
    logf("[unzip] 解压前检查失败: {}", in.error().message());
    return {fail(in.error()), {}};
  }
  Extraction extraction(archive->get(), in->get(), dest, limits, options);
  if (Status checked = extraction.plan(n, limits); !checked) {
    logf("[unzip] 解压前检查失败: {}", checked.error().message());
    return {checked, {}};
  }
  if (Status st = extraction.run(); !st) return {st, {}};
  logf("[unzip] 解压完成");
  return {{}, options.carryDeflated ? extraction.takeCarried() : ZipCarriedEntries{}};
}

}  // namespace wex
