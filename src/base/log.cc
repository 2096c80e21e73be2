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

// Control characters as escapes ("\n", "\x1b").
void appendEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 15]);
    }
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
  // Messages carry values from requests and packages: a line break or an escape sequence in them
  // must not forge a second line or colour the terminal.
  line.append(stamp, len);
  appendEscaped(line, message);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void printOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void printErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace wex
