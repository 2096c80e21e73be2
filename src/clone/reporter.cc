/*
 * Formats the pipeline's callbacks as text lines through wex::printf, and keeps one process-wide
 * reporter for callers that bring none of their own.
 */
#include "clone/reporter.h"

#include <fmt/format.h>

#include "base/log.h"

namespace wex {

void StandardCloneReporter::extracting(const PackageFormat& format, std::string_view package,
                                       const std::filesystem::path& folder) {
  // A format without a tag drops the separator as well, so the line reads "Extracting a.wex to
  // /tmp/x" with single spaces.
  const std::string_view tag = format.tag();
  wex::printf("Extracting {}{}{} to {}\n", tag, tag.empty() ? "" : " ", package, folder.native());
}

void StandardCloneReporter::generating(size_t, size_t, std::string_view file) {
  wex::printf("Generating {}...\n", file);
}

void StandardCloneReporter::cloneWritten(size_t, size_t, std::string_view) {}

void StandardCloneReporter::warning(std::string_view message) {
  wex::printf("Warning: {}\n", message);
}

CloneReporter& standardCloneReporter() {
  static StandardCloneReporter reporter;
  return reporter;
}

}  // namespace wex
