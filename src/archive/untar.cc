// untar: version 2 packages, read with libarchive (tar and empty formats only, no filters).
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_io.h"
#include "archive/extract_bounds.h"
#include "archive/package_archive.h"
#include "archive/placeholder_files.h"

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

// The header that libarchive read last, as the archive holds it. libarchive reads every type
// flag it does not know as a regular file and GNU's sparse, dump-directory and volume entries as
// files or folders; we keep only regular files ("0", NUL and "7", contiguous, which is one) and
// folders ("5"), so the flag is read from the archive itself: from the entry's own header, past
// the extension headers (PAX "x"/"X", GNU long names "L"/"K", global "g") that precede it.
struct EntryHeader {
  int typeflag = -1;      // -1: the header cannot be read (the entry is then skipped)
  int64_t position = -1;  // where the entry's own header begins
};

EntryHeader readEntryHeader(int fd, int64_t pos) {
  constexpr int kMaxExtensionHeaders = 64;
  for (int i = 0; i < kMaxExtensionHeaders && pos >= 0; ++i) {
    unsigned char block[512];
    if (::pread(fd, block, sizeof block, pos) != static_cast<ssize_t>(sizeof block)) return {};
    const char flag = static_cast<char>(block[156]);
    if (flag != 'x' && flag != 'X' && flag != 'L' && flag != 'K' && flag != 'g') {
      return {static_cast<unsigned char>(flag), pos};
    }
    // The size field: octal digits, or base-256 when the first byte has its high bit set.
    uint64_t size = 0;
    if ((block[124] & 0x80) != 0) {
      for (int k = 125; k < 136; ++k) {
        if (size > (UINT64_MAX >> 8)) return {};
        size = (size << 8) | block[k];
      }
    } else {
      int k = 124;
      while (k < 136 && block[k] == ' ') ++k;  // old writers pad with leading blanks
      for (; k < 136 && block[k] >= '0' && block[k] <= '7'; ++k) {
        if (size > (UINT64_MAX >> 3)) return {};
        size = size * 8 + static_cast<uint64_t>(block[k] - '0');
      }
    }
    if (size > (uint64_t{1} << 40)) return {};
    pos += 512 + static_cast<int64_t>((size + 511) / 512 * 512);
  }
  return {};
}

enum class TarEntryKind { kFile, kDirectory, kSkipped };

TarEntryKind entryKind(struct archive_entry* entry, const EntryHeader& header) {
  const mode_t type = archive_entry_filetype(entry);
  if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) {
    return TarEntryKind::kSkipped;
  }
  switch (header.typeflag) {
    case '0':
    case '\0':
    case '7':
      // A regular file whose name ends in "/" is a folder (an old convention libarchive keeps).
      return type == AE_IFDIR ? TarEntryKind::kDirectory : TarEntryKind::kFile;
    case '5': return TarEntryKind::kDirectory;
    default: return TarEntryKind::kSkipped;
  }
}

uint64_t entrySize(struct archive_entry* entry) {
  return static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
}

// What a carrying extraction needs to know of the package.
struct CarryRules {
  const std::set<std::string, std::less<>>& writtenInFull;
  std::string base;      // the cleaned destination
  uint64_t packageSize;  // bytes of the package file
};

// Where the data of the regular file entry just read lie in the package, when a carrying
// extraction may leave its file unwritten: its path is not one the caller reads, and its data are
// the file's bytes as they stand, in one piece right after its own header (not a sparse entry,
// whose map and holes libarchive turns into the file) and wholly inside the package.
std::optional<TarCarriedData> carriedData(struct archive* a, struct archive_entry* entry,
                                          const EntryHeader& header, const std::string& path,
                                          const CarryRules& rules) {
  if (rules.writtenInFull.contains(relativeTo(rules.base, path))) return std::nullopt;
  if (archive_entry_sparse_count(entry) != 0) return std::nullopt;
  const la_int64_t dataAt = archive_filter_bytes(a, 0);
  if (header.position < 0 || dataAt != header.position + 512) return std::nullopt;
  const uint64_t offset = static_cast<uint64_t>(dataAt);
  const uint64_t size = entrySize(entry);
  if (offset > rules.packageSize || size > rules.packageSize - offset) return std::nullopt;
  return TarCarriedData{offset, size, std::nullopt};
}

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

