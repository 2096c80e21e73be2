/*
 * Keeps the progress of long requests under ids the client chose, so that other requests can read
 * it or ask for a stop. The registry's mutex guards the map and each run's own mutex guards its
 * state; where both are needed, the registry's is taken first, and that order must hold to avoid
 * deadlock. A RunScope owns the ending of its run: if nothing else has finished the run, the
 * destructor does. The first finish is final, and later ones are ignored.
 */
#include "web/runs.h"

#include <utility>

namespace wex::web {

std::string_view runPhaseName(RunPhase phase) {
  switch (phase) {
    case RunPhase::kReceiving: return "receiving";
    case RunPhase::kExtracting: return "extracting";
    case RunPhase::kCloning: return "cloning";
    case RunPhase::kDone: return "done";
    case RunPhase::kFailed: return "failed";
    case RunPhase::kCancelled: return "cancelled";
  }
  // Reached only by a value outside the enum.
  return "failed";
}

// Written as ASCII ranges, so the locale has no say. "upload-1" has 8 characters and passes;
// "run-1" is too short.
bool isRunId(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Returns a copy made under the lock, so phase, done and total belong together.
RunProgress Run::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

void Run::setPhase(RunPhase phase) {
  std::lock_guard lock(mutex_);
  // A report that comes in after the end must not replace the final phase.
  if (!finishedAt_) progress_.phase = phase;
}

void Run::setTotal(int64_t total) {
  std::lock_guard lock(mutex_);
  progress_.total = total;
}

void Run::setDone(int64_t done) {
  std::lock_guard lock(mutex_);
  progress_.done = done;
}

bool Run::cancelRequested() const {
  std::lock_guard lock(mutex_);
  return cancel_;
}

RunRegistry::RunRegistry(std::chrono::seconds keep, size_t capacity)
    : keep_(keep), capacity_(capacity) {}

void RunRegistry::prune(Clock::time_point now) {
  for (auto it = runs_.begin(); it != runs_.end();) {
    std::lock_guard lock(it->second->mutex_);
    if (it->second->finishedAt_ && now - *it->second->finishedAt_ > keep_) {
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

// Returns null when the id belongs to a live run, or when the registry is full of live runs. The
// id of a finished run may be used again and gets a fresh Run.
std::shared_ptr<Run> RunRegistry::start(const std::string& id, RunPhase phase,
                                        Clock::time_point now) {
  std::lock_guard lock(mutex_);
  prune(now);
  auto it = runs_.find(id);
  if (it != runs_.end()) {
    std::lock_guard runLock(it->second->mutex_);
    if (!it->second->finishedAt_) return nullptr;
  } else if (runs_.size() >= capacity_) {
    // Room is made by the oldest finished run only; live runs are never dropped.
    auto oldest = runs_.end();
    // The run in oldest is read without its lock. That holds because it was seen finished under
    // the lock, and finishedAt_ does not change once finish has set it.
    for (auto f = runs_.begin(); f != runs_.end(); ++f) {
      std::lock_guard runLock(f->second->mutex_);
      if (f->second->finishedAt_ &&
          (oldest == runs_.end() || *f->second->finishedAt_ < *oldest->second->finishedAt_)) {
        oldest = f;
      }
    }
    if (oldest == runs_.end()) return nullptr;
    runs_.erase(oldest);
  }
  auto run = std::make_shared<Run>();
  run->progress_.phase = phase;
  // Replaces a finished run of the same id. A scope that still holds the old Run finishes that
  // object and not this one, since finish works on the object and not on the id.
  runs_[id] = run;
  return run;
}

// Takes only the run's mutex, so a scope can end its run while another thread holds the
// registry's.
void RunRegistry::finish(Run& run, RunPhase phase, Clock::time_point now) {
  std::lock_guard lock(run.mutex_);
  if (run.finishedAt_) return;
  run.progress_.phase = phase;
  run.finishedAt_ = now;
}

std::optional<RunProgress> RunRegistry::find(std::string_view id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  prune(now);
  auto it = runs_.find(id);
  if (it == runs_.end()) return std::nullopt;
  return it->second->progress();
}

std::optional<RunProgress> RunRegistry::cancel(std::string_view id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  prune(now);
  auto it = runs_.find(id);
  if (it == runs_.end()) return std::nullopt;
  std::lock_guard runLock(it->second->mutex_);
  // Only the flag is set; the phase changes when the run's owner ends it.
  if (!it->second->finishedAt_) it->second->cancel_ = true;
  // Reads progress_ directly because progress() would lock the mutex that runLock already holds.
  return it->second->progress_;
}

// The run held so far is ended before the other is taken over. The source is left empty, so its
// destructor ends nothing. Without the self check, a scope moved to itself would end its own run.
RunScope& RunScope::operator=(RunScope&& other) noexcept {
  if (this != &other) {
    abandon();
    registry_ = std::exchange(other.registry_, nullptr);
    run_ = std::move(other.run_);
  }
  return *this;
}

RunScope::~RunScope() {
  // A request that ends early after the user asked its run to stop (the page cut the upload, then
  // cancelled) ended as asked.
  abandon();
}

// Also runs after a normal finish, because run_ is kept. The registry then ignores the call, so a
// run that is done does not turn into a failed one.
void RunScope::abandon() {
  if (run_) finish(run_->cancelRequested() ? RunPhase::kCancelled : RunPhase::kFailed);
}

void RunScope::setPhase(RunPhase phase) const {
  if (run_) run_->setPhase(phase);
}

void RunScope::setTotal(int64_t total) const {
  if (run_) run_->setTotal(total);
}

void RunScope::setDone(int64_t done) const {
  if (run_) run_->setDone(done);
}

void RunScope::finish(RunPhase phase) {
  if (run_ && registry_) registry_->finish(*run_, phase, RunRegistry::Clock::now());
}

void RunReporter::extracting(const PackageFormat& format, std::string_view package,
                             const std::filesystem::path& folder) {
  run_.setPhase(RunPhase::kExtracting);
  standardCloneReporter().extracting(format, package, folder);
}

// The number done is not taken from index: it grows only in cloneWritten, once a file is complete.
void RunReporter::generating(size_t index, size_t total, std::string_view file) {
  run_.setPhase(RunPhase::kCloning);
  run_.setTotal(static_cast<int64_t>(total));
  standardCloneReporter().generating(index, total, file);
}

void RunReporter::cloneWritten(size_t done, size_t total, std::string_view file) {
  run_.setDone(static_cast<int64_t>(done));
  standardCloneReporter().cloneWritten(done, total, file);
}

void RunReporter::warning(std::string_view message) { standardCloneReporter().warning(message); }

}  // namespace wex::web
