/*
 * Turns a folder walk into a list of entries whose bytes are described as ranges of open files,
 * then replays that list for each package. build emits headers, padding and the data worth laying
 * out into the template through one ArchiveOutput, and its running offset gives the ranges.
 * createTarWex walks the same list, passing the ranges on or encoding a new entry where a file is
 * replaced. The ranges hold bare descriptors, so files_ has to live as long as entries_.
 */
#include "archive/tar_package_template.h"

#include <sys/stat.h>

#include "archive/archive_io.h"
#include "archive/walk.h"
#include "base/temp_dir.h"

namespace wex {
namespace {

// Files worth laying out are copied into the template file; larger ones are copied into each
// package from the package or the extracted file, of which at most kMaxOpenFiles are kept open.
constexpr size_t kMaxOpenFiles = 256;
constexpr uint64_t kBlock = 512;

}  // namespace

Result<TarPackageTemplate> TarPackageTemplate::build(const std::filesystem::path& extractDir,
                                                     const std::filesystem::path& sourcePackage,
                                                     const TarCarriedEntries& carried,
                                                     size_t copies) {
  TarPackageTemplate t;
  int sourceFd = -1;
  if (!carried.empty()) {
    auto source = openRegularFile(sourcePackage);
    if (!source) return fail(source.error());
    sourceFd = source->get();
    // Moving the owner does not change the descriptor number, so sourceFd stays valid when files_
    // grows.
    t.files_.push_back(std::move(*source));
  }
  auto templateFd = openAnonymousFile(systemTempDir());
  if (!templateFd) return fail(templateFd.error());
  // Used to name the template in errors; the file itself is anonymous.
  const std::filesystem::path templatePath = systemTempDir() / "wex-template";
  const int tfd = templateFd->get();
  t.files_.push_back(std::move(*templateFd));
  ArchiveOutput layout(tfd, templatePath);
  static const char kZeros[kBlock] = {};
  OwnerNames names;
  Status walked = walkTree(extractDir, absentFiles(carried), [&](const TreeEntry& e) -> Status {
    const bool dir = S_ISDIR(e.st.st_mode);
    if (!dir && !S_ISREG(e.st.st_mode)) return {};
    Entry entry;
    entry.header = tarEntryFromStat(e.relPath, e.st, names);
    entry.regular = !dir;
    const uint64_t start = layout.offset();
    layout.emit(encodeTarHeaders(entry.header));
    if (dir) {
      entry.pieces.push_back(FileSpan{tfd, templatePath, start, layout.offset() - start});
      t.entries_.push_back(std::move(entry));
      return layout.status();
    }
    const uint64_t size = entry.header.size;
    // The outer modulo keeps a full block from getting 512 extra zeros: 700 bytes need 324, 1024
    // need none.
    const std::string_view padding(kZeros, (kBlock - size % kBlock) % kBlock);
    // Where the data come from: the package for a placeholder, else the extracted file.
    FileSpan data{-1, e.path, 0, size};
    UniqueFd in;
    if (auto it = carried.find(e.relPath); it != carried.end()) {
      // The header takes its size from the folder and the data come from the package, so a
      // mismatch would shift every later block.
      if (it->second.size != size) {
        return fail(Error(e.path.native() + ": changed since it was extracted"));
      }
      data = FileSpan{sourceFd, sourcePackage, it->second.dataOffset, size};
    } else {
      auto opened = openRegularFile(e.path);
      if (!opened) return fail(opened.error());
      in = std::move(*opened);
      data.fd = in.get();
      t.folderBytes_ += size;
    }
    // Left out of the template, the data become their own range between header and padding. A
    // carried file opens nothing new, so the limit does not apply to it. files_ also counts the
    // template and the package: 256 extracted files stay open without carried entries, 255 with
    // them; further files are laid out whatever their size.
    if (!worthLayingOut(size, copies, layout.offset()) &&
        (!in || t.files_.size() <= kMaxOpenFiles)) {
      entry.pieces.push_back(FileSpan{tfd, templatePath, start, layout.offset() - start});
      entry.pieces.push_back(data);
      const uint64_t paddingAt = layout.offset();
      layout.emit(padding);
      entry.pieces.push_back(FileSpan{tfd, templatePath, paddingAt, padding.size()});
      if (in) t.files_.push_back(std::move(in));
    } else {
      CopyOutcome copy =
          layout.copyFrom(data.fd, static_cast<int64_t>(data.offset), size, data.path);
      if (copy.readError) return fail(*copy.readError);
      if (copy.writeError) return fail(*copy.writeError);
      if (copy.copied < size) {
        return fail(Error("read " + data.path.native() + ": unexpected end of file"));
      }
      layout.emit(padding);
      entry.pieces.push_back(FileSpan{tfd, templatePath, start, layout.offset() - start});
    }
    t.entries_.push_back(std::move(entry));
    return layout.status();
  });
  if (!walked) return fail(walked.error());
  // The ranges are read back through tfd, so all bytes must have reached the template before it is
  // returned.
  layout.flush();
  if (!layout.ok()) return fail(layout.status().error());
  return t;
}

Status TarPackageTemplate::createTarWex(const std::filesystem::path& dest,
                                        const ModifiedFiles& modifiedFiles) const {
  auto out = createFile(dest, 0666);
  if (!out) return fail(out.error());
  TarWriter tar(out->get(), dest);
  Status written;
  for (const Entry& entry : entries_) {
    // A folder is never replaced, even when modifiedFiles names its path.
    auto it = entry.regular ? modifiedFiles.find(entry.header.name) : modifiedFiles.end();
    written = it != modifiedFiles.end() ? tar.addFileFromBytes(entry.header, it->second)
                                        : tar.addLaidOut(entry.pieces);
    if (!written) break;
  }
  Status finished = tar.finish();
  Status closed = out->close();
  if (!written) return written;
  if (!finished) return finished;
  return closed;
}

}  // namespace wex
