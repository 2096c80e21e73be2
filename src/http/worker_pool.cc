#include "http/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace wex::http {

namespace {
constexpr auto kIdleEnd = std::chrono::seconds(60);
}

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable work;     // a task was queued, or the pool stops
  std::condition_variable changed;  // a task ended, or a thread ended
  std::deque<std::function<void()>> queue;
  size_t maxThreads = 1;
  size_t threads = 0;
  size_t idle = 0;
  size_t running = 0;
  bool stopping = false;

  static void loop(const std::shared_ptr<State>& self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      ++self->idle;
      bool woke = self->work.wait_for(lock, kIdleEnd,
                                      [&] { return !self->queue.empty() || self->stopping; });
      --self->idle;
      if (self->queue.empty()) {
        if (self->stopping || !woke) break;
        continue;
      }
      std::function<void()> task = std::move(self->queue.front());
      self->queue.pop_front();
      ++self->running;
      lock.unlock();
      task();  // tasks catch their own exceptions
      task = nullptr;
      lock.lock();
      --self->running;
      self->changed.notify_all();
    }
    --self->threads;
    self->changed.notify_all();
  }
};

WorkerPool::WorkerPool(size_t maxThreads) : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->queue.empty() && state_->running == 0; });
  state_->stopping = true;
  state_->work.notify_all();
  state_->changed.wait(lock, [&] { return state_->threads == 0; });
}

void WorkerPool::post(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(task));
  if (state_->queue.size() <= state_->idle) {
    state_->work.notify_one();
    return;
  }
  if (state_->threads >= state_->maxThreads) return;  // the next free worker takes it
  ++state_->threads;
  try {
    std::thread([self = state_] { State::loop(self); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had now: a running worker takes the task when it is free.
    --state_->threads;
    if (state_->threads == 0) {
      // Nobody would ever run it: run it here rather than lose it.
      std::function<void()> t = std::move(state_->queue.back());
      state_->queue.pop_back();
      lock.unlock();
      t();
    }
  }
}

void WorkerPool::waitIdle() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->queue.empty() && state_->running == 0; });
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

}  // namespace wex::http
