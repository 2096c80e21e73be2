// The progress of long runs (an upload with its clones, a clone run, a sync) that the page asked
// to follow: a request that carries a run id registers its run here, the run's work reports its
// phase and how many clones are done, and GET /progress/<runId> reads it while the request is
// still going; DELETE /progress/<runId> asks it to stop. A finished run stays readable for a
// minute, so a page that polls after the answer still sees how it ended.
//
// Thread-safe: a run is written by the request's worker and read by any serving thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clone/reporter.h"

namespace wex::web {

enum class RunPhase { kReceiving, kExtracting, kCloning, kDone, kFailed, kCancelled };

// "receiving", "extracting", "cloning", "done", "failed", "cancelled".
std::string_view runPhaseName(RunPhase phase);

// A run id: 8 to 64 letters, digits, "-" and "_" (chosen by the page, random per run).
bool isRunId(std::string_view id);

struct RunProgress {
  RunPhase phase = RunPhase::kReceiving;
  int64_t done = 0;   // clones finished
  int64_t total = 0;  // clones asked
  friend bool operator==(const RunProgress&, const RunProgress&) = default;
};

class Run {
 public:
  RunProgress progress() const;
  void setPhase(RunPhase phase);
  void setTotal(int64_t total);
  void setDone(int64_t done);
  // True once DELETE /progress/<id> asked the run to stop.
  bool cancelRequested() const;

 private:
  friend class RunRegistry;
  mutable std::mutex mutex_;
  RunProgress progress_;
  bool cancel_ = false;
  std::optional<std::chrono::steady_clock::time_point> finishedAt_;
};

class RunRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // Finished runs are kept for `keep`; at most `capacity` runs are known at once.
  explicit RunRegistry(std::chrono::seconds keep = std::chrono::seconds(60),
                       size_t capacity = 4096);

  // Registers run `id` (already checked with isRunId), in phase `phase`. Null when a run of that
  // id is still going or the registry is full of runs that are; a finished run of the same id is
  // replaced.
  std::shared_ptr<Run> start(const std::string& id, RunPhase phase, Clock::time_point now);

  // Ends `run` in `phase` (done, failed or cancelled); it stays readable for `keep` from now.
  void finish(Run& run, RunPhase phase, Clock::time_point now);

  // The progress of run `id`, none when it is unknown or was finished longer than `keep` ago.
  std::optional<RunProgress> find(std::string_view id, Clock::time_point now);

  // Asks run `id` to stop (a finished one is left as it ended); its progress, none when unknown.
  std::optional<RunProgress> cancel(std::string_view id, Clock::time_point now);

 private:
  void prune(Clock::time_point now);  // mutex_ held

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Run>, std::less<>> runs_;
  std::chrono::seconds keep_;
  size_t capacity_;
};

// A request's hold on its run: finishes it as failed when the request ends without saying how
// the run ended (an error path, an exception). Empty when the request carries no run id.
class RunScope {
 public:
  RunScope() = default;
  RunScope(RunRegistry* registry, std::shared_ptr<Run> run)
      : registry_(registry), run_(std::move(run)) {}
  RunScope(RunScope&& other) noexcept = default;
  RunScope& operator=(RunScope&& other) noexcept;
  ~RunScope();

  Run* get() const { return run_.get(); }
  explicit operator bool() const { return run_ != nullptr; }
  bool cancelRequested() const { return run_ && run_->cancelRequested(); }
  void setPhase(RunPhase phase) const;
  void setTotal(int64_t total) const;
  void setDone(int64_t done) const;
  // Ends the run in `phase`; later calls and the destructor leave it so.
  void finish(RunPhase phase);

 private:
  // Ends a run its request let go of without saying how: cancelled when it was asked to stop,
  // else failed.
  void abandon();

  RunRegistry* registry_ = nullptr;
  std::shared_ptr<Run> run_;
};

// The pipeline's reporter for a request: prints what the standard reporter prints (the service's
// output stays the same) and, when the request follows a run, feeds the run's phase and count
// and stops the pipeline once the run is asked to stop.
class RunReporter final : public CloneReporter {
 public:
  explicit RunReporter(const RunScope& run) : run_(run) {}
  void extracting(const PackageFormat& format, std::string_view package,
                  const std::filesystem::path& folder) override;
  void generating(size_t index, size_t total, std::string_view file) override;
  void cloneWritten(size_t done, size_t total, std::string_view file) override;
  void warning(std::string_view message) override;
  bool cancelled() override { return run_.cancelRequested(); }

 private:
  const RunScope& run_;
};

}  // namespace wex::web
