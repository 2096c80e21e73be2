#include "archive/zip_check.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace wex {
namespace {

constexpr size_t kInChunk = 256 * 1024;
constexpr size_t kOutChunk = 512 * 1024;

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

}  // namespace

Result<bool> inflateChecked(int fd, const ZipDirectoryEntry& entry,
                            const std::function<Status(std::string_view)>& sink) {
  Inflater inflater;
  if (!inflater.ready) return false;
  z_stream& z = inflater.z;
  const size_t inSize = static_cast<size_t>(std::min<uint64_t>(kInChunk, entry.compressedSize));
  const size_t outSize = static_cast<size_t>(
      std::min<uint64_t>(kOutChunk, std::max<uint64_t>(entry.uncompressedSize, 1)));
  auto in = std::make_unique<unsigned char[]>(std::max<size_t>(inSize, 1));
  auto out = std::make_unique<unsigned char[]>(outSize);
  uint64_t readSoFar = 0;
  uint64_t produced = 0;
  uLong crc = crc32_z(0, nullptr, 0);
  for (;;) {
    if (z.avail_in == 0 && readSoFar < entry.compressedSize) {
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(inSize, entry.compressedSize - readSoFar));
      ssize_t n;
      do {
        n = ::pread(fd, in.get(), want, static_cast<off_t>(entry.dataOffset + readSoFar));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return false;
      readSoFar += static_cast<uint64_t>(n);
      z.next_in = in.get();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out.get();
    z.avail_out = static_cast<uInt>(outSize);
    const int r = inflate(&z, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) return false;  // Z_BUF_ERROR: no progress possible
    const size_t got = outSize - z.avail_out;
    if (got > entry.uncompressedSize - produced) return false;
    if (got > 0) {
      produced += got;
      crc = crc32_z(crc, out.get(), got);
      if (auto st = sink(std::string_view(reinterpret_cast<const char*>(out.get()), got)); !st) {
        return fail(st.error());
      }
    }
    if (r == Z_STREAM_END) break;
    if (got == 0 && z.avail_in == 0 && readSoFar == entry.compressedSize) return false;
  }
  return z.avail_in == 0 && readSoFar == entry.compressedSize &&
         produced == entry.uncompressedSize && crc == entry.crc32;
}

CheckPool::~CheckPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

std::future<bool> CheckPool::submit(const ZipDirectoryEntry& entry) {
  const int fd = fd_;
  std::packaged_task<bool()> task([fd, entry] {
    try {
      auto ok = inflateChecked(fd, entry, [](std::string_view) -> Status { return {}; });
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
    startThread = idle_ == 0 && threads_.size() < maxThreads_;
  }
  if (startThread) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads: the ones running take the entry; without any, it is checked here.
    }
  }
  if (threads_.empty()) {
    std::packaged_task<bool()> inline_;
    {
      std::lock_guard lock(mu_);
      inline_ = std::move(queue_.front());
      queue_.pop_front();
    }
    inline_();
  } else {
    cv_.notify_one();
  }
  return result;
}

void CheckPool::work() {
  for (;;) {
    std::packaged_task<bool()> task;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (stop_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace wex
