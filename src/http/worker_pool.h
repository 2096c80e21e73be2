// The workers that run handlers which block (disk work, calls to other services). The pool grows
// on demand, a thread for each task that finds no idle worker, up to a bound: a task never
// waits behind another that may be waiting for this very server (an install waits until the
// platform has fetched the package from it). A worker idle for a minute ends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace wex::http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads);
  // Waits for the tasks already given, then for the threads to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker. Past the bound it waits in a queue for the next free worker.
  void post(std::function<void()> task);
  // Waits until no task is queued or running.
  void waitIdle();

  size_t threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace wex::http
