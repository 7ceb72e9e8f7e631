#pragma once
// The asynchronous runtime: detached tasks on worker threads. Session start-up, the queue-check loop, the
// login watcher and the asynchronous commands run here; they reach windows only through the Shell.

#include <functional>

namespace shell {

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Starts `task` on a worker thread and returns at once; nothing waits for the task.
  virtual void spawn(std::function<void()> task) = 0;
};

// Runs every task at once on the calling thread: for tests that want an asynchronous command's answer
// before `dispatch` returns.
class InlineRuntime final : public Runtime {
 public:
  void spawn(std::function<void()> task) override { task(); }
};

}  // namespace shell
