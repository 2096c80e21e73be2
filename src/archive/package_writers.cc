// createWex, createTarWex and zipDirectory: the walk of an extraction folder fed to the writers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "archive/archive_io.h"
#include "archive/package_archive.h"
#include "archive/tar_writer.h"
#include "archive/walk.h"
#include "archive/zip_writer.h"
#include "base/temp_dir.h"

namespace wex {
namespace {

// The output file, and its identity: a walk never packs the archive it is writing.
struct Output {
  UniqueFd fd;
  struct stat st {};
};

Result<Output> createOutput(const std::filesystem::path& path) {
  auto fd = createFile(path, 0666);
  if (!fd) return fail(fd.error());
  Output out{std::move(*fd), {}};
  if (::fstat(out.fd.get(), &out.st) != 0) return fail(systemError("stat", path.native(), errno));
  return out;
}

// The first failure of the walk, then of finishing, then of closing.
Status firstError(const Status& walked, const Status& finished, const Status& closed) {
  if (!walked) return walked;
  if (!finished) return finished;
  return closed;
}

// The package ZIP of the regular files under `sourceDir`: an entry of `modifiedFiles` in place
// of the file of the same path, every other file added by `addFromFolder(zip, meta, entry)`.
template <class AddFromFolder>
Status writeZipPackage(const std::filesystem::path& dest, const std::filesystem::path& sourceDir,
                       const ModifiedFiles& modifiedFiles, AddFromFolder addFromFolder) {
  auto out = createOutput(dest);
  if (!out) return fail(out.error());
  ZipWriter zip(out->fd.get(), dest, ZipForm::kPackage);
  Status walked = walkTree(sourceDir, [&](const TreeEntry& e) -> Status {
    // Only regular files: the extraction folder holds nothing else, and following anything else
    // could pack a file from outside it or block on a FIFO.
    if (!S_ISREG(e.st.st_mode) || sameFile(e.st, out->st)) return {};
    ZipEntryMeta meta{e.relPath};
    if (auto it = modifiedFiles.find(e.relPath); it != modifiedFiles.end()) {
      return zip.addEntryFromBytes(meta, it->second);
    }
    return addFromFolder(zip, meta, e);
  });
  Status finished = zip.finish();
  Status closed = out->fd.close();
  return firstError(walked, finished, closed);
}

}  // namespace

Status createWex(const std::filesystem::path& dest, const std::filesystem::path& sourceDir,
                 const ModifiedFiles& modifiedFiles) {
  return writeZipPackage(dest, sourceDir, modifiedFiles,
                         [](ZipWriter& zip, const ZipEntryMeta& meta, const TreeEntry& e) {
                           return zip.addEntryFromFile(meta, e.path);
                         });
}

Status createTarWex(const std::filesystem::path& dest, const std::filesystem::path& sourceDir,
                    const ModifiedFiles& modifiedFiles) {
  auto out = createOutput(dest);
  if (!out) return fail(out.error());
  TarWriter tar(out->fd.get(), dest);
  OwnerNames names;
  Status walked = walkTree(sourceDir, [&](const TreeEntry& e) -> Status {
    if (S_ISDIR(e.st.st_mode)) return tar.addDirectory(tarEntryFromStat(e.relPath, e.st, names));
    if (!S_ISREG(e.st.st_mode) || sameFile(e.st, out->st)) return {};
    TarEntry entry = tarEntryFromStat(e.relPath, e.st, names);
    if (auto it = modifiedFiles.find(e.relPath); it != modifiedFiles.end()) {
      return tar.addFileFromBytes(std::move(entry), it->second);
    }
    return tar.addFileFromPath(entry, e.path);
  });
  Status finished = tar.finish();
  Status closed = out->fd.close();
  return firstError(walked, finished, closed);
}

Status zipDirectory(const std::filesystem::path& source, const std::filesystem::path& target) {
  auto out = createOutput(target);
  if (!out) return fail(out.error());
  ZipWriter zip(out->fd.get(), target, ZipForm::kBundle);
  Status walked = walkTree(source, [&](const TreeEntry& e) -> Status {
    if (!S_ISREG(e.st.st_mode) || sameFile(e.st, out->st)) return {};
    // A clone still being written (or left by a killed run) is not a package yet.
    if (StagedFile::isTemporaryName(e.path.filename().native())) return {};
    ZipEntryMeta meta{e.relPath, static_cast<int64_t>(e.st.st_mtim.tv_sec),
                      static_cast<uint32_t>(e.st.st_mode)};
    // The entry comes first: a file that cannot be opened leaves an empty entry behind.
    if (auto st = zip.beginEntry(meta, static_cast<uint64_t>(e.st.st_size)); !st) return st;
    auto in = openRegularFile(e.path);
    if (!in) {
      (void)zip.endEntry();
      return fail(in.error());
    }
    Status copied = zip.copyFromFd(in->get(), e.path);
    Status ended = zip.endEntry();
    if (!copied) return copied;
    return ended;
  });
  Status finished = zip.finish();
  Status closed = out->fd.close();
  return firstError(walked, finished, closed);
}

}  // namespace wex
