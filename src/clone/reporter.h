// What a clone run or a repack tells its caller while it works, and how the caller stops it.
//
// The pipeline never prints: it calls its reporter, on the thread that called the pipeline, in
// the order of the work. The command line and the web service pass StandardCloneReporter, which
// prints the progress and warning lines on standard output; a web page's run can keep the phase
// and the count of clones written instead, and ask the run to stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "archive/package_format.h"

namespace wex {

class CloneReporter {
 public:
  virtual ~CloneReporter() = default;

  // The run extracts `package` into `folder` as a package of `format`. A run calls this once per
  // format it tries, in table order, until one extracts the package.
  virtual void extracting(const PackageFormat& format, std::string_view package,
                          const std::filesystem::path& folder) = 0;

  // The run begins to write clone `index` (0-based) of `total` to `file`.
  virtual void generating(size_t index, size_t total, std::string_view file) = 0;

  // Clone `file` is complete: `done` of `total` clones are written.
  virtual void cloneWritten(size_t done, size_t total, std::string_view file) = 0;

  // A problem that does not stop the work ("failed to modify icon: ..."), without a line end.
  virtual void warning(std::string_view message) = 0;

  // Asked once the package is extracted and after every clone written: true stops the run, which
  // then removes the clones it wrote and fails with an error of kind Cancelled.
  virtual bool cancelled() { return false; }
};

// Prints "Extracting <package> to <folder>" ("Extracting v2 ..." with the format's tag),
// "Generating <file>..." and "Warning: <message>" lines on standard output, each line one write.
// Never cancels. Stateless: one instance may serve any number of concurrent runs.
class StandardCloneReporter final : public CloneReporter {
 public:
  void extracting(const PackageFormat& format, std::string_view package,
                  const std::filesystem::path& folder) override;
  void generating(size_t index, size_t total, std::string_view file) override;
  void cloneWritten(size_t done, size_t total, std::string_view file) override;
  void warning(std::string_view message) override;
};

// A StandardCloneReporter shared by all callers.
CloneReporter& standardCloneReporter();

}  // namespace wex
