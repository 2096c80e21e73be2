// unzip: version 1 packages, read with libzip.
#include <sys/stat.h>
#include <zip.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "archive/archive_io.h"
#include "archive/extract_bounds.h"
#include "archive/zip_layout.h"
#include "archive/package_archive.h"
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

// Copies the entry's data to `out`; the CRC-32 is checked when the data ends. The data may not
// run beyond the entry's declared size nor the package's limit, and may not end before it.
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
    if (auto st = writeAll(out, std::string_view(buf, static_cast<size_t>(n)), path); !st) {
      return fail(st.error());
    }
    written += static_cast<uint64_t>(n);
  }
  if (written != declared) {
    return fail(fmt::format("entry {} ends before its declared {} bytes", name, declared));
  }
  return written;
}

// What extraction will write, read from the central directory before anything is written.
struct Plan {
  uint64_t declared = 0;  // the sizes of the file entries
  uint64_t onDisk = 0;
  std::vector<ZipEntryName> names;
};

Result<Plan> planExtraction(zip_t* za, zip_int64_t n) {
  Plan plan;
  plan.names.reserve(static_cast<size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      return fail(zipError(zip_get_error(za)));
    }
    const std::string name = st.name;
    plan.names.push_back({name, (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : 0});
    zip_uint8_t host = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(za, index, 0, &host, &attrs) != 0) {
      host = ZIP_OPSYS_DOS;
      attrs = 0;
    }
    if (name.ends_with('/') || attrsMarkDirectory(host, attrs)) continue;
    const uint64_t size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    if (size > UINT64_MAX - plan.declared) return fail("declared sizes overflow");
    plan.declared += size;
    plan.onDisk += std::min(diskBytes(size), UINT64_MAX - plan.onDisk);
  }
  return plan;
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

}  // namespace

bool zipEntryIsDirectory(std::string_view name, uint8_t host, uint32_t attrs) {
  return name.ends_with('/') || attrsMarkDirectory(host, attrs);
}

Status unzip(const std::filesystem::path& src, const std::filesystem::path& dest) {
  return unzipPackage(src, dest, defaultExtractLimits()).status;
}

UnzipOutcome unzipPackage(const std::filesystem::path& src, const std::filesystem::path& dest,
                          const ExtractLimits& limits) {
  logf("[unzip] 开始解压, src={}, dest={}", src.native(), dest.native());
  zip_error_t openError;
  zip_error_init(&openError);
  zip_source_t* source = zip_source_file_create(src.c_str(), 0, -1, &openError);
  zip_t* raw = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &openError) : nullptr;
  if (raw == nullptr) {
    if (source != nullptr) zip_source_free(source);
    Error e = zipError(&openError);
    zip_error_fini(&openError);
    logf("[unzip] 打开 ZIP 文件失败: {}", e.message());
    return {fail(e), startsLikeZip(src)};
  }
  zip_error_fini(&openError);
  std::unique_ptr<zip_t, ArchiveCloser> archive(raw);

  const zip_int64_t n = zip_get_num_entries(archive.get(), 0);
  logf("[unzip] ZIP 文件包含 {} 个文件/目录", n);
  // The destination exists even for an archive without entries; a failure shows at the first
  // entry that needs it.
  (void)makeDirectories(dest, 0777);

  auto plan = planExtraction(archive.get(), n);
  auto in = openForRead(src);
  Status checked = !plan  ? Status(fail(plan.error()))
                   : !in  ? Status(fail(in.error()))
                          : checkZipLayout(in->get(), plan->names);
  if (checked) checked = checkDeclaredSize(limits, plan->declared, plan->onDisk, dest);
  if (!checked) {
    logf("[unzip] 解压前检查失败: {}", checked.error().message());
    return {checked, true};
  }
  UnpackCounter counter(limits.maxUnpackedBytes);

  for (zip_int64_t i = 0; i < n; ++i) {
    const zip_int64_t num = i + 1;
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &st) != 0 ||
        (st.valid & ZIP_STAT_NAME) == 0) {
      Error e = zipError(zip_get_error(archive.get()));
      logf("[unzip] 打开 ZIP 内文件失败: {}", e.message());
      return {fail(e), true};
    }
    // Names as stored (libzip turns a NUL inside a name into a space).
    const std::string name = st.name;
    const EntryTarget target = resolveEntryPath(dest.native(), name);
    if (target.escapes) {
      logf("[unzip] 检测到非法文件路径: {}", target.path);
      return {fail(illegalPathError(target.path)), true};
    }
    if (target.isDest) continue;  // "./": the destination itself, which exists
    const std::string& fpath = target.path;

    zip_uint8_t host = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &host, &attrs) != 0) {
      host = ZIP_OPSYS_DOS;
      attrs = 0;
    }
    if (name.ends_with('/') || attrsMarkDirectory(host, attrs)) {
      logf("[unzip] [{}/{}] 创建目录: {}", num, n, fpath);
      (void)makeDirectories(fpath, 0777);
      continue;
    }

    const uint64_t size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    logf("[unzip] [{}/{}] 解压文件: {} (size={})", num, n, name, size);
    const std::string parent = joinPath(fpath, "..");
    if (auto made = makeDirectories(parent, 0777); !made) {
      logf("[unzip] 创建父目录失败: {}", made.error().message());
      return {made, true};
    }
    // A symbolic link stored in the archive becomes a regular file holding the link's target.
    auto out = createOutputFile(fpath, fileMode(host, attrs));
    if (!out) {
      logf("[unzip] 创建输出文件失败: {}", out.error().message());
      return {fail(out.error()), true};
    }
    std::unique_ptr<zip_file_t, EntryCloser> entry;
    if ((st.valid & ZIP_STAT_COMP_METHOD) != 0 && st.comp_method != ZIP_CM_STORE &&
        st.comp_method != ZIP_CM_DEFLATE) {
      Error e = zipCodeError(ZIP_ER_COMPNOTSUPP);
      logf("[unzip] 打开 ZIP 内文件失败: {}", e.message());
      return {fail(e), true};
    }
    entry.reset(zip_fopen_index(archive.get(), index, 0));
    if (!entry) {
      Error e = zipError(zip_get_error(archive.get()));
      logf("[unzip] 打开 ZIP 内文件失败: {}", e.message());
      return {fail(e), true};
    }
    auto written = copyEntry(entry.get(), out->get(), fpath, name, size, counter);
    Status closed = out->close();
    const int entryClosed = zip_fclose(entry.release());
    Status copied;
    if (!written) {
      copied = fail(written.error());
    } else if (entryClosed != 0) {
      copied = fail(zipCodeError(entryClosed));
    } else {
      copied = closed;
    }
    if (!copied) {
      logf("[unzip] 复制文件内容失败: {}", copied.error().message());
      return {copied, true};
    }
    logf("[unzip] [{}/{}] 写入完成: {} bytes", num, n, *written);
  }
  logf("[unzip] 解压完成");
  return {{}, true};
}

}  // namespace wex
