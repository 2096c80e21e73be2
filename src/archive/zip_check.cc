/*
 * Inflates the raw Deflate data of one ZIP entry from a file descriptor and compares its length
 * and CRC-32 with the directory record. inflateChecked passes entries within the size limits to
 * inflateWhole, which verifies the complete output before the sink sees it, and streams larger
 * ones through zlib, where the sink gets pieces before the final verdict. CheckPool queues such
 * checks for worker threads that each keep their own InflateBuffers; mu_ guards the queue, the
 * idle count and the stop flag. The descriptor must stay open until the pool's destructor has
 * joined its threads.
 */
#include "archive/zip_check.h"

#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace wex {
namespace {

constexpr size_t kInChunk = 256 * 1024;
constexpr size_t kOutChunk = 512 * 1024;

// Entries up to this size are inflated in one piece, from one read of their compressed data
// (which may exceed it a little: stored blocks add a few bytes each), by a decoder that takes
// the whole stream at once and runs several times faster than the streaming one.
constexpr uint64_t kWholeEntry = uint64_t{4} << 20;
// Buffers on the whole-entry path are allocated at the declared sizes, so both sizes are limited.
// This limit is 4194304 + 524288 + 64 = 4718656 bytes: an entry declaring 1 MiB of output but 5
// MiB of input is streamed instead.
constexpr uint64_t kWholeEntryInput = kWholeEntry + kWholeEntry / 8 + 64;

// The negative window size selects raw Deflate, without zlib header or trailer. ready keeps
// inflateEnd away from a stream whose set-up failed; copying is barred because two owners would
// end the same internal state.
struct Inflater {
  z_stream z{};
  bool ready = false;
  Inflater() { ready = inflateInit2(&z, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

// pread leaves the file position alone, so several threads can read through one descriptor. A
// short read continues where it stopped; end of file before length bytes is a failure.
bool readFully(int fd, unsigned char* buf, size_t length, uint64_t offset) {
  for (size_t got = 0; got < length;) {
    const ssize_t n = ::pread(fd, buf + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// inflateChecked for an entry of at most kWholeEntry bytes, in one piece.
Result<bool> inflateWhole(int fd, const ZipDirectoryEntry& entry,
                          const std::function<Status(std::string_view)>& sink,
                          InflateBuffers& buffers) {
  const auto inSize = static_cast<size_t>(entry.compressedSize);
  const auto outSize = static_cast<size_t>(entry.uncompressedSize);
  unsigned char* in = buffers.input(inSize);
  unsigned char* out = buffers.output(outSize);
  libdeflate_decompressor* d = buffers.decompressor();
  if (in == nullptr || out == nullptr || d == nullptr) return false;
  if (!readFully(fd, in, inSize, entry.dataOffset)) return false;
  size_t consumed = 0;
  size_t produced = 0;
  // More output than declared does not fit: the decoder says so instead of writing it.
  if (libdeflate_deflate_decompress_ex(d, in, inSize, out, outSize, &consumed, &produced) !=
      LIBDEFLATE_SUCCESS) {
    return false;
  }
  // Since produced is passed in, the decoder reports success even when the output is shorter than
  // outSize, and it stops at the end of the stream whatever follows. These comparisons catch
  // missing output and trailing compressed bytes.
  if (consumed != inSize || produced != outSize ||
      libdeflate_crc32(0, out, produced) != entry.crc32) {
    return false;
  }
  if (produced == 0) return true;
  if (auto st = sink(std::string_view(reinterpret_cast<const char*>(out), produced)); !st) {
    return fail(st.error());
  }
  return true;
}

}  // namespace

InflateBuffers::InflateBuffers() = default;

InflateBuffers::~InflateBuffers() {
  if (decompressor_ != nullptr) libdeflate_free_decompressor(decompressor_);
}

libdeflate_decompressor* InflateBuffers::decompressor() {
  if (decompressor_ == nullptr) decompressor_ = libdeflate_alloc_decompressor();
  return decompressor_;
}

unsigned char* InflateBuffers::grow(std::unique_ptr<unsigned char[]>& buf, size_t& have,
                                    size_t size) {
  // A size of 0 still gets one byte, so nullptr means out of memory and not an empty entry.
  size = std::max<size_t>(size, 1);
  if (have < size) {
    // The old buffer goes first so that both are not held at once; its contents are lost. Zeroing
    // have keeps a failed allocation from leaving a stale size beside a null pointer.
    buf.reset();
    have = 0;
    buf.reset(new (std::nothrow) unsigned char[size]);
    if (!buf) return nullptr;
    have = size;
  }
  return buf.get();
}

Result<bool> inflateChecked(int fd, const ZipDirectoryEntry& entry,
                            const std::function<Status(std::string_view)>& sink,
                            InflateBuffers& buffers) {
  if (entry.uncompressedSize <= kWholeEntry && entry.compressedSize <= kWholeEntryInput) {
    return inflateWhole(fd, entry, sink, buffers);
  }
  Inflater inflater;
  if (!inflater.ready) return false;
  z_stream& z = inflater.z;
  const size_t inSize = static_cast<size_t>(std::min<uint64_t>(kInChunk, entry.compressedSize));
  const size_t outSize = static_cast<size_t>(
      std::min<uint64_t>(kOutChunk, std::max<uint64_t>(entry.uncompressedSize, 1)));
  unsigned char* in = buffers.input(inSize);
  unsigned char* out = buffers.output(outSize);
  if (in == nullptr || out == nullptr) return false;
  uint64_t readSoFar = 0;
  uint64_t produced = 0;
  uint32_t crc = 0;
  for (;;) {
    // Refills only once inflate has used up its input; if the output buffer filled first, the next
    // round goes on with what is left.
    if (z.avail_in == 0 && readSoFar < entry.compressedSize) {
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(inSize, entry.compressedSize - readSoFar));
      ssize_t n;
      do {
        n = ::pread(fd, in, want, static_cast<off_t>(entry.dataOffset + readSoFar));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return false;
      readSoFar += static_cast<uint64_t>(n);
      z.next_in = in;
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out;
    z.avail_out = static_cast<uInt>(outSize);
    const int r = inflate(&z, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) return false;  // Z_BUF_ERROR: no progress possible
    const size_t got = outSize - z.avail_out;
    // produced never exceeds uncompressedSize, so the subtraction cannot wrap. With 5000000 bytes
    // declared, nine full pieces leave 281408; a larger tenth piece is refused before the sink
    // sees it.
    if (got > entry.uncompressedSize - produced) return false;
    if (got > 0) {
      produced += got;
      crc = libdeflate_crc32(crc, out, got);
      if (auto st = sink(std::string_view(reinterpret_cast<const char*>(out), got)); !st) {
        return fail(st.error());
      }
    }
    if (r == Z_STREAM_END) break;
    // All input is used up and nothing more came out, yet the stream has not ended: it is cut
    // short.
    if (got == 0 && z.avail_in == 0 && readSoFar == entry.compressedSize) return false;
  }
  return z.avail_in == 0 && readSoFar == entry.compressedSize &&
         produced == entry.uncompressedSize && crc == entry.crc32;
}

CheckPool::~CheckPool() {
  {
    // Setting stop_ under the lock keeps a worker from missing it between testing the condition
    // and going to sleep. Futures of the dropped tasks report a broken promise.
    std::lock_guard lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

std::future<bool> CheckPool::submit(const ZipDirectoryEntry& entry) {
  const int fd = fd_;
  std::packaged_task<bool(InflateBuffers&)> task([fd, entry](InflateBuffers& buffers) {
    try {
      auto ok = inflateChecked(
          fd, entry, [](std::string_view) -> Status { return {}; }, buffers);
      return ok && *ok;
    } catch (const std::exception&) {
      return false;  // out of memory: the caller's fallback reads the entry again
    }
  });
  std::future<bool> result = task.get_future();
  bool startThread = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    // A waiting worker is preferred to a new thread.
    startThread = idle_ == 0 && threads_.size() < maxThreads_;
  }
  if (startThread) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads: the ones running take the entry; without any, it is checked here.
    }
  }
  // No worker has ever started, so earlier entries were checked here too and the queue holds just
  // this one.
  if (threads_.empty()) {
    std::packaged_task<bool(InflateBuffers&)> inline_;
    {
      std::lock_guard lock(mu_);
      inline_ = std::move(queue_.front());
      queue_.pop_front();
    }
    InflateBuffers buffers;
    inline_(buffers);
  } else {
    cv_.notify_one();
  }
  return result;
}

void CheckPool::work() {
  InflateBuffers buffers;
  for (;;) {
    std::packaged_task<bool(InflateBuffers&)> task;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      // Stopping takes precedence over queued work.
      if (stop_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so other workers can take entries meanwhile.
    task(buffers);
  }
}

}  // namespace wex
