/*
 * Turns an extraction folder into a list of finished package entries once, then writes any number
 * of packages from that list. build pairs each regular file with compressed data, taken from the
 * source package or made by compressAll, and frames it with a header and a descriptor in an
 * unnamed template file. The data goes into that file too or is only pointed at, as worthLayingOut
 * decides. createWex replays entries_ through a ZipWriter and swaps in the replaced contents. The
 * spans in entries_ hold bare descriptor numbers, so files_ must own those files for as long as
 * the template lives.
 */
#include "archive/zip_package_template.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "archive/archive_io.h"
#include "archive/walk.h"
#include "base/temp_dir.h"

namespace wex {
namespace {

// One regular file of the folder, in walk order, and where its compressed data comes from.
struct FileToLayOut {
  std::string relPath;
  std::filesystem::path path;
  uint64_t size = 0;
  std::optional<ZipCarriedData> carried;
  std::optional<PrecompressedData> compressed;  // the deflated data of a file not carried
  Status status;
};

// Deflates the files that are not carried, the largest first, on every core; each thread
// appends to a spill file of its own.
Status compressAll(std::vector<FileToLayOut>& files, std::vector<UniqueFd>& spills) {
  // The jobs point into `files`, so that vector must not grow or shrink before the workers are
  // joined.
  std::vector<FileToLayOut*> jobs;
  for (auto& f : files) {
    if (!f.carried) jobs.push_back(&f);
  }
  // With no jobs `threads` would be 0 and spillFds[0] below would not exist.
  if (jobs.empty()) return {};
  // Starting with the largest keeps a long job from beginning last and running on while the other
  // cores are idle.
  std::sort(jobs.begin(), jobs.end(),
            [](const FileToLayOut* a, const FileToLayOut* b) { return a->size > b->size; });
  // hardware_concurrency() may return 0 when the count is unknown, which is raised to 1. Three
  // jobs on eight cores give three threads.
  const size_t threads =
      std::min<size_t>(jobs.size(), std::max(1u, std::thread::hardware_concurrency()));
  const std::filesystem::path spillPath = systemTempDir() / "wex-spill";
  std::vector<int> spillFds;
  for (size_t t = 0; t < threads; ++t) {
    // precompressFile notes the end of the spill file and appends there, so two threads sharing
    // one file would mix their data and get wrong spans.
    auto fd = openAnonymousFile(systemTempDir());
    if (!fd) return fail(fd.error());
    spillFds.push_back(fd->get());
    spills.push_back(std::move(*fd));
  }
  std::atomic<size_t> next{0};
  auto work = [&](int spillFd) {
    // fetch_add gives each index to one thread, and each thread stops at its first index past the
    // end: with 5 jobs and 2 threads the counter ends at 7. A job is touched by its own thread
    // alone, so its fields need no lock.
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
  // Starts at 1 because spill file 0 belongs to the calling thread.
  for (size_t t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(work, spillFds[t]);
    } catch (const std::system_error&) {
      break;  // fewer threads: the caller's thread still does all that is left
    }
  }
  work(spillFds[0]);
  // The workers use this function's locals by reference, and the results may be read only after
  // they have ended.
  for (auto& w : workers) w.join();
  // A failed job does not stop the others; the error returned is that of the largest failed file,
  // not of the first to fail.
  for (const FileToLayOut* job : jobs) {
    if (!job->status) return job->status;
  }
  return {};
}

}  // namespace

Result<ZipPackageTemplate> ZipPackageTemplate::build(const std::filesystem::path& extractDir,
                                                     const std::filesystem::path& sourcePackage,
                                                     const ZipCarriedEntries& carried,
                                                     size_t copies) {
  ZipPackageTemplate t;
  auto source = openRegularFile(sourcePackage);
  if (!source) return fail(source.error());
  const int sourceFd = source->get();

  std::vector<FileToLayOut> files;
  Status walked = walkTree(extractDir, absentFiles(carried), [&](const TreeEntry& e) -> Status {
    if (!S_ISREG(e.st.st_mode)) return {};
    FileToLayOut f{e.relPath,    e.path,       static_cast<uint64_t>(e.st.st_size),
                   std::nullopt, std::nullopt, {}};
    // A file with real data whose size differs from the entry's stays without `carried`, and
    // compressAll then deflates what the folder holds.
    if (auto it = carried.find(e.relPath); it != carried.end()) {
      // The extracted file is the entry's data only when the sizes agree as well; a placeholder
      // holds nothing to compress instead.
      if (it->second.uncompressedSize == f.size) {
        f.carried = it->second;
      } else if (it->second.placeholder) {
        return fail(Error(fmt::format("{}: changed since it was extracted", e.path.native())));
      }
    }
    t.folderBytes_ += f.carried && f.carried->placeholder ? 0 : f.size;
    files.push_back(std::move(f));
    return {};
  });
  if (!walked) return fail(walked.error());
  // The source must stay open after build, since carried entries may point straight into it.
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
      // precompressFile stores its result as a span, so this alternative is the one present;
      // compressAll has already returned any job's failure.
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
    // Taken before the header goes out, so that the piece of a fully laid out entry begins with
    // it.
    const uint64_t start = layout.offset();
    layout.emit(frame.header);
    if (worthLayingOut(compressedSize, copies, layout.offset())) {
      CopyOutcome copy =
          layout.copyFrom(data.fd, static_cast<int64_t>(data.offset), data.length, data.path);
      if (copy.readError) return fail(*copy.readError);
      if (copy.writeError) return fail(*copy.writeError);
      if (copy.copied < data.length) {
        return fail(Error("read " + data.path.native() + ": unexpected end of file"));
      }
      layout.emit(frame.descriptor);
      // Header, data and descriptor lie back to back and make one piece: from offset 1000, 40 +
      // 500 + 16 bytes give a span of 556.
      entry.pieces.push_back(FileSpan{tfd, templatePath, start, layout.offset() - start});
    } else {
      entry.pieces.push_back(FileSpan{tfd, templatePath, start, frame.header.size()});
      entry.pieces.push_back(data);
      // The data is not in the template file, so the descriptor follows the header directly: a
      // 40-byte header at 1000 puts it at 1040. In the package the data comes between them, hence
      // three pieces.
      const uint64_t descriptorAt = layout.offset();
      layout.emit(frame.descriptor);
      entry.pieces.push_back(FileSpan{tfd, templatePath, descriptorAt, frame.descriptor.size()});
    }
    if (!layout.ok()) return fail(layout.status().error());
    t.entries_.push_back(std::move(entry));
  }
  // createWex reads the template through its descriptor, so what was emitted must have reached the
  // file before build returns.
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
    // The lookup goes from entries to replacements: a name in `modifiedFiles` that has no entry
    // here adds nothing to the package.
    if (auto it = modifiedFiles.find(entry.name); it != modifiedFiles.end()) {
      written = zip.addEntryFromBytes(ZipEntryMeta{entry.name}, it->second);
    } else {
      written = zip.addLaidOut(entry);
    }
    if (!written) break;
  }
  // The archive is finished and the file closed even after a failed entry. The earliest failure is
  // the one reported, and close counts as well because a write error can surface there.
  Status finished = zip.finish();
  Status closed = out->close();
  if (!written) return written;
  if (!finished) return finished;
  return closed;
}

}  // namespace wex
