#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace wex {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard stream
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(len + message.size() + 1);
  line.append(stamp, len).append(message).push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void printOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void printErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace wex
