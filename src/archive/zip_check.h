// Internal to the archive module: checking a deflated ZIP entry by inflating its raw data from
// the package, and a small pool that checks entries on every core while extraction goes on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/zip_layout.h"
#include "base/error.h"

struct libdeflate_decompressor;

namespace wex {

// Buffers and the whole-entry decoder that inflateChecked reuses from one entry to the next on
// one thread, so that their memory is not given back and taken again for every entry.
class InflateBuffers {
 public:
  InflateBuffers();
  ~InflateBuffers();
  InflateBuffers(const InflateBuffers&) = delete;
  InflateBuffers& operator=(const InflateBuffers&) = delete;

  // A buffer of at least `size` bytes (contents undefined), or nullptr when out of memory.
  unsigned char* input(size_t size) { return grow(in_, inSize_, size); }
  unsigned char* output(size_t size) { return grow(out_, outSize_, size); }
  // The decoder of whole entries, made at first use; nullptr when out of memory.
  libdeflate_decompressor* decompressor();

 private:
  static unsigned char* grow(std::unique_ptr<unsigned char[]>& buf, size_t& have, size_t size);
  std::unique_ptr<unsigned char[]> in_;
  std::unique_ptr<unsigned char[]> out_;
  size_t inSize_ = 0;
  size_t outSize_ = 0;
  libdeflate_decompressor* decompressor_ = nullptr;
};

// Inflates the raw Deflate data of `entry` (compressedSize bytes at dataOffset of `fd`), handing
// the output to `sink` piece by piece, and checks it: the stream ends exactly where the
// compressed data does, the output is never more than uncompressedSize and in the end exactly
// that, and its CRC-32 is the recorded one. Returns false as soon as anything is amiss (a short
// read, a broken stream, too much output, a CRC mismatch): the data cannot be trusted, and the
// caller asks libzip for its reason. A sink error is returned as it is.
Result<bool> inflateChecked(int fd, const ZipDirectoryEntry& entry,
                            const std::function<Status(std::string_view)>& sink,
                            InflateBuffers& buffers);

// Checks entries with inflateChecked (output discarded) on up to `threads` threads of its own,
// started as work comes, in the order the entries were submitted. The destructor drops the
// entries not yet started and waits for those being checked. Not for use by several threads.
class CheckPool {
 public:
  CheckPool(int fd, size_t threads) : fd_(fd), maxThreads_(threads) {}
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // True when the entry's data checks out. When no thread can be started, the entry is checked
  // on the caller's thread before this returns.
  std::future<bool> submit(const ZipDirectoryEntry& entry);

 private:
  void work();

  const int fd_;
  const size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<bool(InflateBuffers&)>> queue_;
  bool stop_ = false;
  size_t idle_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace wex