// untar, and untarCarrying when `writtenInFull` (the files the caller reads) is given: `carried`
// then receives where the other files' data lie.
Status extractTar(const std::filesystem::path& src, const std::filesystem::path& dest,
                  const ExtractLimits& limits,
                  const std::set<std::string, std::less<>>* writtenInFull,
                  TarCarriedEntries* carried, Placeholders where) {
  auto fd = openForRead(src);
  if (!fd) return fail(fd.error());
  std::optional<CarryRules> rules;
  if (writtenInFull != nullptr) {
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(systemError("stat", src.native(), errno));
    rules.emplace(
        CarryRules{*writtenInFull, cleanPath(dest.native()), static_cast<uint64_t>(st.st_size)});
  }
  // The entry just read: its kind, and where its data lie when they are carried.
  auto classify = [&](struct archive* a, struct archive_entry* entry, const EntryTarget& target,
                      std::optional<TarCarriedData>& data) {
    const EntryHeader header = readEntryHeader(fd->get(), archive_read_header_position(a));
    const TarEntryKind kind = entryKind(entry, header);
    if (kind == TarEntryKind::kFile && rules && !target.escapes && !target.isDest) {
      data = carriedData(a, entry, header, target.path, *rules);
    }
    return kind;
  };

  // First the headers alone (data is skipped by seeking): what the files will take, checked
  // before anything is written. Placeholders take only their metadata.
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
      std::optional<TarCarriedData> data;
      const char* rawName = archive_entry_pathname(entry);
      const EntryTarget target = resolveEntryPath(dest.native(), rawName != nullptr ? rawName : "");
      if (classify(reader->get(), entry, target, data) != TarEntryKind::kFile) continue;
      const uint64_t size = entrySize(entry);
      if (size > UINT64_MAX - declared) return fail("declared sizes overflow");
      declared += size;
      onDisk += std::min(diskBytes(data ? 0 : size), UINT64_MAX - onDisk);
    }
    (void)makeDirectories(dest, 0777);
    if (auto st = checkDeclaredSize(limits, declared, onDisk, dest); !st) return st;
  }

  auto reader = openReader(fd->get(), src);
  if (!reader) return fail(reader.error());
  struct archive* a = reader->get();
  UnpackCounter counter(limits.maxUnpackedBytes);
  DirectoryModes folders;
  PlaceholderFiles placeholders(where, cleanPath(dest.native()));
  for (;;) {
    struct archive_entry* entry = nullptr;
    auto more = nextHeader(a, src, &entry);
    if (!more) return fail(more.error());
    if (!*more) {
      if (carried != nullptr) {
        for (auto& [rel, st] : placeholders.takeKept()) (*carried)[rel].absent = st;
      }
      return folders.apply();
    }
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName != nullptr ? rawName : "";
    const EntryTarget target = resolveEntryPath(dest.native(), name);
    if (target.escapes) return fail(illegalPathError(target.path));
    if (target.isDest) continue;  // "./" of `tar -C dir .`: the destination itself

    const mode_t perm = archive_entry_perm(entry) & 0777;
    std::optional<TarCarriedData> data;
    const TarEntryKind kind = classify(a, entry, target, data);
    if (kind != TarEntryKind::kSkipped) {
      if (auto st = placeholders.materialize(target.path); !st) return st;
    }
    switch (kind) {
      case TarEntryKind::kFile: {
        const uint64_t size = entrySize(entry);
        if (data) {
          // Counted as if written; libarchive seeks past the data to the next header.
          if (auto st = counter.add(name, size, 0, size); !st) return st;
          if (auto made = makeDirectories(joinPath(target.path, ".."), 0777); !made) return made;
          if (auto made = placeholders.make(target.path, perm, size); !made) return made;
          (*carried)[relativeTo(rules->base, target.path)] = *data;
          break;
        }
        if (auto st = extractFile(a, src, target.path, name, perm, size, counter); !st) return st;
        // A later entry of the same path replaces an earlier one, carried or not.
        if (carried != nullptr) carried->erase(relativeTo(rules->base, target.path));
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

}  // namespace

Status untar(const std::filesystem::path& src, const std::filesystem::path& dest) {
  return untar(src, dest, defaultExtractLimits());
}

Status untar(const std::filesystem::path& src, const std::filesystem::path& dest,
             const ExtractLimits& limits) {
  return extractTar(src, dest, limits, nullptr, nullptr, Placeholders::kOnDisk);
}

Result<TarCarriedEntries> untarCarrying(const std::filesystem::path& src,
                                        const std::filesystem::path& dest,
                                        const ExtractLimits& limits,
                                        const std::set<std::string, std::less<>>& writtenInFull,
                                        Placeholders placeholders) {
  TarCarriedEntries carried;
  if (auto st = extractTar(src, dest, limits, &writtenInFull, &carried, placeholders); !st) {
    return fail(st.error());
  }
  return carried;
}

}  // namespace wex
