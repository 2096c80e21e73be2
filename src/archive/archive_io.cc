/*
 * Resolves archive entry names to checked paths, opens and sizes files, and moves bytes between
 * descriptors by kernel copy or a plain read and write loop. ArchiveOutput builds on copyBytes and
 * holds unwritten data either in a byte buffer or as one pending file range, never both at once.
 * That keeps the output in call order: emit and copyFrom flush a pending range before adding
 * bytes, and copyLater flushes before it starts a new range. Both kinds of data can still fail
 * when written, so a caller must flush before it trusts status().
 */
#include "archive/archive_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace wex {

EntryTarget resolveEntryPath(std::string_view dest, std::string_view name) {
  const std::string base = cleanPath(dest);
  EntryTarget target{joinPath(base, name), false, false};
  if (target.path == base) {
    target.isDest = true;
    return target;
  }
  bool inside = false;
  // The general test below would refuse "/a" here, because it wants a slash right after the base
  // and finds 'a' at index 1.
  if (base == "/") {
    inside = true;  // joinPath keeps every name below the root
  } else if (base == ".") {
    // A relative destination: the cleaned path is relative too and must not climb out of it.
    inside = target.path != ".." && !target.path.starts_with("../");
  } else {
    // The slash test separates children from siblings that share a prefix: with base "/out",
    // "/out/x" passes but "/outside" has 's' at index 4.
    inside = target.path.size() > base.size() && target.path.starts_with(base) &&
             target.path[base.size()] == '/';
  }
  target.escapes = !inside;
  return target;
}

// Needs a target that resolveEntryPath placed below the base, as nothing is checked here. For
// "/out" and "/out/a/b" it drops five characters and gives "a/b"; a target equal to "/out" would
// make substr throw.
std::string relativeTo(const std::string& base, const std::string& target) {
  if (base == ".") return target;
  if (base == "/") return target.substr(1);
  return target.substr(base.size() + 1);
}

Error illegalPathError(const std::string& path) { return Error("illegal file path: " + path); }

Status sizePlaceholder(int fd, const std::string& path, uint64_t size) {
  // A larger value would turn negative in the cast to off_t, so it is reported as EFBIG without a
  // system call.
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(systemError("truncate", path, EFBIG));
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return fail(systemError("truncate", path, errno));
  }
  return {};
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
      // 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest value that needs this length; C0 80 decodes to 0, below 0x80, and is refused as
    // overlong.
    const uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Result<UniqueFd> openAnonymousFile(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  // Some file systems have no unnamed files: make a named one and unlink it right away.
  std::string pattern = (dir / "wex-spill-XXXXXX").native();
  // mkostemp writes the chosen name into the pattern, so the unlink below removes the file just
  // created.
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", pattern, errno));
  ::unlink(pattern.c_str());
  return UniqueFd(fd);
}

Result<UniqueFd> createOutputFile(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(systemError("open", path, errno));
  return UniqueFd(fd);
}

Result<UniqueFd> openRegularFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(systemError("open", path.native(), errno));
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(systemError("stat", path.native(), errno));
  // The type is read from the open descriptor, not the path, so it belongs to the very file the
  // caller receives.
  if (!S_ISREG(st.st_mode)) return fail(Error("open " + path.native() + ": not a regular file"));
  return owned;
}

CopyOutcome copyBytes(int inFd, int64_t inOffset, int outFd, uint64_t length,
                      const std::filesystem::path& inPath, const std::filesystem::path& outPath) {
  CopyOutcome out;
  bool kernelCopy = true;
  char buf[65536];
  while (out.copied < length) {
    const uint64_t want = std::min<uint64_t>(length - out.copied, uint64_t{1} << 30);
    if (kernelCopy) {
      // Recomputed on each pass from the bytes copied so far, so the plain copy can take over at
      // the same place if the kernel copy stops working midway.
      loff_t off = inOffset + static_cast<loff_t>(out.copied);
      ssize_t n = ::copy_file_range(inFd, inOffset >= 0 ? &off : nullptr, outFd, nullptr,
                                    static_cast<size_t>(want), 0);
      if (n > 0) {
        out.copied += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      // Not supported between these files, or a real failure: the plain copy below either works
      // or reports the failure on the side it belongs to.
      kernelCopy = false;
      continue;
    }
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(want, sizeof buf));
    ssize_t n = inOffset >= 0 ? ::pread(inFd, buf, chunk, inOffset + static_cast<off_t>(out.copied))
                              : ::read(inFd, buf, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.readError = systemError("read", inPath.native(), errno);
      break;
    }
    if (n == 0) break;
    // A chunk counts as copied only once it is written whole.
    if (auto st = writeAll(outFd, std::string_view(buf, static_cast<size_t>(n)), outPath); !st) {
      out.writeError = st.error();
      break;
    }
    out.copied += static_cast<uint64_t>(n);
  }
  return out;
}

