/*
 * Draws eight bytes from the kernel for each value and packs them into an integer or writes them
 * as hex digits. A failing source ends the process, so callers have no error to handle.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "base/log.h"

namespace wex {
namespace {

void fillRandom(unsigned char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::getrandom(buf + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      logf("system random source failed: errno {}", errno);
      std::abort();
    }
    // getrandom may deliver fewer bytes than asked.
    done += static_cast<size_t>(n);
  }
}

}  // namespace

uint64_t randomUint64() {
  unsigned char buf[8];
  fillRandom(buf, sizeof buf);
  uint64_t v = 0;
  for (unsigned char b : buf) v = (v << 8) | b;
  return v;
}

std::string generateID() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char buf[8];
  fillRandom(buf, sizeof buf);
  std::string id;
  id.reserve(16);
  for (unsigned char b : buf) {
    // Both halves are written even when zero, so the id always has 16 characters.
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0f]);
  }
  return id;
}

}  // namespace wex
