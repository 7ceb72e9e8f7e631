#include "shell/qt/runtime.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace shell {

// Shared with the pool's threads, which may outlive the runtime (tests make one per fixture) and, once
// parked, hold on to it for good.
struct QtRuntime::Tasks {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int parked = 0;
  bool stopping = false;
};

namespace {

// The runtime whose task this thread is running, if any.
thread_local const void *current_tasks = nullptr;

}  // namespace

QtRuntime::QtRuntime() : pool_(new QThreadPool), tasks_(std::make_shared<Tasks>()) {
  // Long-lived loops (queue check, login watcher) each hold a thread while they sleep; leave room for the
  // short commands beside them.
  pool_->setMaxThreadCount(32);
}

void QtRuntime::spawn(std::function<void()> task) {
  pool_->start([tasks = tasks_, task = std::move(task)] {
    {
      const std::lock_guard lock(tasks->mutex);
      if (tasks->stopping) return;
      ++tasks->running;
    }
    current_tasks = tasks.get();
    task();
    current_tasks = nullptr;
    {
      const std::lock_guard lock(tasks->mutex);
      --tasks->running;
    }
    tasks->changed.notify_all();
  });
}

void QtRuntime::wait(std::chrono::milliseconds duration) {
  if (current_tasks != tasks_.get()) {
    std::this_thread::sleep_for(duration);
    return;
  }
  std::unique_lock lock(tasks_->mutex);
  if (!tasks_->changed.wait_for(lock, duration, [&] { return tasks_->stopping; })) return;
  ++tasks_->parked;
  tasks_->changed.notify_all();
  tasks_->changed.wait(lock, [] { return false; });
}

bool QtRuntime::stop(const std::function<void()> &serve, std::chrono::milliseconds limit,
                     const std::function<void()> &cancel) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(tasks_->mutex);
  tasks_->stopping = true;
  tasks_->changed.notify_all();
  if (cancel) {
    // Outside the lock: a task whose call ends returns to a wait, which takes it.
    lock.unlock();
    cancel();
    lock.lock();
  }
  while (tasks_->running > tasks_->parked) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    lock.unlock();
    if (serve) serve();
    lock.lock();
    tasks_->changed.wait_for(lock, std::chrono::milliseconds(5),
                             [&] { return tasks_->running == tasks_->parked; });
  }
  return true;
}

}  // namespace shell
