// untar: version 2 packages, read with libarchive (tar and empty formats only, no filters).
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "archive/archive_io.h"
#include "archive/extract_bounds.h"
#include "archive/package_archive.h"

namespace wex {
namespace {

constexpr size_t kCopyChunk = 64 * 1024;

struct ReaderFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// libarchive's text for damaged data (which it reports as EILSEQ), misuse (EINVAL) and everything
// else (-1); a failed read of `src` itself as "read <src>: <reason>" with its errno, since
// libarchive would only name the descriptor ("Error reading fd 3").
Error archiveError(struct archive* a, const std::filesystem::path& src) {
  const char* text = archive_error_string(a);
  int code = archive_errno(a);
  if (code > 0 && code != EILSEQ && code != EINVAL) return systemError("read", src.native(), code);
  return Error(text != nullptr ? text : "unknown archive error");
}

Status extractFile(struct archive* a, const std::filesystem::path& src, const std::string& fpath,
                   const std::string& name, mode_t mode, uint64_t declared,
                   UnpackCounter& counter) {
  if (auto made = makeDirectories(joinPath(fpath, ".."), 0777); !made) return made;
  auto out = createOutputFile(fpath, mode);
  if (!out) return fail(out.error());
  char buf[kCopyChunk];
  uint64_t written = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return fail(archiveError(a, src));
    if (n == 0) break;
    if (auto st = counter.add(name, declared, written, static_cast<uint64_t>(n)); !st) return st;
    if (auto st = writeAll(out->get(), std::string_view(buf, static_cast<size_t>(n)), fpath); !st) {
      return st;
    }
    written += static_cast<uint64_t>(n);
  }
  return out->close();
}

// The folders that directory entries create, and the modes the archive gives them. They are made
// writable and searchable for us while the extraction fills them, and get their modes only at the
// end, deepest first: a folder with mode 0555 or 000 can then hold files, as a normal user too.
class DirectoryModes {
 public:
  // Creates `path` and missing parents, all with the permission bits `perm` (before the umask);
  // an existing folder keeps its mode. Errors: "mkdir <path>: <reason>".
  Status make(const std::filesystem::path& path, mode_t perm) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return fail(systemError("mkdir", path.native(), ENOTDIR));
    }
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
      if (auto made = make(parent, perm); !made) return made;
    }
    if (::mkdir(path.c_str(), perm | S_IRWXU) != 0) {
      const int err = errno;
      if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return fail(systemError("mkdir", path.native(), err));
    }
    if (::lstat(path.c_str(), &st) != 0) return fail(systemError("stat", path.native(), errno));
    // mkdir applied the umask: the group and other bits are final; the owner bits are those of
    // `perm` that the umask let through.
    const mode_t made = st.st_mode & 0777;
    const mode_t final = (made & 077) | (perm & made & S_IRWXU);
    if ((made & S_IRWXU) != S_IRWXU && ::chmod(path.c_str(), made | S_IRWXU) != 0) {
      return fail(systemError("chmod", path.native(), errno));
    }
    if (final != (made | S_IRWXU)) pending_.emplace_back(path, final);
    return {};
  }

  // Gives every folder made its mode, deepest first. Errors: "chmod <path>: <reason>".
  Status apply() {
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      if (::chmod(it->first.c_str(), it->second) != 0) {
        return fail(systemError("chmod", it->first.native(), errno));
      }
    }
    pending_.clear();
    return {};
  }

 private:
  std::vector<std::pair<std::filesystem::path, mode_t>> pending_;
};

// The type flag of the header that libarchive read last. libarchive reads every flag it does not
// know as a regular file and GNU's sparse, dump-directory and volume entries as files or folders;
// we keep only regular files ("0", NUL and "7", contiguous, which is one) and folders ("5"), so
// the flag is read from the archive itself: from the entry's first header, past the extension
// headers (PAX "x"/"X", GNU long names "L"/"K", global "g") that precede the real one.
// Returns -1 when the header cannot be read (the entry is then skipped).
int entryTypeflag(int fd, int64_t pos) {
  constexpr int kMaxExtensionHeaders = 64;
  for (int i = 0; i < kMaxExtensionHeaders && pos >= 0; ++i) {
    unsigned char block[512];
    if (::pread(fd, block, sizeof block, pos) != static_cast<ssize_t>(sizeof block)) return -1;
    const char flag = static_cast<char>(block[156]);
    if (flag != 'x' && flag != 'X' && flag != 'L' && flag != 'K' && flag != 'g') {
      return static_cast<unsigned char>(flag);
    }
    // The size field: octal digits, or base-256 when the first byte has its high bit set.
    uint64_t size = 0;
    if ((block[124] & 0x80) != 0) {
      for (int k = 125; k < 136; ++k) {
        if (size > (UINT64_MAX >> 8)) return -1;
        size = (size << 8) | block[k];
      }
    } else {
      int k = 124;
      while (k < 136 && block[k] == ' ') ++k;  // old writers pad with leading blanks
      for (; k < 136 && block[k] >= '0' && block[k] <= '7'; ++k) {
        if (size > (UINT64_MAX >> 3)) return -1;
        size = size * 8 + static_cast<uint64_t>(block[k] - '0');
      }
    }
    if (size > (uint64_t{1} << 40)) return -1;
    pos += 512 + static_cast<int64_t>((size + 511) / 512 * 512);
  }
  return -1;
}

