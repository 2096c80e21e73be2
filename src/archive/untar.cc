// untar: version 2 packages, read with libarchive (tar and empty formats only, no filters).
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "archive/archive_io.h"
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
                   mode_t mode) {
  if (auto made = makeDirectories(joinPath(fpath, ".."), 0777); !made) return made;
  auto out = createOutputFile(fpath, mode);
  if (!out) return fail(out.error());
  char buf[kCopyChunk];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return fail(archiveError(a, src));
    if (n == 0) break;
    if (auto st = writeAll(out->get(), std::string_view(buf, static_cast<size_t>(n)), fpath); !st) {
      return st;
    }
  }
  return out->close();
}

}  // namespace

Status untar(const std::filesystem::path& src, const std::filesystem::path& dest) {
  auto fd = openForRead(src);
  if (!fd) return fail(fd.error());
  std::unique_ptr<struct archive, ReaderFree> reader(archive_read_new());
  if (!reader) return fail(Error("archive_read_new: out of memory"));
  struct archive* a = reader.get();
  // No filters: compressed data is refused, not unpacked.
  archive_read_support_format_tar(a);
  archive_read_support_format_empty(a);
  if (archive_read_open_fd(a, fd->get(), kCopyChunk) != ARCHIVE_OK)
    return fail(archiveError(a, src));
  (void)makeDirectories(dest, 0777);

  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    // A warning (a name that does not convert to the locale) still gives a usable header;
    // ARCHIVE_RETRY (a damaged header that could be skipped) is an error like the others.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(archiveError(a, src));
    const char* rawName = archive_entry_pathname(entry);
    const EntryTarget target = resolveEntryPath(dest.native(), rawName != nullptr ? rawName : "");
    if (target.escapes) return fail(illegalPathError(target.path));
    if (target.isDest) continue;  // "./" of `tar -C dir .`: the destination itself

    const mode_t type = archive_entry_filetype(entry);
    const mode_t perm = archive_entry_perm(entry) & 0777;
    if (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr) {
      if (auto st = extractFile(a, src, target.path, perm); !st) return st;
    } else if (type == AE_IFDIR) {
      if (auto st = makeDirectories(target.path, perm); !st) return st;
    }
    // Links, devices, FIFOs and the like are skipped; libarchive skips their data.
  }
}

Result<std::string> extractWexForEditing(const std::filesystem::path& originalWexPath,
                                         const std::filesystem::path& tempDir) {
  if (unzip(originalWexPath, tempDir)) return std::string("v1");
  if (untar(originalWexPath, tempDir)) return std::string("v2");
  return fail(Error("failed to extract wex as zip or tar"));
}

}  // namespace wex