namespace {

constexpr size_t kOutputFlushThreshold = 256 * 1024;
constexpr uint64_t kSmallCopy = 64 * 1024;

}  // namespace

ArchiveOutput::ArchiveOutput(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {
  // Covers copyFrom's largest case without reallocation: a buffer just under 256 KiB plus a copy
  // just under 64 KiB. A large emit may still grow it.
  buf_.reserve(kOutputFlushThreshold + kSmallCopy);
}

void ArchiveOutput::setError(Error error) {
  if (status_) status_ = tl::unexpected<Error>(std::move(error));
}

void ArchiveOutput::flush() {
  if (!buf_.empty()) {
    if (status_) {
      if (auto st = writeAll(fd_, buf_, path_); !st) setError(st.error());
    }
    // Cleared after an error too, so dropped bytes do not pile up.
    buf_.clear();
  }
  if (pending_.length > 0) copyPending();
}

void ArchiveOutput::copyPending() {
  PendingCopy range = std::move(pending_);
  // Moving the struct leaves its length unchanged, so this reset is what marks the range as taken.
  pending_ = PendingCopy{};
  if (!status_) return;
  CopyOutcome out =
      copyBytes(range.fd, static_cast<int64_t>(range.offset), fd_, range.length, range.path, path_);
  if (out.writeError) {
    setError(*out.writeError);
  } else if (out.readError) {
    setError(*out.readError);
  } else if (out.copied < range.length) {
    // copyLater has already counted the full length in offset_, so a short copy would put every
    // later offset out of step with the file.
    setError(Error("read " + range.path.native() + ": unexpected end of file"));
  }
}

void ArchiveOutput::copyLater(int inFd, uint64_t inOffset, uint64_t length,
                              const std::filesystem::path& inPath) {
  if (!status_ || length == 0) return;
  offset_ += length;
  // A pending range at offset 100 with length 50 absorbs one that starts at 150 in the same
  // descriptor. No other output can lie between them, since emit and copyFrom flush first.
  if (pending_.length > 0 && pending_.fd == inFd && pending_.offset + pending_.length == inOffset) {
    pending_.length += length;
    return;
  }
  flush();
  pending_ = PendingCopy{inFd, inOffset, length, inPath};
}

void ArchiveOutput::emit(std::string_view bytes) {
  if (!status_) return;
  if (pending_.length > 0) flush();
  offset_ += bytes.size();
  // Large pieces skip the buffer, which must be written out first to keep the order.
  if (bytes.size() >= kOutputFlushThreshold) {
    flush();
    if (!status_) return;
    if (auto st = writeAll(fd_, bytes, path_); !st) setError(st.error());
    return;
  }
  buf_.append(bytes);
  if (buf_.size() >= kOutputFlushThreshold) flush();
}

CopyOutcome ArchiveOutput::copyFrom(int inFd, int64_t inOffset, uint64_t length,
                                    const std::filesystem::path& inPath) {
  CopyOutcome out;
  // Returns zero bytes and no error, just like an empty source; only status() tells the two apart.
  if (!status_) return out;
  if (pending_.length > 0) flush();
  if (length >= kSmallCopy) {
    flush();
    if (!status_) return out;
    out = copyBytes(inFd, inOffset, fd_, length, inPath, path_);
    offset_ += out.copied;
    if (out.writeError) setError(*out.writeError);
    return out;
  }
  // Small data joins the buffer: one read instead of a flush and a kernel copy.
  const size_t start = buf_.size();
  const size_t want = static_cast<size_t>(length);
  buf_.resize(start + want);
  size_t got = 0;
  while (got < want) {
    char* into = buf_.data() + start + got;
    ssize_t n = inOffset < 0 ? ::read(inFd, into, want - got)
                             : ::pread(inFd, into, want - got,
                                       static_cast<off_t>(inOffset) + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.readError = systemError("read", inPath.native(), errno);
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the part that resize added but no read filled. Bytes read before an end of file or a
  // read error stay in the output and are counted.
  buf_.resize(start + got);
  offset_ += got;
  out.copied = got;
  if (buf_.size() >= kOutputFlushThreshold) flush();
  return out;
}

}  // namespace wex
