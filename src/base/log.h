// Process-wide output: log lines on standard error and progress lines on standard output.
//
// Every call issues exactly one write(2), so lines from concurrent threads never interleave
// inside a line. Thread-safe; no state besides the two file descriptors.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace wex {

// Writes "YYYY/MM/DD HH:MM:SS <message>\n" (local time) to standard error, with the control
// characters of `message` escaped ("\n", "\t", "\x1b"): one call, one line.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes `text` as it stands to standard output (the caller supplies the line end).
void printOut(std::string_view text);

template <class... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  printOut(fmt::format(format, std::forward<Args>(args)...));
}

// Writes `text` as it stands to standard error.
void printErr(std::string_view text);

}  // namespace wex
