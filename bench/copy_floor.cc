// The physical floor of cloning: one process that writes `count` copies of a file with
// copy_file_range (the kernel's own copy, no process start per copy, no data through user space
// where the file system can avoid it). Falls back to pread/write where the kernel cannot copy
// between the two files.
//
//   wex-copy-floor <file> <count> <out-dir>    writes <out-dir>/copy1.wex .. copy<count>.wex
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool copyByReading(int in, int out, off_t size) {
  std::vector<char> buffer(1 << 20);
  for (off_t at = 0; at < size;) {
    const ssize_t n = pread(in, buffer.data(), buffer.size(), at);
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) return false;
      done += w;
    }
    at += n;
  }
  return true;
}

bool copyFile(int in, int out, off_t size) {
  off_t inAt = 0;
  while (inAt < size) {
    const ssize_t n = copy_file_range(in, &inAt, out, nullptr, static_cast<size_t>(size - inAt), 0);
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) &&
        inAt == 0) {
      return copyByReading(in, out, size);
    }
    if (n <= 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <file> <count> <out-dir>\n", argv[0]);
    return 2;
  }
  const long count = std::strtol(argv[2], nullptr, 10);
  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || fstat(in, &st) != 0 || count < 1) {
    std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  for (long i = 1; i <= count; ++i) {
    const std::string path = std::string(argv[3]) + "/copy" + std::to_string(i) + ".wex";
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || !copyFile(in, out, st.st_size) || close(out) != 0) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  return 0;
}