enum class TarEntryKind { kFile, kDirectory, kSkipped };

TarEntryKind entryKind(struct archive_entry* entry, int fd, int64_t headerPos) {
  const mode_t type = archive_entry_filetype(entry);
  if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) {
    return TarEntryKind::kSkipped;
  }
  switch (entryTypeflag(fd, headerPos)) {
    case '0':
    case '\0':
    case '7':
      // A regular file whose name ends in "/" is a folder (an old convention libarchive keeps).
      return type == AE_IFDIR ? TarEntryKind::kDirectory : TarEntryKind::kFile;
    case '5': return TarEntryKind::kDirectory;
    default: return TarEntryKind::kSkipped;
  }
}

}  // namespace

namespace {

using ArchiveReader = std::unique_ptr<struct archive, ReaderFree>;

// A tar reader (tar and empty formats, no filters: compressed data is refused, not unpacked) on
// `fd` from its start.
Result<ArchiveReader> openReader(int fd, const std::filesystem::path& src) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(systemError("seek", src.native(), errno));
  ArchiveReader reader(archive_read_new());
  if (!reader) return fail(Error("archive_read_new: out of memory"));
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_empty(reader.get());
  if (archive_read_open_fd(reader.get(), fd, kCopyChunk) != ARCHIVE_OK) {
    return fail(archiveError(reader.get(), src));
  }
  return reader;
}

// The next header; false at the end of the archive. A warning (a name that does not convert to
// the locale) still gives a usable header; ARCHIVE_RETRY (a damaged header that could be
// skipped) is an error like the others.
Result<bool> nextHeader(struct archive* a, const std::filesystem::path& src,
                        struct archive_entry** entry) {
  const int rc = archive_read_next_header(a, entry);
  if (rc == ARCHIVE_EOF) return false;
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(archiveError(a, src));
  return true;
}

}  // namespace

Status untar(const std::filesystem::path& src, const std::filesystem::path& dest) {
  return untar(src, dest, defaultExtractLimits());
}

Status untar(const std::filesystem::path& src, const std::filesystem::path& dest,
             const ExtractLimits& limits) {
  auto fd = openForRead(src);
  if (!fd) return fail(fd.error());

  // First the headers alone (data is skipped by seeking): what the files will take, checked
  // before anything is written.
  {
    auto reader = openReader(fd->get(), src);
    if (!reader) return fail(reader.error());
    uint64_t declared = 0;
    uint64_t onDisk = 0;
    struct archive_entry* entry = nullptr;
    for (;;) {
      auto more = nextHeader(reader->get(), src, &entry);
      if (!more) return fail(more.error());
      if (!*more) break;
      if (entryKind(entry, fd->get(), archive_read_header_position(reader->get())) !=
          TarEntryKind::kFile) {
        continue;
      }
      const auto size = static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
      if (size > UINT64_MAX - declared) return fail("declared sizes overflow");
      declared += size;
      onDisk += std::min(diskBytes(size), UINT64_MAX - onDisk);
    }
    (void)makeDirectories(dest, 0777);
    if (auto st = checkDeclaredSize(limits, declared, onDisk, dest); !st) return st;
  }

  auto reader = openReader(fd->get(), src);
  if (!reader) return fail(reader.error());
  struct archive* a = reader->get();
  UnpackCounter counter(limits.maxUnpackedBytes);
  DirectoryModes folders;
  for (;;) {
    struct archive_entry* entry = nullptr;
    auto more = nextHeader(a, src, &entry);
    if (!more) return fail(more.error());
    if (!*more) return folders.apply();
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName != nullptr ? rawName : "";
    const EntryTarget target = resolveEntryPath(dest.native(), name);
    if (target.escapes) return fail(illegalPathError(target.path));
    if (target.isDest) continue;  // "./" of `tar -C dir .`: the destination itself

    const mode_t perm = archive_entry_perm(entry) & 0777;
    switch (entryKind(entry, fd->get(), archive_read_header_position(a))) {
      case TarEntryKind::kFile: {
        const auto size = static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
        if (auto st = extractFile(a, src, target.path, name, perm, size, counter); !st) return st;
        break;
      }
      case TarEntryKind::kDirectory:
        if (auto st = folders.make(target.path, perm); !st) return st;
        break;
      case TarEntryKind::kSkipped:
        // Links, devices, FIFOs, sparse and other special entries; libarchive skips their data.
        break;
    }
  }
}

Result<std::string> extractWexForEditing(const std::filesystem::path& originalWexPath,
                                         const std::filesystem::path& tempDir) {
  if (unzip(originalWexPath, tempDir)) return std::string("v1");
  if (untar(originalWexPath, tempDir)) return std::string("v2");
  return fail(Error("failed to extract wex as zip or tar"));
}

}  // namespace wex
